import "./base.css";
import "../styles/fonts.css";
import { composeBackend } from "../backend/holder";
import { warmIntl } from "../compose/intlWarm";
import { followTheme } from "../main/theme";
import { followVisibility } from "./motion";

// The theme first, from the copy the main window keeps (this page does not read the settings).
followTheme();
followVisibility();

// The locale data is read in a worker, and the backend chosen, while the rest of the page loads.
warmIntl();
void composeBackend().catch(() => {}); // the page reports a failure when it asks again
import("./composeStart")
  .then(({ startCompose }) => startCompose())
  .catch((e: unknown) => {
    document.body.textContent = `Morvane failed to start: ${e instanceof Error ? e.message : String(e)}`;
  });
