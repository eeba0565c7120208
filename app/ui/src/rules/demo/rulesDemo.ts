// The demo's answers to the rules commands, and how it places rules and words an account's status.
import { appError } from "../../backend/errors";
import type { RuleConflict, RuleJob, RuleRunRequest, Rule, RulesSetRequest, RulesStatus, RuleWhere } from "../types";
import type { DemoCtx, DemoHandlers } from "./handlers";
import { agentOf, auditLog, pickerAccounts, ruleDocs, vacationOn, vacationSettingsUrl } from "./world";

const VACATION_CONFLICT = "Vacation reply is on: this auto-reply won’t run while it is";

function docOf(accountId: number) {
  const doc = ruleDocs.get(accountId);
  if (!doc) throw appError("notfound", `no rules for account ${accountId}`);
  return doc;
}

const hasAutoReply = (r: Rule) => r.actions.some((a) => a.action === "auto_reply");

export function conflictsOf(accountId: number): RuleConflict[] {
  if (!vacationOn.get(accountId)) return [];
  const ids = docOf(accountId).rules.rules.filter((r) => r.enabled && hasAutoReply(r)).map((r) => r.id);
  return [{ kind: "vacation_autoreply", rule_ids: ids, source: "sogo", detail: "Vacation message on the server is on" }];
}

/** Why a rule with a move or copy outside its own account's server folders runs here, or null. */
function outsideTarget(r: Rule): string | null {
  for (const a of r.actions) {
    if (a.action !== "move_to" && a.action !== "copy_to") continue;
    const verb = a.action === "copy_to" ? "it copies to" : "it moves to";
    if (a.folder.store === "local") return `${verb} a local folder ("${a.folder.path}")`;
    if (a.folder.store === "account") return `${verb} another account's folder (${a.folder.account ?? ""}: "${a.folder.path}")`;
  }
  return null;
}

const both = (rule_id: string, mode: RuleWhere["mode"], reason: string) => ({ rule_id, mode, reason, run_now_mode: mode, run_now_reason: reason });

export function placeRule(accountId: number, r: Rule): RuleWhere {
  const conflict = r.enabled && hasAutoReply(r) && vacationOn.get(accountId) ? VACATION_CONFLICT : null;
  const agent = agentOf(accountId);
  const outside = outsideTarget(r);
  let where: Omit<RuleWhere, "conflict">;
  if (!r.enabled) where = both(r.id, "off", "Disabled");
  else if (outside)
    where =
      r.mode === "server_only"
        ? both(r.id, "none", `Server only, but ${outside}; the server can only touch its own mailbox`)
        : both(r.id, "local", `Runs locally because ${outside}`);
  else if (r.mode === "local_only") where = both(r.id, "local", "Set to run on this computer only");
  else if (!agent.available) {
    const part = `the server agent is not available (${agent.reason})`;
    where = r.mode === "server_only" ? both(r.id, "none", `Server only, but ${part}`) : both(r.id, "local", `Running locally because ${part}`);
  } else {
    const aged = r.conditions.some((c) => c.field === "older_than_days" || c.field === "newer_than_days");
    const [mode, reason]: [RuleWhere["mode"], string] = !r.on_arrival
      ? ["off", "Not applied to new mail"]
      : aged
        ? ["local", "Running locally because Sieve can’t express it (age conditions need a job on existing mail) and server jobs are not enabled"]
        : ["server-sieve", "Runs on the server at delivery (Sieve), even when Morvane is closed"];
    where = { rule_id: r.id, mode, reason, run_now_mode: "server-agent", run_now_reason: "Runs on the server agent" };
  }
  return { ...where, conflict };
}

export function placements(accountId: number): RuleWhere[] {
  return docOf(accountId).rules.rules.map((r) => placeRule(accountId, r));
}

export function statusOf(accountId: number): RulesStatus {
  const where = placements(accountId);
  const local = where.filter((w) => w.mode === "local").length;
  const server = where.filter((w) => w.mode === "server-sieve" || w.mode === "server-agent").length;
  const agent = agentOf(accountId);
  let summary: RulesStatus["summary"];
  let message: string;
  if (server === 0) {
    summary = "local";
    message = `Running locally because the server agent is not available (${agent.reason})`;
  } else if (local === 0) {
    summary = "server";
    message = "Rules running on server";
  } else {
    summary = "mixed";
    message = `${server} rule(s) on server; ${local} running locally because they target local folders or other accounts`;
  }
  const paused = where.filter((w) => w.conflict).length;
  if (paused) message += `. Vacation reply is on: ${paused} auto-reply rule(s) won’t run while it is`;
  const conflicts = conflictsOf(accountId);
  const version = docOf(accountId).version;
  return {
    account_id: accountId,
    summary,
    message,
    agent: { ...agent, conflicts },
    conflicts,
    vacation_settings_url: vacationSettingsUrl(accountId),
    local_version: version,
    server_version: accountId === 1 ? version : null,
    last_push_error: null,
  };
}

function jobsOf(ctx: DemoCtx): Map<string, RuleJob> {
  let jobs = ctx.own.get("jobs") as Map<string, RuleJob> | undefined;
  if (!jobs) ctx.own.set("jobs", (jobs = new Map()));
  return jobs;
}

export const rulesDemoHandlers: DemoHandlers = {
  rules_picker_accounts: () => pickerAccounts,
  rules_get: ({ accountId }) => docOf(accountId),
  rules_set: ({ req }: { req: RulesSetRequest }) => {
    const doc = docOf(req.account_id);
    if (doc.version !== req.base_version)
      throw appError("invalid", `conflict: rules were changed elsewhere (now version ${doc.version})`);
    doc.version += 1;
    doc.updated_at = Date.now();
    doc.rules = structuredClone(req.rules);
    const conflicts = conflictsOf(req.account_id);
    const rejected = req.on_conflict === "reject" && conflicts.some((c) => c.rule_ids.length > 0);
    return { doc, conflicts, rejected };
  },
  rules_push: ({ accountId }) => ({ doc: docOf(accountId), conflicts: conflictsOf(accountId), rejected: false }),
  rules_where: ({ accountId }) => placements(accountId),
  rules_status: ({ accountId }) => statusOf(accountId),
  rules_run: ({ req }: { req: RuleRunRequest }, ctx) => {
    const jobs = jobsOf(ctx);
    const job_id = `job-${jobs.size + 1}`;
    jobs.set(job_id, {
      job_id,
      account_id: req.account_id,
      folder: req.folder,
      placement: req.account_id === 1 ? "server-agent" : "local",
      state: "running",
      done: 1240,
      total: 5310,
      matched: 87,
      errors: [],
    });
    return job_id;
  },
  rules_job: ({ jobId }, ctx) => jobsOf(ctx).get(jobId) ?? null,
  rules_job_cancel: ({ jobId }, ctx) => {
    const job = jobsOf(ctx).get(jobId);
    if (job) job.state = "cancelled";
    return null;
  },
  rules_audit: () => auditLog,
  server_agent_status: ({ accountId }) => ({ ...agentOf(accountId), conflicts: conflictsOf(accountId) }),
};
