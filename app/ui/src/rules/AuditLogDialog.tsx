// What rules did on an account: the newest entries of the server's and this computer's log.
import { useEffect, useState } from "react";
import type { RulesApi } from "./api";
import { Btn, Card } from "./Card";
import type { PickerAccount, RuleAuditEntry } from "./types";

export const AUDIT_LIMIT = 200;

type Show = "all" | "server" | "local";

const when = new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" });

export function AuditLogDialog(props: { api: RulesApi; account: PickerAccount; onClose: () => void }) {
  const { api, account } = props;
  const [entries, setEntries] = useState<RuleAuditEntry[] | null>(null);
  const [show, setShow] = useState<Show>("all");
  useEffect(() => {
    let live = true;
    // A log that fails to load shows as empty.
    api.rulesAudit(account.account_id, AUDIT_LIMIT).then(
      (list) => live && setEntries(list),
      () => live && setEntries([]),
    );
    return () => {
      live = false;
    };
  }, [api, account.account_id]);
  const shown = (entries ?? []).filter((e) => show === "all" || e.source === show);
  return (
    <Card label="Rules activity log" title="Rules activity" width={900} height={560} onEscape={props.onClose} footer={<Btn onClick={props.onClose}>Close</Btn>}>
      <div className="rl-toolbar">
        <label>
          Show{" "}
          <select className="rl-select" value={show} onChange={(e) => setShow(e.target.value as Show)}>
            <option value="all">Server and this computer</option>
            <option value="server">Server only</option>
            <option value="local">This computer only</option>
          </select>
        </label>
      </div>
      <p className="rl-muted">Every action a rule took on {account.email}. The server keeps its own log; Morvane adds what ran here.</p>
      {entries && shown.length === 0 ? <p className="rl-empty">Nothing yet.</p> : null}
      {shown.length ? (
        <table className="rl-table" aria-label="Rules activity">
          <thead>
            <tr>
              <th>When</th>
              <th>Where</th>
              <th>Rule</th>
              <th>Message</th>
              <th>Action</th>
              <th>Result</th>
            </tr>
          </thead>
          <tbody>
            {shown.map((e, i) => (
              <tr key={i}>
                <td>{when.format(e.at)}</td>
                <td>{e.source === "server" ? "Server" : "Here"}</td>
                <td>{e.rule_name || e.rule_id || "—"}</td>
                <td title={e.message_id ?? undefined}>{e.subject || e.message_id || "—"}</td>
                <td>{e.action}</td>
                <td>{e.result}</td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : null}
    </Card>
  );
}
