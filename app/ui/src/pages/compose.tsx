import "./base.css";
import "../styles/fonts.css";
import { composeBackend } from "../backend/holder";
import { warmIntl } from "../compose/intlWarm";
import { followTheme, setRootTheme } from "../main/theme";
import { hasBridge, invoke } from "../platform";
import type { Settings } from "../backend/types";

// The theme first, from the copy the other windows keep; in the shell the core's settings decide
// (a fresh profile has no copy yet).
followTheme();
if (hasBridge()) void invoke<Settings>("settings_get").then((s) => setRootTheme(s.theme), () => {});

// The locale data is read in a worker, and the backend chosen, while the rest of the page loads.
warmIntl();
void composeBackend().catch(() => {}); // the page reports a failure when it asks again
import("./composeStart")
  .then(({ startCompose }) => startCompose())
  .catch((e: unknown) => {
    document.body.textContent = `Morvane failed to start: ${e instanceof Error ? e.message : String(e)}`;
  });
