// The transfers panel: every transfer the core reports, with its progress and the actions its
// state allows; progress events update it while it is open.
import { useVirtualizer } from "@tanstack/react-virtual";
import { memo, useCallback, useEffect, useRef, useState } from "react";
import { transferCalls } from "./calls";
import {
  applyProgress,
  barPercent,
  inProgressText,
  normalizeRecord,
  progressText,
  stateWord,
  targetLabel,
  transferActions,
  transferDetails,
  transferTitle,
  type TransferAction,
} from "./format";
import type { TransferRecord } from "./model";
import type { RulesApi } from "../api";
import { Bar, Btn } from "../Card";
import type { PickerAccount } from "../types";
import "./transfers.css";

const ACTION_LABEL: Record<TransferAction, string> = { cancel: "Cancel", retry: "Retry", undo: "Undo" };
const BAR_TONE: Record<string, "ok" | "warn" | "danger"> = { done: "ok", partial: "warn", failed: "danger" };

// Rows are drawn only around the visible part of the list; their heights are measured once drawn.
const ROW_ESTIMATE = 58;
const OVERSCAN = 6;
const BODY_BEFORE_LAYOUT = { width: 820, height: 420 };

const TransferRow = memo(function TransferRow(props: {
  t: TransferRecord;
  accounts: readonly PickerAccount[];
  now: number;
  onAction: (a: TransferAction, id: number) => void;
  index: number;
  count: number;
  top: number;
  measure: (el: HTMLElement | null) => void;
}) {
  const { t, accounts, now, onAction } = props;
  const actions = transferActions(t);
  const title = transferTitle(t, targetLabel(t.target, accounts));
  return (
    <li
      ref={props.measure}
      className="mv-xf-row"
      data-index={props.index}
      aria-posinset={props.index + 1}
      aria-setsize={props.count}
      data-transfer={t.id}
      data-state={t.state}
      style={{ transform: `translateY(${props.top}px)` }}
    >
      <div className="mv-xf-texts">
        <div className="mv-xf-title">{title}</div>
        <div className="mv-xf-details">{transferDetails(t, now)}</div>
        {t.last_error ? <div className="rl-error mv-xf-error">{t.last_error}</div> : null}
      </div>
      <div className="mv-xf-progress">
        <div className="mv-xf-state-line">
          <span className="mv-xf-state">{stateWord(t.state)}</span> <span className="mv-xf-counts">{progressText(t)}</span>
        </div>
        <Bar percent={barPercent(t)} label={title} tone={BAR_TONE[t.state] ?? "accent"} />
      </div>
      <div className="mv-xf-buttons">
        {actions.map((a) => (
          <Btn key={a} onClick={() => onAction(a, t.id)}>
            {ACTION_LABEL[a]}
          </Btn>
        ))}
      </div>
    </li>
  );
});

export function TransfersPanel(props: { api: RulesApi; close?: () => void; now?: () => number }) {
  const { api, close } = props;
  const [list, setList] = useState<TransferRecord[]>([]);
  const [accounts, setAccounts] = useState<PickerAccount[]>([]);
  const [now, setNow] = useState(() => (props.now ?? Date.now)());
  const body = useRef<HTMLDivElement>(null);
  const box = useRef<HTMLElement>(null);
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    box.current?.focus();
    return () => before?.focus?.();
  }, []);
  const virtualizer = useVirtualizer({
    count: list.length,
    getScrollElement: () => body.current,
    estimateSize: () => ROW_ESTIMATE,
    getItemKey: (i) => list[i]?.id ?? i,
    overscan: OVERSCAN,
    initialRect: BODY_BEFORE_LAYOUT,
  });

  // Events that arrive while a load is on its way are newer than its answer: they are applied
  // to the answer again, so a slow load never takes a transfer back to an older state.
  const loads = useRef(new Set<TransferRecord[]>());
  const reload = useCallback(() => {
    const since: TransferRecord[] = [];
    loads.current.add(since);
    // A failed load leaves the list as it was: against a core without these commands it stays empty.
    transferCalls(api)
      .list()
      .then((l) => {
        if (Array.isArray(l)) setList(since.reduce(applyProgress, l.map(normalizeRecord)));
      })
      .catch(() => undefined)
      .finally(() => loads.current.delete(since));
  }, [api]);

  useEffect(() => {
    let live = true;
    const off = api.subscribe((e) => {
      if (e.type !== "transfer_progress" || !e.transfer) return;
      const t = normalizeRecord(e.transfer as TransferRecord);
      for (const since of loads.current) since.push(t);
      setList((l) => applyProgress(l, t));
    });
    reload();
    transferCalls(api)
      .accounts()
      .then((a) => {
        if (live && Array.isArray(a)) setAccounts(a);
      })
      .catch(() => undefined);
    return () => {
      live = false;
      off();
    };
  }, [api, reload]);

  useEffect(() => {
    const clock = props.now ?? Date.now;
    const timer = setInterval(() => setNow(clock()), 30_000);
    return () => clearInterval(timer);
  }, [props.now]);

  const onAction = useCallback(
    (a: TransferAction, id: number) => {
      const c = transferCalls(api);
      const run = a === "cancel" ? c.cancel : a === "retry" ? c.retry : c.undo;
      // A failed action is not shown; the list stays as it was.
      run(id).then(reload, () => undefined);
    },
    [api, reload],
  );

  return (
    <section
      ref={box}
      className="rl-card mv-xf-transfers"
      role="region"
      aria-label="Transfers"
      tabIndex={-1}
      onKeyDown={(e) => {
        if (e.key === "Escape" && close) {
          e.stopPropagation();
          close();
        }
      }}
    >
      <header className="rl-card-head">
        <h2>Transfers</h2>
        <span className="rl-muted mv-xf-summary">{inProgressText(list)}</span>
      </header>
      <div className="rl-card-body" ref={body}>
        {list.length === 0 ? (
          <p className="rl-empty">Moves and copies between accounts and local folders appear here.</p>
        ) : (
          <ul className="mv-xf-list" aria-label="Transfers in order" style={{ height: virtualizer.getTotalSize() }}>
            {virtualizer.getVirtualItems().map((v) => (
              <TransferRow
                key={v.key}
                t={list[v.index]}
                accounts={accounts}
                now={now}
                onAction={onAction}
                index={v.index}
                count={list.length}
                top={v.start}
                measure={virtualizer.measureElement}
              />
            ))}
          </ul>
        )}
      </div>
      <footer className="rl-card-foot">
        <div className="rl-card-foot-left">Originals are deleted only after the copy is verified.</div>
        <span className="rl-spacer" />
        {close ? <Btn onClick={close}>Close</Btn> : null}
      </footer>
    </section>
  );
}
