import "./base.css";
import { startComposePage } from "../compose/composePage";
import { composeBackend } from "../compose/backend";
import { hasBridge } from "../platform";

startComposePage("compose-root").then(
  async (controller) => {
    // The demo's handle for trying the page out (and for the browser tests).
    if (!hasBridge()) (window as unknown as { __morvaneComposePage: unknown }).__morvaneComposePage = { controller, backend: await composeBackend() };
  },
  (e: unknown) => {
    document.body.textContent = `Morvane failed to start: ${e instanceof Error ? e.message : String(e)}`;
  },
);
