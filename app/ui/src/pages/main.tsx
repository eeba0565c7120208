import "./base.css";
import "../main/main.css";
import "../styles/fonts.css";
import { initBackend } from "../backend/holder";

// The backend (in the browser, the demo's worker) starts before the views' modules are loaded
// and evaluated, so that both happen at the same time.
const backend = initBackend();
backend.catch(() => undefined); // the failure is reported by startMainWindow
import("../main/start").then(
  ({ startMainWindow }) => startMainWindow("root", backend),
  (e: unknown) => {
    document.body.textContent = `Morvane failed to start: ${e instanceof Error ? e.message : String(e)}`;
  },
);
