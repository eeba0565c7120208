// The records of the rules interface, as the core (or the browser demo) sends them.
import type { FolderLoc } from "../backend/types";

export type TextField = "from" | "to" | "cc" | "any_recipient" | "subject" | "body";
export type TextOp = "contains" | "is" | "starts_with" | "ends_with" | "matches";
export type Level = "high" | "normal" | "low";

export type RuleCondition =
  | { field: TextField; op: TextOp; value: string }
  | { field: "header"; name: string; op: TextOp; value: string }
  | { field: "size_over" | "size_under"; bytes: number }
  | { field: "has_attachment" | "flagged" }
  | { field: "importance"; level: Level }
  | { field: "account"; account: string }
  | { field: "folder"; folder: string }
  | { field: "older_than_days" | "newer_than_days"; days: number };
export type ConditionField = RuleCondition["field"];

/** A target folder of a rule: a server folder of its own account, another account's, or a local one. */
export interface RuleFolder {
  store: "server" | "account" | "local";
  path: string;
  account?: string;
}

export type RuleAction =
  | { action: "move_to" | "copy_to"; folder: RuleFolder }
  | { action: "set_importance"; level: Level }
  | { action: "set_category"; category: string }
  | { action: "forward" | "redirect"; to: string[] }
  | { action: "auto_reply"; subject: string; body: string; days: number }
  | { action: "flag" | "mark_read" | "delete" | "permanent_delete" | "stop" };
export type ActionKind = RuleAction["action"];

export type RuleMode = "auto" | "server_only" | "local_only";

export interface Rule {
  id: string;
  name: string;
  enabled: boolean;
  mode: RuleMode;
  on_arrival: boolean;
  schedule: null;
  match: "all" | "any";
  conditions: RuleCondition[];
  exceptions: RuleCondition[];
  actions: RuleAction[];
}

export interface RuleDoc {
  account_id: number;
  version: number;
  updated_at: number;
  rules: { schema: number; rules: Rule[] };
}

export type Placement = "server-sieve" | "server-agent" | "local" | "none" | "off";

export interface RuleWhere {
  rule_id: string;
  mode: Placement;
  reason: string;
  run_now_mode: Placement;
  run_now_reason: string;
  conflict: string | null;
}

export interface RuleConflict {
  kind: "vacation_autoreply" | string;
  rule_ids: string[];
  source: string;
  detail: string;
}

export interface AgentStatus {
  available: boolean;
  version: string | null;
  scheduled_jobs_enabled: boolean;
  reason: string | null;
  sieve_blocked: string | null;
  checked_at: number;
  capabilities: {
    version: string;
    sieve_extensions: string[];
    features: string[];
    scheduled_jobs_enabled: boolean;
    max_append_bytes: number;
    on_conflict: string;
  };
  conflicts: RuleConflict[];
}

export interface RulesStatus {
  account_id: number;
  summary: "server" | "local" | "mixed" | "blocked" | "none";
  message: string;
  agent: AgentStatus;
  conflicts: RuleConflict[];
  vacation_settings_url: string | null;
  local_version: number;
  server_version: number | null;
  last_push_error: string | null;
}

export interface RulesSaveResult {
  doc: RuleDoc;
  conflicts: RuleConflict[];
  rejected: boolean;
}

export interface RulesSetRequest {
  account_id: number;
  rules: { schema: number; rules: Rule[] };
  base_version: number;
  on_conflict: "reject" | "warn";
}

export interface RuleRunRequest {
  account_id: number;
  folder: FolderLoc;
  rule_ids: string[];
}

export interface RuleJob {
  job_id: string;
  account_id: number;
  folder: FolderLoc;
  placement: "server-agent" | "local";
  state: string;
  done: number;
  total: number;
  matched: number;
  errors: string[];
}

export interface RuleAuditEntry {
  at: number;
  source: "server" | "local";
  rule_id: string | null;
  rule_name: string | null;
  message_id: string | null;
  subject: string | null;
  action: string;
  result: string;
}

export interface PickerFolder {
  loc: FolderLoc;
  name: string;
  depth: number;
  kind?: string;
}

export interface PickerAccount {
  account_id: number;
  email: string;
  display_name: string;
  folders: PickerFolder[];
}

/** One entry of `local_folders`. */
export interface LocalFolderInfo {
  folder: FolderLoc;
  parent_id: number | null;
  name: string;
  total: number;
  bytes: number;
}
