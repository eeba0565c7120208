// The rules interface: one object per page that the rules and transfer panels share. Inside the
// application it calls the core's commands; in a plain browser the demo service answers.
import { toAppError } from "../backend/errors";
import { invoke, listenEvent, openUrl as openWithShell, subscribe as subscribeIdiom } from "../platform";
import type { PanelProps } from "../main/rulesHost";
import type {
  AgentStatus,
  LocalFolderInfo,
  PickerAccount,
  RuleAuditEntry,
  RuleDoc,
  RuleJob,
  RuleRunRequest,
  RulesSaveResult,
  RulesSetRequest,
  RulesStatus,
  RuleWhere,
} from "./types";

export type RulesEvent =
  | { type: "transfer_progress"; transfer: unknown }
  | { type: "rules_status"; status: RulesStatus }
  | { type: "rule_job"; job: RuleJob };

export const RULES_EVENTS = ["transfer://progress", "rules://status", "rules://job"] as const;

/** Calls one command by name; rejects with an AppError. */
export type CommandCall = <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export interface RulesApi {
  call: CommandCall;
  pickerAccounts(): Promise<PickerAccount[]>;
  rulesGet(accountId: number): Promise<RuleDoc>;
  rulesSet(req: RulesSetRequest): Promise<RulesSaveResult>;
  rulesPush(accountId: number, force: boolean, onConflict: string | null): Promise<RulesSaveResult>;
  rulesWhere(accountId: number): Promise<RuleWhere[]>;
  rulesStatus(accountId: number): Promise<RulesStatus>;
  rulesRun(req: RuleRunRequest): Promise<string>;
  rulesJob(jobId: string): Promise<RuleJob | null>;
  rulesJobCancel(jobId: string): Promise<void>;
  rulesAudit(accountId: number, limit: number): Promise<RuleAuditEntry[]>;
  agentStatus(accountId: number, refresh: boolean): Promise<AgentStatus>;
  localFolders(accountId: number | null): Promise<LocalFolderInfo[]>;
  /** Opens a web page (only https addresses). */
  openUrl(url: string): Promise<void>;
  /** Hands every payload of the rules and transfer events to `handler`; returns the undo. */
  subscribe(handler: (e: RulesEvent) => void): () => void;
}

/** What the panels of the rules host receive. */
export type RulesPanelProps = PanelProps & { api: RulesApi };

/** The text a panel shows for a failure: the AppError's message, else the rejection as text. */
export function errorText(e: unknown): string {
  return toAppError(e).message;
}

/** The address when it is an https page, else null: servers' answers never pick another scheme. */
export function httpsAddress(url: string | null | undefined): string | null {
  if (!url) return null;
  try {
    const u = new URL(url);
    return u.protocol === "https:" ? u.href : null;
  } catch {
    return null;
  }
}

export function openInNewTab(url: string): void {
  window.open(url, "_blank", "noopener,noreferrer");
}

/** The typed operations over a command caller; both the core's and the demo's interface use it. */
export function rulesApiOver(
  call: CommandCall,
  extra: Pick<RulesApi, "openUrl" | "subscribe">,
): RulesApi {
  return {
    call,
    pickerAccounts: () => call("rules_picker_accounts"),
    rulesGet: (accountId) => call("rules_get", { accountId }),
    rulesSet: (req) => call("rules_set", { req }),
    rulesPush: (accountId, force, onConflict) => call("rules_push", { accountId, force, onConflict }),
    rulesWhere: (accountId) => call("rules_where", { accountId }),
    rulesStatus: (accountId) => call("rules_status", { accountId }),
    rulesRun: (req) => call("rules_run", { req }),
    rulesJob: (jobId) => call("rules_job", { jobId }),
    rulesJobCancel: (jobId) => call("rules_job_cancel", { jobId }),
    rulesAudit: (accountId, limit) => call("rules_audit", { accountId, limit }),
    agentStatus: (accountId, refresh) => call("server_agent_status", { accountId, refresh }),
    localFolders: (accountId) => call("local_folders", { accountId }),
    ...extra,
  };
}

/** The interface that calls the core through the shell. */
export function createIpcRulesApi(): RulesApi {
  const call: CommandCall = <T>(cmd: string, args: Record<string, unknown> = {}) =>
    invoke<T>(cmd, args).catch((e: unknown) => Promise.reject(toAppError(e)));
  return rulesApiOver(call, {
    async openUrl(url) {
      const safe = httpsAddress(url);
      if (!safe) return;
      try {
        await openWithShell(safe);
      } catch {
        openInNewTab(safe);
      }
    },
    subscribe(handler) {
      const undo = RULES_EVENTS.map((event) =>
        subscribeIdiom(() => listenEvent<RulesEvent>(event, (m) => handler(m.payload))),
      );
      return () => undo.forEach((u) => u());
    },
  });
}
