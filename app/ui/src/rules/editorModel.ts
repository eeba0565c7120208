// The rule list's edits and the status texts of the editor, apart from its view.
import type { Placement, Rule, RuleConflict, RulesStatus, RuleWhere } from "./types";

/** A new rule id: "r", 8 random base-36 characters, the last 4 base-36 characters of the time. */
export function newRuleId(now = Date.now(), random: () => number = Math.random): string {
  let part = "";
  for (let i = 0; i < 8; i++) part += Math.floor(random() * 36).toString(36);
  return `r${part}${now.toString(36).slice(-4)}`;
}

/** Moves the rule at `index` by `delta` places; the list is unchanged when that leaves the ends. */
export function moveRule(rules: readonly Rule[], index: number, delta: number): Rule[] {
  const to = index + delta;
  if (index < 0 || index >= rules.length || to < 0 || to >= rules.length) return rules.slice();
  const out = rules.slice();
  const [r] = out.splice(index, 1);
  out.splice(to, 0, r);
  return out;
}

/** Moves the rule at `from` to just before the rule now at `before`. */
export function dropRule(rules: readonly Rule[], from: number, before: number): Rule[] {
  if (from < 0 || from >= rules.length || before < 0 || before > rules.length || from === before) return rules.slice();
  const out = rules.slice();
  const [r] = out.splice(from, 1);
  out.splice(before > from ? before - 1 : before, 0, r);
  return out;
}

/** Appends a copy of the rule at `index` named "{name} (copy)"; answers the list and the copy's index. */
export function copyRule(rules: readonly Rule[], index: number, id = newRuleId()): { rules: Rule[]; selected: number } {
  const src = rules[index];
  if (!src) return { rules: rules.slice(), selected: -1 };
  const copy: Rule = { ...structuredClone(src), id, name: `${src.name} (copy)` };
  return { rules: [...rules, copy], selected: rules.length };
}

/** Replaces the rule of the same id, or appends it. */
export function putRule(rules: readonly Rule[], rule: Rule): { rules: Rule[]; selected: number } {
  const i = rules.findIndex((r) => r.id === rule.id);
  if (i < 0) return { rules: [...rules, rule], selected: rules.length };
  const out = rules.slice();
  out[i] = rule;
  return { rules: out, selected: i };
}

const VACATION_SENTENCE = ". Vacation reply is on";

/** The status message's bold part: up to the vacation sentence when it has one, else the whole. */
export function statusBold(message: string): string {
  const i = message.indexOf(VACATION_SENTENCE);
  return i < 0 ? message : message.slice(0, i);
}

export function statusSymbol(summary: RulesStatus["summary"]): string {
  if (summary === "server") return "☁";
  if (summary === "blocked") return "⚠";
  if (summary === "none") return "○";
  return "💻";
}

export function vacationConflict(conflicts: readonly RuleConflict[] | undefined): RuleConflict | null {
  return conflicts?.find((c) => c.kind === "vacation_autoreply") ?? null;
}

const hasAutoReply = (r: Rule) => r.actions.some((a) => a.action === "auto_reply");

/** The enabled rules the vacation responder stops: named in its conflict or with an auto-reply. */
export function vacationRules(status: RulesStatus | null, rules: readonly Rule[]): Rule[] {
  const c = vacationConflict(status?.conflicts);
  if (!c) return [];
  return rules.filter((r) => r.enabled && (c.rule_ids.includes(r.id) || hasAutoReply(r)));
}

/** The vacation banner's sentence for these rules. */
export function vacationSentence(rules: readonly Rule[]): string {
  const who = rules.length === 1 ? `“${rules[0].name}” won’t` : `${rules.length} auto-reply rules won’t`;
  return `${who} send replies while it is: the vacation message already answers, and the server allows one reply per message.`;
}

/** Which placement a badge shows: run-now when asked, or when new mail is off but run-now is not. */
export function badgeMode(where: RuleWhere, runNow = false): { mode: Placement; reason: string } {
  if (runNow || (where.mode === "off" && where.run_now_mode !== "off")) return { mode: where.run_now_mode, reason: where.run_now_reason };
  return { mode: where.mode, reason: where.reason };
}

/** Disables the given rules. */
export function disableRules(rules: readonly Rule[], ids: ReadonlySet<string>): Rule[] {
  return rules.map((r) => (ids.has(r.id) ? { ...r, enabled: false } : r));
}
