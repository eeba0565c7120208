// The transfers panel: every transfer the core reports, with its progress and the actions its
// state allows; progress events update it while it is open.
import { useVirtualizer } from "@tanstack/react-virtual";
import { memo, useCallback, useEffect, useRef, useState } from "react";
import { transferCalls } from "./calls";
import {
  applyProgress,
  barPercent,
  inProgressText,
  progressText,
  stateWord,
  targetLabel,
  transferActions,
  transferDetails,
  transferTitle,
  type TransferAction,
} from "./format";
import type { TransferRecord } from "./model";
import type { PickerAccount, RulesApi } from "./seam";
import "./transfers.css";

const ACTION_LABEL: Record<TransferAction, string> = { cancel: "Cancel", retry: "Retry", undo: "Undo" };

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
        <div className="mv-xf-title">{transferTitle(t, targetLabel(t.target, accounts))}</div>
        <div className="mv-xf-details">{transferDetails(t, now)}</div>
        {t.last_error ? <div className="mv-xf-error">{t.last_error}</div> : null}
      </div>
      <div className="mv-xf-progress">
        <div className="mv-xf-state-line">
          <span className="mv-xf-state">{stateWord(t.state)}</span> <span className="mv-xf-counts">{progressText(t)}</span>
        </div>
        <div className="mv-xf-bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(barPercent(t))}>
          <div className="mv-xf-fill" style={{ width: `${barPercent(t)}%` }} />
        </div>
      </div>
      <div className="mv-xf-buttons">
        {actions.map((a) => (
          <button key={a} type="button" className="mv-xf-btn" onClick={() => onAction(a, t.id)}>
            {ACTION_LABEL[a]}
          </button>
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
  const virtualizer = useVirtualizer({
    count: list.length,
    getScrollElement: () => body.current,
    estimateSize: () => ROW_ESTIMATE,
    getItemKey: (i) => list[i]?.id ?? i,
    overscan: OVERSCAN,
    initialRect: BODY_BEFORE_LAYOUT,
  });

  const reload = useCallback(() => {
    // A failed load leaves the list as it was: against a core without these commands it stays empty.
    transferCalls(api)
      .list()
      .then((l) => {
        if (Array.isArray(l)) setList(l);
      })
      .catch(() => undefined);
  }, [api]);

  useEffect(() => {
    let live = true;
    const off = api.subscribe((e) => {
      if (e.type === "transfer_progress" && e.transfer) setList((l) => applyProgress(l, e.transfer as TransferRecord));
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
    <section className="mv-xf-panel mv-xf-transfers" role="region" aria-label="Transfers">
      <header className="mv-xf-head">
        <h2>Transfers</h2>
        <span className="mv-xf-summary">{inProgressText(list)}</span>
      </header>
      <div className="mv-xf-body" ref={body}>
        {list.length === 0 ? (
          <p className="mv-xf-empty">Moves and copies between accounts and local folders appear here.</p>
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
      <footer className="mv-xf-foot">
        <span className="mv-xf-note">Originals are deleted only after the copy is verified.</span>
        {close ? (
          <button type="button" className="mv-xf-btn" onClick={close}>
            Close
          </button>
        ) : null}
      </footer>
    </section>
  );
}
