// The rule wizard: conditions, actions, exceptions, then name and options, with a live preview.
import { EmojiText } from "../emoji/EmojiText";
import { useState, type ReactNode } from "react";
import type { RulesApi } from "./api";
import { Btn, Card } from "./Card";
import { ACTION_LABELS, FIELD_LABELS, LEVEL_LABELS, OP_LABELS, describeFolder, previewParts } from "./describe";
import { FolderPicker } from "./FolderPicker";
import type { ActionKind, ConditionField, Level, PickerAccount, Rule, RuleAction, RuleCondition, RuleMode, TextOp } from "./types";
import {
  ACTION_KINDS,
  CONDITION_FIELDS,
  WIZARD_STEPS,
  actionDefault,
  blankRule,
  bytesToKb,
  conditionDefault,
  kbToBytes,
  splitAddresses,
  targetsElsewhere,
  validateRule,
} from "./wizardModel";

export interface RuleWizardProps {
  api: RulesApi;
  account: PickerAccount;
  accounts: readonly PickerAccount[];
  rule: Rule | null;
  step?: number;
  vacation: boolean;
  onCancel: () => void;
  onSave: (rule: Rule) => void;
}

const LEVELS = Object.keys(LEVEL_LABELS) as Level[];
const OPS = Object.keys(OP_LABELS) as TextOp[];

/** A number field that keeps what is typed until it is a whole number in range. */
function NumberField(props: { label: string; value: number; min: number; max?: number; onChange: (n: number) => void }) {
  const [text, setText] = useState<string | null>(null);
  return (
    <input
      className="rl-input"
      type="number"
      aria-label={props.label}
      min={props.min}
      max={props.max}
      value={text ?? String(props.value)}
      onChange={(e) => {
        setText(e.target.value);
        const n = Number(e.target.value);
        if (e.target.value.trim() !== "" && Number.isInteger(n) && n >= props.min && (props.max == null || n <= props.max)) props.onChange(n);
      }}
      onBlur={() => setText(null)}
    />
  );
}

/** The addresses of a forward or redirect, typed as text and split as it changes. */
function AddressField(props: { value: string[]; onChange: (to: string[]) => void; label: string }) {
  const [text, setText] = useState<string | null>(null);
  return (
    <input
      className="rl-input"
      aria-label={props.label}
      placeholder="name@example.com"
      value={text ?? props.value.join(", ")}
      onChange={(e) => {
        setText(e.target.value);
        props.onChange(splitAddresses(e.target.value));
      }}
      onBlur={() => setText(null)}
    />
  );
}

function ConditionRow(props: { c: RuleCondition; n: number; accounts: readonly PickerAccount[]; onChange: (c: RuleCondition) => void; onRemove: () => void }) {
  const { c, n, onChange } = props;
  let value: ReactNode = null;
  let op: ReactNode = <span />;
  if ("op" in c) {
    op = (
      <select className="rl-select" aria-label={`Operator ${n}`} value={c.op} onChange={(e) => onChange({ ...c, op: e.target.value as TextOp })}>
        {OPS.map((o) => (
          <option key={o} value={o}>
            {OP_LABELS[o]}
          </option>
        ))}
      </select>
    );
    value = (
      <>
        {c.field === "header" ? (
          <input className="rl-input rl-header-name" aria-label={`Header name ${n}`} value={c.name} onChange={(e) => onChange({ ...c, name: e.target.value })} />
        ) : null}
        <input className="rl-input" aria-label={`Value ${n}`} placeholder="text" value={c.value} onChange={(e) => onChange({ ...c, value: e.target.value })} />
      </>
    );
  } else if (c.field === "size_over" || c.field === "size_under") {
    value = <NumberField label="Size in KB" min={1} value={bytesToKb(c.bytes)} onChange={(kb) => onChange({ ...c, bytes: kbToBytes(kb) })} />;
  } else if (c.field === "importance") {
    value = (
      <select className="rl-select" aria-label={`Importance ${n}`} value={c.level} onChange={(e) => onChange({ ...c, level: e.target.value as Level })}>
        {LEVELS.map((l) => (
          <option key={l} value={l}>
            {LEVEL_LABELS[l]}
          </option>
        ))}
      </select>
    );
  } else if (c.field === "older_than_days" || c.field === "newer_than_days") {
    value = <NumberField label={`Days ${n}`} min={1} value={c.days} onChange={(days) => onChange({ ...c, days })} />;
  } else if (c.field === "account") {
    value = (
      <select className="rl-select" aria-label={`Account ${n}`} value={c.account} onChange={(e) => onChange({ ...c, account: e.target.value })}>
        <option value="">Choose…</option>
        {props.accounts.map((a) => (
          <option key={a.account_id} value={a.email}>
            {a.email}
          </option>
        ))}
      </select>
    );
  } else if (c.field === "folder") {
    value = <input className="rl-input" aria-label={`Folder path ${n}`} value={c.folder} onChange={(e) => onChange({ ...c, folder: e.target.value })} />;
  }
  return (
    <div className="rl-cond-row">
      <select
        className="rl-select"
        aria-label={`Field ${n}`}
        value={c.field}
        onChange={(e) => onChange(conditionDefault(e.target.value as ConditionField))}
      >
        {CONDITION_FIELDS.map((f) => (
          <option key={f} value={f}>
            {FIELD_LABELS[f]}
          </option>
        ))}
      </select>
      {op}
      <div className="rl-value">{value}</div>
      <Btn label={`Remove condition ${n}`} onClick={props.onRemove}>
        ✕
      </Btn>
    </div>
  );
}

function Conditions(props: { list: RuleCondition[]; accounts: readonly PickerAccount[]; onChange: (list: RuleCondition[]) => void }) {
  const { list, onChange } = props;
  return (
    <>
      {list.map((c, i) => (
        <ConditionRow
          key={i}
          c={c}
          n={i + 1}
          accounts={props.accounts}
          onChange={(next) => onChange(list.map((x, j) => (j === i ? next : x)))}
          onRemove={() => onChange(list.filter((_, j) => j !== i))}
        />
      ))}
      <div>
        <button type="button" className="rl-link" onClick={() => onChange([...list, conditionDefault("from")])}>
          + Add condition
        </button>
      </div>
    </>
  );
}

function ActionRow(props: {
  a: RuleAction;
  n: number;
  api: RulesApi;
  account: PickerAccount;
  vacation: boolean;
  pickerOpen: boolean;
  togglePicker: () => void;
  onChange: (a: RuleAction) => void;
  onRemove: () => void;
}) {
  const { a, n, onChange } = props;
  let value: ReactNode = <span />;
  let extra: ReactNode = null;
  switch (a.action) {
    case "move_to":
    case "copy_to":
      value = (
        <Btn onClick={props.togglePicker} label={`Folder ${n}: ${describeFolder(a.folder)}`}>
          <EmojiText text="📁" /> {describeFolder(a.folder)}
        </Btn>
      );
      if (props.pickerOpen)
        extra = (
          <FolderPicker
            api={props.api}
            account={props.account}
            value={a.folder}
            onPick={(choice) => {
              onChange({ ...a, folder: choice.ref });
              props.togglePicker();
            }}
          />
        );
      break;
    case "forward":
    case "redirect":
      value = <AddressField label={`Addresses ${n}`} value={a.to} onChange={(to) => onChange({ ...a, to })} />;
      break;
    case "set_importance":
      value = (
        <select className="rl-select" aria-label={`Importance ${n}`} value={a.level} onChange={(e) => onChange({ ...a, level: e.target.value as Level })}>
          {LEVELS.map((l) => (
            <option key={l} value={l}>
              {LEVEL_LABELS[l]}
            </option>
          ))}
        </select>
      );
      break;
    case "set_category":
      value = <input className="rl-input" aria-label={`Category ${n}`} value={a.category} onChange={(e) => onChange({ ...a, category: e.target.value })} />;
      break;
    case "auto_reply":
      value = <input className="rl-input" aria-label={`Reply subject ${n}`} value={a.subject} onChange={(e) => onChange({ ...a, subject: e.target.value })} />;
      extra = (
        <>
          <textarea className="rl-input" rows={3} aria-label="Reply text" placeholder="Reply text" value={a.body} onChange={(e) => onChange({ ...a, body: e.target.value })} />
          {props.vacation ? <div className="rl-muted">Vacation reply is on: this auto-reply won’t run while it is.</div> : null}
          <label className="rl-detail-line">
            Once per sender every <NumberField label="Days between replies" min={1} max={365} value={a.days} onChange={(days) => onChange({ ...a, days })} /> days
          </label>
        </>
      );
      break;
  }
  return (
    <>
      <div className="rl-act-row">
        <select className="rl-select" aria-label={`Action ${n}`} value={a.action} onChange={(e) => onChange(actionDefault(e.target.value as ActionKind))}>
          {ACTION_KINDS.map((k) => (
            <option key={k} value={k}>
              {ACTION_LABELS[k]}
            </option>
          ))}
        </select>
        {value}
        <Btn label={`Remove action ${n}`} onClick={props.onRemove}>
          ✕
        </Btn>
      </div>
      {extra ? (
        <div className="rl-act-row">
          <span />
          <div className="rl-act-extra">{extra}</div>
        </div>
      ) : null}
    </>
  );
}

const MODES: { value: RuleMode; label: string; note: string }[] = [
  { value: "auto", label: "Automatic", note: "On the server when it can, otherwise in Morvane" },
  { value: "server_only", label: "Server only", note: "Runs 24/7 on the server; never on this computer" },
  { value: "local_only", label: "This computer only", note: "Only while Morvane is open" },
];

export function RuleWizard(props: RuleWizardProps) {
  const [step, setStep] = useState(Math.max(0, Math.min(3, props.step ?? 0)));
  const [rule, setRule] = useState<Rule>(() => (props.rule ? structuredClone(props.rule) : blankRule()));
  const [picker, setPicker] = useState<number | null>(null);
  const change = (patch: Partial<Rule>) => setRule((r) => ({ ...r, ...patch }));
  const problem = validateRule(rule);
  const elsewhere = targetsElsewhere(rule);
  const last = step === WIZARD_STEPS.length - 1;

  let pane: ReactNode;
  if (step === 0)
    pane = (
      <>
        <h3>Which messages?</h3>
        <p className="rl-muted">Leave empty to apply the rule to every message.</p>
        <div className="rl-detail-line" role="radiogroup" aria-label="Match">
          {(["all", "any"] as const).map((m) => (
            <label key={m}>
              <input type="radio" name="rl-match" checked={rule.match === m} onChange={() => change({ match: m })} /> {m === "all" ? "All conditions" : "Any condition"}
            </label>
          ))}
        </div>
        <Conditions list={rule.conditions} accounts={props.accounts} onChange={(conditions) => change({ conditions })} />
      </>
    );
  else if (step === 1)
    pane = (
      <>
        <h3>What should happen?</h3>
        <p className="rl-muted">Moving or copying to a local folder or another account makes the rule run on this computer.</p>
        {rule.actions.map((a, i) => (
          <ActionRow
            key={i}
            a={a}
            n={i + 1}
            api={props.api}
            account={props.account}
            vacation={props.vacation}
            pickerOpen={picker === i}
            togglePicker={() => setPicker((p) => (p === i ? null : i))}
            onChange={(next) => change({ actions: rule.actions.map((x, j) => (j === i ? next : x)) })}
            onRemove={() => {
              setPicker(null);
              change({ actions: rule.actions.filter((_, j) => j !== i) });
            }}
          />
        ))}
        <div>
          <button type="button" className="rl-link" onClick={() => change({ actions: [...rule.actions, actionDefault("move_to")] })}>
            + Add action
          </button>
        </div>
      </>
    );
  else if (step === 2)
    pane = (
      <>
        <h3>Except when…</h3>
        <p className="rl-muted">The rule is skipped when any exception matches.</p>
        <Conditions list={rule.exceptions} accounts={props.accounts} onChange={(exceptions) => change({ exceptions })} />
      </>
    );
  else
    pane = (
      <>
        <div className="rl-opt-row">
          <label htmlFor="rl-rule-name">Name</label>
          <input id="rl-rule-name" className="rl-input" placeholder="e.g. Invoices to Bills" value={rule.name} onChange={(e) => change({ name: e.target.value })} />
        </div>
        <div className="rl-opt-row">
          <span>Apply</span>
          <div>
            <label>
              <input type="checkbox" checked={rule.on_arrival} onChange={(e) => change({ on_arrival: e.target.checked })} /> to new messages as they arrive
            </label>
            <label>
              <input type="checkbox" checked={rule.enabled} onChange={(e) => change({ enabled: e.target.checked })} /> turn this rule on
            </label>
          </div>
        </div>
        <div className="rl-opt-row" role="radiogroup" aria-label="Where it runs">
          <span>Where it runs</span>
          <div>
            {MODES.map((m) => {
              const blocked = m.value === "server_only" && elsewhere;
              return (
                <label key={m.value}>
                  <input type="radio" name="rl-mode" checked={rule.mode === m.value} disabled={blocked} onChange={() => change({ mode: m.value })} />{" "}
                  {m.label} <span className="rl-muted">{blocked ? "Not possible: the rule targets a local folder or another account" : m.note}</span>
                </label>
              );
            })}
          </div>
        </div>
        {problem ? (
          <p className="rl-error" role="alert">
            {problem}
          </p>
        ) : null}
      </>
    );

  return (
    <Card
      label="Rule wizard"
      title={
        <>
          {props.rule ? "Edit rule" : "New rule"} <span className="rl-muted">{props.account.email}</span>
        </>
      }
      width={860}
      height={600}
      onEscape={props.onCancel}
      footer={
        <>
          {step > 0 ? <Btn onClick={() => setStep(step - 1)}>Back</Btn> : null}
          <Btn onClick={props.onCancel}>Cancel</Btn>
          {last ? (
            <Btn kind="primary" disabled={problem != null} onClick={() => props.onSave(rule)}>
              Save rule
            </Btn>
          ) : (
            <Btn kind="primary" onClick={() => setStep(step + 1)}>
              Next
            </Btn>
          )}
        </>
      }
    >
      <div className="rl-wizard">
        <ol className="rl-steps" aria-label="Steps">
          {WIZARD_STEPS.map((s, i) => (
            <li key={s}>
              <button type="button" aria-current={i === step ? "step" : undefined} onClick={() => setStep(i)}>
                {i + 1}. {s}
              </button>
            </li>
          ))}
        </ol>
        <div className="rl-pane">
          {pane}
          <div className="rl-preview" aria-label="Preview">
            {previewParts(rule).map((p, i) => (
              <span key={p.key}>
                {i > 0 ? ", " : ""}
                <span className="rl-key">{p.key}</span> {p.text}
              </span>
            ))}
          </div>
        </div>
      </div>
    </Card>
  );
}
