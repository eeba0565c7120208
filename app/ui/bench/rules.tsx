// The rules editor over an account with 200 rules, from mounting to the painted list.
import { createRoot } from "react-dom/client";
import { rulesApiOver, type CommandCall } from "../src/rules/api";
import { RulesEditor } from "../src/rules/RulesEditor";
import type { Rule, RuleWhere } from "../src/rules/types";
import "../src/main/main.css";

function rules(n: number): Rule[] {
  return Array.from({ length: n }, (_, i) => ({
    id: `r${i}`,
    name: `Rule ${i + 1}`,
    enabled: i % 7 !== 0,
    mode: "auto",
    on_arrival: i % 5 !== 0,
    schedule: null,
    match: i % 2 ? "any" : "all",
    conditions: [
      { field: "subject", op: "contains", value: `topic ${i}` },
      { field: "size_over", bytes: 1000 * i },
    ],
    exceptions: i % 3 ? [] : [{ field: "from", op: "ends_with", value: "@example.org" }],
    actions: [{ action: "move_to", folder: { store: i % 4 ? "server" : "local", path: `Folder ${i}` } }, { action: "flag" }],
  }));
}

/** A rules interface that answers at once, as a core on this computer would. */
function instantApi(n: number) {
  const list = rules(n);
  const where: RuleWhere[] = list.map((r) => ({ rule_id: r.id, mode: "server-sieve", reason: "Runs on the server", run_now_mode: "server-agent", run_now_reason: "Runs on the server agent", conflict: null }));
  const answers: Record<string, unknown> = {
    rules_picker_accounts: [{ account_id: 1, email: "bench@example.org", display_name: "Bench", folders: [] }],
    rules_get: { account_id: 1, version: 1, updated_at: 0, rules: { schema: 1, rules: list } },
    rules_where: where,
    rules_status: { account_id: 1, summary: "server", message: "Rules running on server", agent: { available: false }, conflicts: [], vacation_settings_url: null, local_version: 1, server_version: 1, last_push_error: null },
  };
  const call: CommandCall = async <T,>(cmd: string) => structuredClone(answers[cmd]) as T;
  return rulesApiOver(call, { openUrl: async () => {}, subscribe: () => () => {} });
}

/** Opens the editor `runs` times; answers the milliseconds to the frame that shows all rows. */
export async function benchRulesOpen(runs: number, n = 200): Promise<number[]> {
  const times: number[] = [];
  for (let r = 0; r < runs; r++) {
    const api = instantApi(n);
    const host = document.createElement("div");
    document.body.append(host);
    const root = createRoot(host);
    const t = performance.now();
    const shown = new Promise<void>((resolve) => {
      const check = () => host.querySelectorAll("[data-rule-row]").length === n;
      const obs = new MutationObserver(() => {
        if (check()) {
          obs.disconnect();
          resolve();
        }
      });
      obs.observe(host, { childList: true, subtree: true });
    });
    root.render(<RulesEditor api={api} accountId={1} onClose={() => {}} />);
    await shown;
    await new Promise((done) => requestAnimationFrame(() => done(null)));
    times.push(performance.now() - t);
    root.unmount();
    host.remove();
  }
  return times;
}
