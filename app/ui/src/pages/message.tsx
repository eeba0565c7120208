// The message window's page: reads its message from the address fragment, loads the shared
// state and shows the message with its own command bar.
import "./base.css";
import "../main/main.css";
import "../styles/fonts.css";
import { createRoot } from "react-dom/client";
import { initBackend } from "../backend/holder";
import { followTheme } from "../main/theme";
import { followVisibility } from "./motion";
import { loadInitialState, loadUiPrefs } from "../main/actions";
import { uiPrefs } from "../main/stores";
import { installMailModule } from "../mail/install";
import { parseMessageHash } from "../reader/messageWindow";
import { createWindowHost, MessageWindow } from "../reader/MessageWindow";
import { registerMessagePrint } from "../print/register";
import { emojiCopyHandler } from "../emoji/emoji";

async function start(): Promise<void> {
  followTheme();
  followVisibility();
  try {
    const ref = parseMessageHash(window.location.hash);
    if (!ref) throw new Error("no message to show");
    uiPrefs.set(loadUiPrefs());
    await initBackend();
    await loadInitialState({ list: false });
    // Emoji images in a copied selection go to the clipboard as their characters.
    document.addEventListener("copy", emojiCopyHandler);
    const host = createWindowHost();
    installMailModule();
    registerMessagePrint();
    const el = document.getElementById("root");
    if (!el) throw new Error("no element #root");
    createRoot(el).render(<MessageWindow msgRef={ref} host={host} />);
  } catch (e) {
    const message = e !== null && typeof e === "object" && "message" in e ? String((e as { message: unknown }).message) : String(e);
    document.body.textContent = `Morvane failed to open the message: ${message}`;
  }
}

void start();
