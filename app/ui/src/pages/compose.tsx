import "./base.css";
import { startComposePage } from "../compose/composePage";

void startComposePage("compose-root").catch((e: unknown) => {
  document.body.textContent = `Morvane failed to start: ${e instanceof Error ? e.message : String(e)}`;
});
