// Runs chosen rules over one server folder now, and follows the job until it ends.
import { useEffect, useRef, useState } from "react";
import { errorText, type RulesApi } from "./api";
import { Bar, Btn, Card } from "./Card";
import { FolderPicker } from "./FolderPicker";
import type { PickerAccount, Rule, RuleFolder, RuleJob, RuleWhere } from "./types";
import { WhereBadge } from "./WhereBadge";
import { formatCount } from "../main/numbers";

export const JOB_POLL_MS = 1000;


export function jobProgressText(job: RuleJob): string {
  const where = job.placement === "server-agent" ? "Running on the server" : "Running on this computer";
  if (job.total === 0) return `${where} · …`;
  return `${where} · ${formatCount(job.done)} of ${formatCount(job.total)} checked · ${formatCount(job.matched)} matched`;
}

export function RunRulesDialog(props: {
  api: RulesApi;
  account: PickerAccount;
  rules: readonly Rule[];
  where: readonly RuleWhere[];
  onClose: () => void;
}) {
  const { api, account } = props;
  const [checked, setChecked] = useState<Set<string>>(() => new Set(props.rules.filter((r) => r.enabled).map((r) => r.id)));
  const [folder, setFolder] = useState<{ ref: RuleFolder; label: string }>({ ref: { store: "server", path: "INBOX" }, label: "Inbox" });
  const [job, setJob] = useState<RuleJob | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [starting, setStarting] = useState(false);
  const jobId = job?.job_id ?? null;
  const running = starting || job?.state === "running";

  // Follows the job: every second while it runs, and whenever the core reports it.
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    const undo = api.subscribe((e) => {
      if (e.type === "rule_job") setJob((cur) => (cur && cur.job_id === e.job.job_id ? e.job : cur));
    });
    return () => {
      live.current = false;
      undo();
    };
  }, [api]);
  useEffect(() => {
    if (!jobId || job?.state !== "running") return;
    const t = setTimeout(() => {
      api.rulesJob(jobId).then(
        (j) => {
          if (live.current && j) setJob((cur) => (cur?.job_id === j.job_id ? { ...j } : cur));
        },
        // A failed poll is not reported; the next one comes a second later.
        () => live.current && setJob((cur) => (cur ? { ...cur } : cur)),
      );
    }, JOB_POLL_MS);
    return () => clearTimeout(t);
  }, [api, jobId, job]);

  const run = async () => {
    const target = account.folders.find((f) => f.loc.path === folder.ref.path);
    if (!target) return;
    setError(null);
    setStarting(true);
    try {
      const id = await api.rulesRun({ account_id: account.account_id, folder: target.loc, rule_ids: props.rules.filter((r) => checked.has(r.id)).map((r) => r.id) });
      const j = await api.rulesJob(id);
      if (live.current && j) setJob(j);
    } catch (e) {
      if (live.current) setError(errorText(e));
    } finally {
      if (live.current) setStarting(false);
    }
  };

  const whereOf = new Map(props.where.map((w) => [w.rule_id, w]));
  const percent = job && job.total > 0 ? Math.min(100, (100 * job.done) / job.total) : 0;
  return (
    <Card
      label="Run rules now"
      title="Run rules now"
      width={720}
      height={560}
      onEscape={props.onClose}
      footer={
        <>
          {job?.state === "running" ? <Btn onClick={() => void api.rulesJobCancel(job.job_id).then(() => api.rulesJob(job.job_id)).then((j) => live.current && j && setJob(j), () => undefined)}>Stop</Btn> : null}
          <Btn onClick={props.onClose}>Close</Btn>
          <Btn kind="primary" disabled={checked.size === 0 || running} onClick={() => void run()}>
            Run now
          </Btn>
        </>
      }
    >
      <div className="rl-run">
        <section aria-label="Rules">
          <h3>Rules</h3>
          {props.rules.map((r) => (
            <label key={r.id} className="rl-run-rule" data-off={!r.enabled}>
              <input
                type="checkbox"
                disabled={!r.enabled}
                checked={r.enabled && checked.has(r.id)}
                onChange={(e) =>
                  setChecked((s) => {
                    const next = new Set(s);
                    if (e.target.checked) next.add(r.id);
                    else next.delete(r.id);
                    return next;
                  })
                }
              />
              <span>{r.name}</span>
              <WhereBadge where={whereOf.get(r.id)} which="run" />
            </label>
          ))}
        </section>
        <section aria-label="Folder">
          <h3>In folder: {folder.label}</h3>
          <FolderPicker api={api} account={account} value={folder.ref} serverOnly onPick={setFolder} />
        </section>
      </div>
      {error ? <p className="rl-error">{error}</p> : null}
      {job ? (
        <div className="rl-detail" aria-label="Job" data-state={job.state}>
          <div className="rl-detail-line">
            <span>{jobProgressText(job)}</span>
            <span className="rl-badge" data-mode={job.state === "done" ? "server-sieve" : job.state === "running" ? "server-agent" : "off"}>
              {job.state}
            </span>
          </div>
          <Bar percent={percent} label="Rules run" tone={job.state === "done" ? "ok" : "accent"} />
          {job.errors.map((e, i) => (
            <div key={i} className="rl-error">
              {e}
            </div>
          ))}
        </div>
      ) : null}
    </Card>
  );
}
