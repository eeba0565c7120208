// The folder pane rendered over a large generated tree, for the render benchmark.
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import type { Folder } from "../src/backend/types";
import { FolderPane } from "../src/main/FolderPane";
import { accountsState } from "../src/main/stores";
import "../src/main/main.css";

/** 2,000 folders in one account: 40 top-level folders, each with nested children. */
export function folders(n: number): Folder[] {
  const out: Folder[] = [];
  for (let i = 1; i <= n; i++) {
    const parent = i <= 40 ? null : ((i * 7919) % (i - 1)) + 1;
    out.push({ id: i, account_id: 1, parent_id: parent, name: `Folder ${i}`, kind: i === 1 ? "inbox" : "user", unread: i % 5, total: i });
  }
  return out;
}

/** Renders the pane afresh `runs` times; answers the render times in ms. */
export function benchTreeRender(runs: number): number[] {
  const list = folders(2000);
  const host = document.createElement("div");
  document.body.append(host);
  const times: number[] = [];
  for (let r = 0; r < runs; r++) {
    accountsState.set({
      list: [{ id: 1, email: "bench@example.org", display_name: "Bench", server_url: "", protocol_version: "14.1", signature_html: null, sort_order: 0, imap: null }],
      folders: { 1: list.map((f) => ({ ...f })) },
    });
    const root = createRoot(host);
    const t = performance.now();
    flushSync(() => root.render(<FolderPane />));
    times.push(performance.now() - t);
    root.unmount();
  }
  host.remove();
  return times;
}
