// The notices of a server vacation responder that stops auto-reply rules.
import { EmojiText } from "../emoji/EmojiText";
import { Btn, Card } from "./Card";
import { vacationConflict, vacationRules, vacationSentence } from "./editorModel";
import type { Rule, RuleConflict, RulesStatus } from "./types";

/** Shown over the list while the responder stops enabled auto-reply rules and nothing is unsaved. */
export function VacationBanner(props: {
  status: RulesStatus | null;
  rules: readonly Rule[];
  dirty: boolean;
  settingsUrl: string | null;
  onDisable: (ids: string[]) => void;
  onOpenSettings: () => void;
}) {
  if (!props.status || props.dirty) return null;
  const stopped = vacationRules(props.status, props.rules);
  if (stopped.length === 0) return null;
  return (
    <div className="rl-banner rl-banner-vacation" role="status" aria-label="Vacation">
      <span aria-hidden><EmojiText text="🏖" /></span>
      <div className="rl-banner-text">
        <b>Vacation reply is on.</b> {vacationSentence(stopped)}
      </div>
      <Btn onClick={() => props.onDisable(stopped.map((r) => r.id))}>{stopped.length === 1 ? "Disable this rule" : "Disable these rules"}</Btn>
      {props.settingsUrl ? <Btn onClick={props.onOpenSettings}>Open vacation settings…</Btn> : null}
    </div>
  );
}

/** Opens over the editor when a save was refused because the responder is on. */
export function VacationSaveDialog(props: {
  conflicts: readonly RuleConflict[];
  rules: readonly Rule[];
  settingsUrl: string | null;
  onOpenSettings: () => void;
  onNotNow: () => void;
  onDisable: (ids: string[]) => void;
  onSaveAnyway: () => void;
}) {
  const c = vacationConflict(props.conflicts);
  const ids = c?.rule_ids ?? [];
  const named = ids.map((id) => props.rules.find((r) => r.id === id)?.name ?? id);
  const several = ids.length > 1;
  return (
    <Card
      alert
      label="Vacation reply is on"
      title="Vacation reply is on"
      width={560}
      onEscape={props.onNotNow}
      footer={
        <>
          {props.settingsUrl ? <Btn onClick={props.onOpenSettings}>Open vacation settings…</Btn> : null}
          <Btn onClick={props.onNotNow}>Not now</Btn>
          <Btn onClick={() => props.onDisable(ids)}>{several ? "Disable these rules" : "Disable this rule"}</Btn>
          <Btn kind="primary" onClick={props.onSaveAnyway}>
            Save anyway
          </Btn>
        </>
      }
    >
      <p>
        <span aria-hidden><EmojiText text="🏖" /></span> Your vacation message on the server is turned on. While it is, {several ? "these auto-reply rules" : "this auto-reply rule"} won’t send replies: the
        server allows only one automatic reply per message, and the vacation message takes it.
      </p>
      <ul>
        {named.map((n, i) => (
          <li key={i}>{n}</li>
        ))}
      </ul>
      {c?.detail ? <p className="rl-muted">Server: {c.detail}</p> : null}
      <p>Your rules are saved on this computer. Choose what to send to the server.</p>
    </Card>
  );
}
