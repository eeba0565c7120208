// The rule wizard's rows, defaults and checks, apart from its view.
import { isValidEmail } from "../compose/addresses";
import { FIELD_LABELS } from "./describe";
import { newRuleId } from "./editorModel";
import type { ActionKind, ConditionField, Rule, RuleAction, RuleCondition } from "./types";

export const WIZARD_STEPS = ["Conditions", "Actions", "Exceptions", "Name and options"] as const;

export const CONDITION_FIELDS = Object.keys(FIELD_LABELS) as ConditionField[];
export const ACTION_KINDS: ActionKind[] = [
  "move_to",
  "copy_to",
  "flag",
  "mark_read",
  "set_importance",
  "set_category",
  "forward",
  "redirect",
  "auto_reply",
  "delete",
  "permanent_delete",
  "stop",
];

const TEXT_FIELDS: ReadonlySet<ConditionField> = new Set(["from", "to", "cc", "any_recipient", "subject", "body"]);
export const isTextField = (f: ConditionField) => TEXT_FIELDS.has(f);

export function blankRule(id = newRuleId()): Rule {
  return { id, name: "", enabled: true, mode: "auto", on_arrival: true, schedule: null, match: "all", conditions: [], exceptions: [], actions: [] };
}

/** The row a field starts with when the user picks it (the row is replaced, not merged). */
export function conditionDefault(field: ConditionField): RuleCondition {
  switch (field) {
    case "header":
      return { field, name: "List-Id", op: "contains", value: "" };
    case "size_over":
    case "size_under":
      return { field, bytes: 5_000_000 };
    case "has_attachment":
    case "flagged":
      return { field };
    case "importance":
      return { field, level: "high" };
    case "account":
      return { field, account: "" };
    case "folder":
      return { field, folder: "INBOX" };
    case "older_than_days":
    case "newer_than_days":
      return { field, days: 30 };
    default:
      return { field, op: "contains", value: "" };
  }
}

export function actionDefault(action: ActionKind): RuleAction {
  switch (action) {
    case "move_to":
    case "copy_to":
      return { action, folder: { store: "server", path: "INBOX" } };
    case "set_importance":
      return { action, level: "high" };
    case "set_category":
      return { action, category: "Important" };
    case "forward":
    case "redirect":
      return { action, to: [] };
    case "auto_reply":
      return { action, subject: "Re: your message", body: "", days: 7 };
    default:
      return { action };
  }
}

/** The KB a size field shows, and the bytes an entry stores. */
export const bytesToKb = (bytes: number) => Math.round(bytes / 1000);
export const kbToBytes = (kb: number) => kb * 1000;

/** The addresses typed into a forward or redirect field. */
export function splitAddresses(text: string): string[] {
  return text.split(/[,;\s]+/u).filter((s) => s !== "");
}

/**
 * An address a rule may forward to: the program's one e-mail test, and a domain whose dot is
 * inside it (a message sent on by the server must reach a real host).
 */
export function forwardAddressOk(address: string): boolean {
  if (!isValidEmail(address) || /[\s<>",]/u.test(address)) return false;
  const domain = address.slice(address.indexOf("@") + 1);
  return /^[^.].*\.[^.]*[^.]$/u.test(domain);
}

/** The text a condition row's value field holds, or null for a row without one. */
function valueOf(c: RuleCondition): string | null {
  if ("value" in c) return c.value;
  if (c.field === "account") return c.account;
  if (c.field === "folder") return c.folder;
  return null;
}

/** True when a move or copy goes anywhere but a server folder of the rule's own account. */
export function targetsElsewhere(rule: Rule): boolean {
  return rule.actions.some((a) => (a.action === "move_to" || a.action === "copy_to") && a.folder.store !== "server");
}

/** The first problem with the rule, in the order the user is told of them, or null. */
export function validateRule(rule: Rule): string | null {
  if (!rule.name.trim()) return "Give the rule a name.";
  if (rule.actions.length === 0) return "Choose at least one action.";
  for (const c of [...rule.conditions, ...rule.exceptions]) {
    const v = valueOf(c);
    if (v != null && !v.trim()) return `Fill in “${FIELD_LABELS[c.field]}”.`;
  }
  for (const a of rule.actions) {
    if ((a.action === "forward" || a.action === "redirect") && (a.to.length === 0 || !a.to.every(forwardAddressOk)))
      return "Enter valid addresses to forward or redirect to.";
  }
  for (const a of rule.actions) {
    if ((a.action === "move_to" || a.action === "copy_to") && !a.folder.path) return "Choose a folder.";
  }
  return null;
}
