import "./base.css";
import "../main/main.css";
import "../styles/fonts.css";
import { initBackend } from "../backend/holder";
import { followTheme } from "../main/theme";
import { followVisibility } from "./motion";
import { loadInitialState } from "../main/actions";

// The backend (in the browser, the demo's worker) starts before the views' modules are loaded
// and evaluated, and so do the start's data and the message list's first page: the requests and
// the loading happen at the same time, and the first render has the list's rows.
followTheme();
followVisibility();
const backend = initBackend();
const state = backend.then(() => loadInitialState());
state.catch(() => undefined); // the failure is reported by startMainWindow
import("../main/start").then(
  ({ startMainWindow }) => startMainWindow("root", backend, state),
  (e: unknown) => {
    document.body.textContent = `Morvane failed to start: ${e instanceof Error ? e.message : String(e)}`;
  },
);
