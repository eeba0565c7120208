// The transfers panel opened over 1,000 transfers, for the open-to-first-paint benchmark.
import { createRoot } from "react-dom/client";
import type { TransferRecord } from "../src/rules/transfers/model";
import { rulesApiOver } from "../src/rules/api";
import { TransfersPanel } from "../src/rules/transfers/TransfersPanel";
import "../src/main/main.css";

const STATES = ["running", "queued", "done", "partial", "failed", "cancelled"] as const;
const ROUTES = ["eas-move", "local-move", "local", "agent-append", "imap-append", "refused"];

export function records(n: number, now = Date.now()): TransferRecord[] {
  return Array.from({ length: n }, (_, i) => {
    const state = STATES[i % STATES.length];
    const total = 1 + ((i * 7919) % 40_000);
    const done = state === "done" ? total : Math.floor(total / 3);
    return {
      id: n - i,
      mode: i % 4 === 0 ? "copy" : "move",
      target: i % 3 === 0 ? { account_id: null, folder_id: 200 + i, local: true, path: `Archive ${i}` } : { account_id: 1 + (i % 2), folder_id: i, local: false, path: i % 5 ? `Projects/${i}` : "INBOX" },
      state,
      total,
      done,
      failed: state === "partial" || state === "failed" ? 2 : 0,
      bytes_done: done * 48_213,
      created_at: now - i * 97_000,
      updated_at: now,
      route: ROUTES[i % ROUTES.length],
      last_error: state === "failed" ? "verification failed: the copy does not match the original; the original was kept" : null,
      can_undo: i % 2 === 0,
      origin: i % 7 === 0 ? "rule:bank" : i % 11 === 0 ? `undo:${i + 1}` : "user",
    };
  });
}

const ACCOUNTS = [
  { account_id: 1, email: "ana@lab.example", display_name: "Ana", folders: [] },
  { account_id: 2, email: "ben@other.example", display_name: "Ben", folders: [] },
];

function api(list: TransferRecord[]) {
  return rulesApiOver(async <T,>(cmd: string) => (cmd === "transfers_list" ? list : cmd === "rules_picker_accounts" ? ACCOUNTS : []) as T, {
    openUrl: async () => undefined,
    subscribe: () => () => undefined,
  });
}

const frame = () => new Promise<number>((r) => requestAnimationFrame(r));

/** Opens the panel afresh `runs` times: ms from the render call to the painted frame with the first rows of all n. */
export async function benchTransfersOpen(runs: number, n = 1000): Promise<number[]> {
  const list = records(n);
  const host = document.createElement("div");
  host.style.cssText = "position:fixed;left:0;top:0;width:1000px;height:700px;display:grid;place-items:center";
  document.body.append(host);
  const times: number[] = [];
  for (let r = 0; r < runs; r++) {
    const root = createRoot(host);
    const t = performance.now();
    root.render(<TransfersPanel api={api(list)} close={() => undefined} />);
    while (!host.querySelector(`[data-transfer][aria-posinset="1"][aria-setsize="${n}"]`)) await frame();
    // The frame after the one that first had the rows: that one has been painted.
    times.push((await frame()) - t);
    root.unmount();
  }
  host.remove();
  return times;
}
