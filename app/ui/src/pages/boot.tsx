import { createRoot } from "react-dom/client";
import type { ReactNode } from "react";
import { initBackend } from "../backend/holder";
import "./base.css";

/** Installs the page's backend, then renders into the page's root element. */
export async function boot(rootId: string, render: () => ReactNode): Promise<void> {
  const el = document.getElementById(rootId);
  if (!el) throw new Error(`no element #${rootId}`);
  const root = createRoot(el);
  try {
    await initBackend();
    root.render(render());
  } catch (e) {
    root.render(<p className="boot-error">{e instanceof Error ? e.message : String(e)}</p>);
  }
}
