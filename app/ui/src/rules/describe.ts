// The rule vocabulary and the plain-language descriptions of rules, folders and sizes.
import type { ActionKind, ConditionField, Level, Placement, Rule, RuleAction, RuleCondition, RuleFolder, TextOp } from "./types";

export const FIELD_LABELS: Record<ConditionField, string> = {
  from: "From",
  to: "To",
  cc: "Cc",
  any_recipient: "To or Cc",
  subject: "Subject",
  body: "Message body",
  header: "Header",
  size_over: "Size is larger than",
  size_under: "Size is smaller than",
  has_attachment: "Has an attachment",
  importance: "Importance is",
  flagged: "Is flagged",
  account: "Account is",
  folder: "Is in folder",
  older_than_days: "Older than (days)",
  newer_than_days: "Newer than (days)",
};

export const ACTION_LABELS: Record<ActionKind, string> = {
  move_to: "Move to folder",
  copy_to: "Copy to folder",
  flag: "Flag it",
  mark_read: "Mark as read",
  set_importance: "Set importance",
  set_category: "Set category",
  forward: "Forward to",
  redirect: "Redirect to",
  auto_reply: "Reply with a template",
  delete: "Delete (to Deleted Items)",
  permanent_delete: "Delete permanently",
  stop: "Stop processing more rules",
};

export const OP_LABELS: Record<TextOp, string> = {
  contains: "contains",
  is: "is",
  starts_with: "starts with",
  ends_with: "ends with",
  matches: "matches (* ?)",
};

export const LEVEL_LABELS: Record<Level, string> = { high: "High", normal: "Normal", low: "Low" };

export interface BadgeLook {
  label: string;
  tooltip: string;
}

export const PLACEMENT_BADGES: Record<Placement, BadgeLook> = {
  "server-sieve": { label: "On server", tooltip: "Runs on the mail server at delivery, even when Morvane is closed" },
  "server-agent": { label: "Server job", tooltip: "Runs on the mail server by the Morvane agent" },
  local: { label: "This computer", tooltip: "Runs in Morvane while it is open" },
  none: { label: "Can’t run", tooltip: "Set to run on the server only, but the server can’t run it" },
  off: { label: "Off", tooltip: "Disabled" },
};

/** A size in decimal units: GB and MB with one decimal, KB rounded, else bytes. */
export function decimalSize(bytes: number): string {
  if (bytes >= 1e9) return `${(bytes / 1e9).toFixed(1)} GB`;
  if (bytes >= 1e6) return `${(bytes / 1e6).toFixed(1)} MB`;
  if (bytes >= 1e3) return `${Math.round(bytes / 1e3)} KB`;
  return `${bytes} bytes`;
}

export function describeFolder(f: RuleFolder): string {
  if (f.store === "local") return f.account ? `${f.path} (on this computer, ${f.account})` : `${f.path} (on this computer)`;
  if (f.store === "account") return `${f.account ?? ""}: ${f.path}`;
  return f.path === "INBOX" ? "Inbox" : f.path;
}

export function describeCondition(c: RuleCondition): string {
  switch (c.field) {
    case "header":
      return `header ${c.name} ${OP_LABELS[c.op]} “${c.value}”`;
    case "size_over":
      return `larger than ${decimalSize(c.bytes)}`;
    case "size_under":
      return `smaller than ${decimalSize(c.bytes)}`;
    case "has_attachment":
      return "has an attachment";
    case "importance":
      return `importance is ${LEVEL_LABELS[c.level] ?? c.level}`;
    case "flagged":
      return "is flagged";
    case "account":
      return `account is ${c.account}`;
    case "folder":
      return `is in ${c.folder}`;
    case "older_than_days":
      return `older than ${c.days} days`;
    case "newer_than_days":
      return `newer than ${c.days} days`;
    default:
      return `${FIELD_LABELS[c.field].toLowerCase()} ${OP_LABELS[c.op]} “${c.value}”`;
  }
}

export function describeAction(a: RuleAction): string {
  switch (a.action) {
    case "move_to":
      return `move to ${describeFolder(a.folder)}`;
    case "copy_to":
      return `copy to ${describeFolder(a.folder)}`;
    case "flag":
      return "flag it";
    case "mark_read":
      return "mark as read";
    case "set_importance":
      return `set importance to ${LEVEL_LABELS[a.level] ?? a.level}`;
    case "set_category":
      return `set category “${a.category}”`;
    case "forward":
      return `forward to ${a.to.join(", ")}`;
    case "redirect":
      return `redirect to ${a.to.join(", ")}`;
    case "auto_reply":
      return `reply with “${a.subject}”`;
    case "delete":
      return "delete it";
    case "permanent_delete":
      return "delete it permanently";
    case "stop":
      return "stop processing more rules";
  }
}

export function joinConditions(list: readonly RuleCondition[], match: Rule["match"]): string {
  return list.map(describeCondition).join(match === "any" ? " or " : " and ");
}

export function describeRule(r: Rule): string {
  const when = r.conditions.length ? joinConditions(r.conditions, r.match) : "every message";
  const except = r.exceptions.length ? `, except if ${joinConditions(r.exceptions, "any")}` : "";
  const suffix = r.on_arrival ? "" : " (run on demand only)";
  return `When ${when}${except}: ${r.actions.map(describeAction).join(", ")}${suffix}`;
}

/** The wizard's running preview, in three parts so the key words can be muted. */
export function previewParts(r: Rule): { key: string; text: string }[] {
  const parts = [{ key: "When", text: r.conditions.length ? joinConditions(r.conditions, r.match) : "any message arrives" }];
  if (r.exceptions.length) parts.push({ key: "except if", text: joinConditions(r.exceptions, "any") });
  parts.push({ key: "then", text: r.actions.length ? r.actions.map(describeAction).join(", ") : "…" });
  return parts;
}
