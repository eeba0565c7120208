import { createRoot } from "react-dom/client";
import "./base.css";

// The compose window's own backend and editor come later; the page already has its root.
const el = document.getElementById("compose-root");
if (el) createRoot(el).render(<p>New message</p>);
