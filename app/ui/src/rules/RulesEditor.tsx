// The rules editor: the ordered rules of one account, where each runs, and saving the set.
import { EmojiText } from "../emoji/EmojiText";
import { memo, useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { errorText, httpsAddress, type RulesApi } from "./api";
import { AuditLogDialog } from "./AuditLogDialog";
import { Btn, Card } from "./Card";
import { describeRule } from "./describe";
import { copyRule, disableRules, dropRule, moveRule, putRule, statusBold, statusSymbol } from "./editorModel";
import { RuleWizard } from "./RuleWizard";
import { RunRulesDialog } from "./RunRulesDialog";
import type { PickerAccount, Rule, RuleConflict, RuleDoc, RulesStatus, RuleWhere } from "./types";
import { VacationBanner, VacationSaveDialog } from "./Vacation";
import { PausedBadge, PlacementBadge, WhereBadge } from "./WhereBadge";

export const NO_RULES = "No rules yet. Choose “New rule” to sort, flag or move mail automatically.";

type View = { kind: "list" } | { kind: "wizard"; rule: Rule | null } | { kind: "run" } | { kind: "audit" } | { kind: "vacation"; conflicts: RuleConflict[] };

export interface RulesEditorProps {
  api: RulesApi;
  accountId?: number | null;
  initialView?: "run" | "audit" | null;
  onClose: () => void;
}

export function RulesEditor(props: RulesEditorProps) {
  const { api } = props;
  const [accounts, setAccounts] = useState<PickerAccount[]>([]);
  const [accountId, setAccountId] = useState<number | null>(props.accountId ?? null);
  const [doc, setDoc] = useState<RuleDoc | null>(null);
  const [rules, setRules] = useState<Rule[]>([]);
  const [where, setWhere] = useState<RuleWhere[]>([]);
  const [status, setStatus] = useState<RulesStatus | null>(null);
  const [dirty, setDirty] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [selected, setSelected] = useState(-1);
  const [view, setView] = useState<View>({ kind: "list" });
  const [saving, setSaving] = useState(false);
  const [loading, setLoading] = useState(false);
  const [drag, setDrag] = useState<{ from: number; over: number | null } | null>(null);
  const pendingView = useRef(props.initialView ?? null);
  const live = useRef(true);
  const current = useRef(accountId);
  current.current = accountId;

  useEffect(() => {
    live.current = true;
    api.pickerAccounts().then(
      (list) => {
        if (!live.current) return;
        setAccounts(list);
        setAccountId((id) => id ?? list[0]?.account_id ?? null);
      },
      () => undefined,
    );
    const undo = api.subscribe((e) => {
      if (e.type === "rules_status" && e.status.account_id === current.current) setStatus(e.status);
    });
    return () => {
      live.current = false;
      undo();
    };
  }, [api]);

  const load = useCallback(
    async (id: number) => {
      // Loading failures are not reported: what failed stays empty.
      const [d, w, s] = await Promise.allSettled([api.rulesGet(id), api.rulesWhere(id), api.rulesStatus(id)]);
      if (!live.current || current.current !== id) return;
      const loaded = d.status === "fulfilled" ? d.value : null;
      setDoc(loaded);
      setRules(loaded?.rules.rules ?? []);
      setWhere(w.status === "fulfilled" ? w.value : []);
      setStatus(s.status === "fulfilled" ? s.value : null);
      setDirty(false);
      setError(null);
      setLoading(false);
      setSelected((i) => Math.min(i, (loaded?.rules.rules.length ?? 0) - 1));
      if (loaded && pendingView.current) setView({ kind: pendingView.current });
    },
    [api],
  );
  useEffect(() => {
    if (accountId == null) return;
    setDoc(null);
    setRules([]);
    setWhere([]);
    setStatus(null);
    setSelected(-1);
    setLoading(true);
    void load(accountId);
  }, [accountId, load]);

  const account: PickerAccount | null =
    accountId == null ? null : (accounts.find((a) => a.account_id === accountId) ?? { account_id: accountId, email: "", display_name: "", folders: [] });

  const edit = (next: Rule[], sel = selected) => {
    setRules(next);
    setSelected(sel);
    setDirty(true);
  };
  const backToList = () => {
    pendingView.current = null;
    setView({ kind: "list" });
  };

  const saveRules = async (list: Rule[]) => {
    if (!doc || accountId == null) return;
    setSaving(true);
    try {
      const result = await api.rulesSet({ account_id: accountId, rules: { ...doc.rules, rules: list }, base_version: doc.version, on_conflict: "reject" });
      await load(accountId);
      if (live.current && result.rejected) setView({ kind: "vacation", conflicts: result.conflicts });
    } catch (e) {
      if (live.current) setError(errorText(e));
    } finally {
      if (live.current) setSaving(false);
    }
  };
  const push = async (force: boolean, onConflict: string | null) => {
    if (accountId == null) return;
    // A failed push is not reported; the status shows what the server has.
    await api.rulesPush(accountId, force, onConflict).catch(() => undefined);
    await load(accountId);
  };
  // Only an https page is offered: the address comes from the server's answer.
  const settingsUrl = httpsAddress(status?.vacation_settings_url);
  const openSettings = () => {
    if (settingsUrl) void api.openUrl(settingsUrl).catch(() => undefined);
  };
  const disableNow = (ids: string[]) => edit(disableRules(rules, new Set(ids)));

  const loaded = doc != null && account != null;
  const rowState = useRef({ rules, drag, loaded });
  rowState.current = { rules, drag, loaded };
  const editRef = useRef(edit);
  editRef.current = edit;
  const rowHandlers = useMemo<RowHandlers>(
    () => ({
      select: (i) => setSelected(i),
      open: (i) => rowState.current.loaded && setView({ kind: "wizard", rule: rowState.current.rules[i] }),
      keys: (e, i) => {
        if (e.target !== e.currentTarget) return;
        const list = rowState.current.rules;
        if (e.key === "ArrowDown" || e.key === "ArrowUp") {
          e.preventDefault();
          const next = Math.max(0, Math.min(list.length - 1, i + (e.key === "ArrowDown" ? 1 : -1)));
          setSelected(next);
          e.currentTarget.parentElement?.querySelectorAll<HTMLElement>("[data-rule-row]")[next]?.focus();
        } else if (e.key === "Enter") {
          e.preventDefault();
          if (rowState.current.loaded) setView({ kind: "wizard", rule: list[i] });
        }
      },
      enable: (i, on) => {
        const list = rowState.current.rules;
        editRef.current(list.map((x, j) => (j === i ? { ...x, enabled: on } : x)));
      },
      dragStart: (i) => setDrag({ from: i, over: null }),
      dragOver: (i) => setDrag((d) => (d && d.over !== i ? { ...d, over: i } : d)),
      drop: (i) => {
        const { drag: d, rules: list } = rowState.current;
        setDrag(null);
        if (!d || d.from === i) return;
        const moved = list[d.from];
        const next = dropRule(list, d.from, i);
        editRef.current(next, next.indexOf(moved));
      },
      dragEnd: () => setDrag(null),
    }),
    [],
  );

  if (view.kind === "wizard" && account)
    return (
      <RuleWizard
        api={api}
        account={account}
        accounts={accounts}
        rule={view.rule}
        vacation={!!status?.conflicts.some((c) => c.kind === "vacation_autoreply")}
        onCancel={backToList}
        onSave={(rule) => {
          const r = putRule(rules, rule);
          edit(r.rules, r.selected);
          backToList();
        }}
      />
    );
  if (view.kind === "run" && account) return <RunRulesDialog api={api} account={account} rules={rules} where={where} onClose={backToList} />;
  if (view.kind === "audit" && account) return <AuditLogDialog api={api} account={account} onClose={backToList} />;
  if (view.kind === "vacation")
    return (
      <VacationSaveDialog
        conflicts={view.conflicts}
        rules={rules}
        settingsUrl={settingsUrl}
        onOpenSettings={openSettings}
        onNotNow={backToList}
        onDisable={(ids) => {
          backToList();
          void saveRules(disableRules(rules, new Set(ids)));
        }}
        onSaveAnyway={() => {
          backToList();
          void push(false, "warn");
        }}
      />
    );

  const sel = selected >= 0 && selected < rules.length ? rules[selected] : null;
  const selWhere = sel ? where.find((w) => w.rule_id === sel.id) : undefined;
  const whereOf = new Map(where.map((w) => [w.rule_id, w]));



  return (
    <Card
      label="Rules"
      title="Rules"
      width={860}
      height={600}
      onEscape={props.onClose}
      headerRight={
        <select className="rl-select" aria-label="Account" value={accountId ?? ""} onChange={(e) => setAccountId(Number(e.target.value))}>
          {accounts.map((a) => (
            <option key={a.account_id} value={a.account_id}>
              {a.display_name} — {a.email}
            </option>
          ))}
        </select>
      }
      footerLeft={doc ? `Version ${doc.version}` : ""}
      footer={
        <>
          <Btn onClick={props.onClose}>Close</Btn>
          <Btn kind="primary" disabled={!dirty || saving || !doc} onClick={() => void saveRules(rules)}>
            Save
          </Btn>
        </>
      }
    >
      {status ? (
        <div className="rl-banner" data-summary={status.summary} role="status" aria-label="Rules status">
          <span aria-hidden><EmojiText text={statusSymbol(status.summary)} /></span>
          <div className="rl-banner-text">
            <b>{statusBold(status.message)}</b>
            {status.agent.available ? (
              <div>
                Morvane server agent {status.agent.version} · rules version {status.server_version ?? "—"} on the server
              </div>
            ) : null}
          </div>
          {status.last_push_error && !status.last_push_error.includes("refused") ? (
            <Btn onClick={() => void push(true, null)}>Use my rules</Btn>
          ) : null}
        </div>
      ) : null}
      <VacationBanner status={status} rules={rules} dirty={dirty} settingsUrl={settingsUrl} onDisable={disableNow} onOpenSettings={openSettings} />
      <div className="rl-toolbar" role="toolbar" aria-label="Rule commands">
        <Btn kind="primary" disabled={!loaded} onClick={() => setView({ kind: "wizard", rule: null })}>
          + New rule
        </Btn>
        <Btn disabled={!sel} onClick={() => sel && setView({ kind: "wizard", rule: sel })}>
          Edit
        </Btn>
        <Btn
          disabled={!sel}
          onClick={() => {
            const r = copyRule(rules, selected);
            edit(r.rules, r.selected);
          }}
        >
          Copy
        </Btn>
        <Btn disabled={!sel} onClick={() => edit(rules.filter((_, i) => i !== selected), -1)}>
          Delete
        </Btn>
        <Btn label="Move up" title="Move up" disabled={!sel || selected === 0} onClick={() => edit(moveRule(rules, selected, -1), selected - 1)}>
          ▲
        </Btn>
        <Btn label="Move down" title="Move down" disabled={!sel || selected === rules.length - 1} onClick={() => edit(moveRule(rules, selected, 1), selected + 1)}>
          ▼
        </Btn>
        <span className="rl-spacer" />
        <Btn disabled={!loaded} onClick={() => setView({ kind: "run" })}>
          ▶ Run rules now…
        </Btn>
        <Btn disabled={!loaded} onClick={() => setView({ kind: "audit" })}>
          Activity log
        </Btn>
      </div>
      <div className="rl-grid" role="grid" aria-label="Rules in order" aria-rowcount={rules.length + 1}>
        <div className="rl-grid-row rl-grid-head" role="row">
          <span role="columnheader" aria-label="Grip" />
          <span role="columnheader">On</span>
          <span role="columnheader">Rule</span>
          <span role="columnheader">Where it runs</span>
          <span role="columnheader">Order</span>
        </div>
        {rules.length === 0 && !loading ? <div className="rl-empty">{NO_RULES}</div> : null}
        {rules.map((r, i) => (
          <RuleRow
            key={r.id}
            rule={r}
            index={i}
            selected={i === selected}
            focusable={i === selected || (selected < 0 && i === 0)}
            where={dirty ? undefined : (whereOf.get(r.id) ?? null)}
            dragging={drag?.from === i}
            dropMark={drag != null && drag.over === i && drag.from !== i}
            on={rowHandlers}
          />
        ))}
      </div>
      {error ? (
        <p className="rl-error" role="alert">
          {error}
        </p>
      ) : null}
      {dirty ? (
        <p className="rl-muted">Unsaved changes. Where each rule runs is shown again after you save.</p>
      ) : sel && selWhere ? (
        <div className="rl-detail" aria-label="Where the selected rule runs">
          <div className="rl-detail-line">
            <WhereBadge where={selWhere} which="new" /> New mail: {selWhere.reason}
          </div>
          <div className="rl-detail-line">
            <PlacementBadge mode={selWhere.run_now_mode} reason={selWhere.run_now_reason} /> Run now: {selWhere.run_now_reason}
          </div>
          {selWhere.conflict ? (
            <div className="rl-detail-line">
              <PausedBadge conflict={selWhere.conflict} /> Vacation reply is on: this auto-reply won’t run while it is.
              <Btn onClick={() => disableNow([sel.id])}>Disable this rule</Btn>
              {settingsUrl ? <Btn onClick={openSettings}>Open vacation settings…</Btn> : null}
            </div>
          ) : null}
        </div>
      ) : null}
    </Card>
  );
}

interface RowHandlers {
  select(i: number): void;
  open(i: number): void;
  keys(e: KeyboardEvent<HTMLDivElement>, i: number): void;
  enable(i: number, on: boolean): void;
  dragStart(i: number): void;
  dragOver(i: number): void;
  drop(i: number): void;
  dragEnd(): void;
}

/** One rule of the list; `where` undefined while changes are unsaved. */
const RuleRow = memo(function RuleRow(props: {
  rule: Rule;
  index: number;
  selected: boolean;
  focusable: boolean;
  where: RuleWhere | null | undefined;
  dragging: boolean;
  dropMark: boolean;
  on: RowHandlers;
}) {
  const { rule: r, index: i, on } = props;
  const text = useMemo(() => describeRule(r), [r]);
  return (
    <div
      className="rl-grid-row"
      role="row"
      data-rule-row
      data-off={!r.enabled}
      data-dragging={props.dragging}
      data-drop={props.dropMark}
      aria-selected={props.selected}
      tabIndex={props.focusable ? 0 : -1}
      draggable
      onClick={() => on.select(i)}
      onDoubleClick={() => on.open(i)}
      onKeyDown={(e) => on.keys(e, i)}
      onDragStart={(e) => {
        e.dataTransfer.effectAllowed = "move";
        e.dataTransfer.setData("text/plain", r.id);
        on.dragStart(i);
      }}
      onDragOver={(e) => {
        e.preventDefault();
        on.dragOver(i);
      }}
      onDrop={(e) => {
        e.preventDefault();
        on.drop(i);
      }}
      onDragEnd={() => on.dragEnd()}
    >
      <span role="gridcell" className="rl-grip" aria-hidden>
        ⠿
      </span>
      <span role="gridcell">
        <input type="checkbox" aria-label={`Enable ${r.name}`} checked={r.enabled} onChange={(e) => on.enable(i, e.target.checked)} />
      </span>
      <span role="gridcell" className="rl-rule-text" title={text}>
        <div className="rl-rule-name">{r.name}</div>
        <div className="rl-rule-desc">{text}</div>
      </span>
      <span role="gridcell">{props.where === undefined ? <span className="rl-subtle">…</span> : <WhereBadge where={props.where} />}</span>
      <span role="gridcell">{i + 1}</span>
    </div>
  );
});
