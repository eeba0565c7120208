// The message list: its header and the virtualised rows of the current list source.
import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  useSyncExternalStore,
  type KeyboardEvent as ReactKeyboardEvent,
  type MouseEvent as ReactMouseEvent,
  type ReactNode,
} from "react";
import { elementScroll, observeElementOffset, useVirtualizer } from "@tanstack/react-virtual";
import { ArrowDown, ArrowUp, Cloud, Flag, Paperclip } from "lucide-react";
import type { MessageSummary, SortField } from "../backend/types";
import { useStore, shallow } from "../main/store";
import { accountsState, findFolder, listTarget, settingsState, targetTitle, uiPrefs } from "../main/stores";
import { handleListKey, listHooks, mailCommands } from "./commands";
import { justDragged } from "./drag";
import { FaceWarmup } from "./faceWarmup";
import { RowContent, ONE_LINE_COLUMNS, isCommentary } from "./rows";
import { rowHeight, rowTop, scaleFor, scrollToShow, toLogical, VIEWPORT_BEFORE_LAYOUT, wheelPixels, type Scale } from "./scale";
import { SEARCH_LIMIT, searchState } from "./searchState";
import {
  columnClick,
  defaultSort,
  selectionState,
  selectRange,
  selectRow,
  setSort,
  syncSourceWithTarget,
  toggleRow,
} from "./selection";
import { MessageListSource, SearchResults, summaryKey, type ListSource } from "./sources";
import "./mail.css";
import { formatCount } from "../main/numbers";

const OVERSCAN = 6;
const ENSURE_MARGIN = 30;

const SORT_LABELS: { field: SortField; label: string }[] = [
  { field: "date", label: "Date" },
  { field: "from", label: "From" },
  { field: "subject", label: "Subject" },
  { field: "size", label: "Size" },
  { field: "flag", label: "Flag status" },
  { field: "importance", label: "Importance" },
];

const NO_SUBSCRIPTION = () => () => undefined;

function useSourceVersion(source: ListSource | null): number {
  const subscribe = useCallback((l: () => void) => (source ? source.subscribe(l) : NO_SUBSCRIPTION()), [source]);
  const get = () => source?.version ?? 0;
  return useSyncExternalStore(subscribe, get, get);
}

export function SearchSummary() {
  const s = useStore(searchState, (st) => ({ localDone: st.localDone, serverDone: st.serverDone, serverAsked: st.serverAsked, localCut: st.localCut }), shallow);
  const source = useStore(selectionState, (st) => st.source);
  const results = source instanceof SearchResults ? source : null;
  useSourceVersion(results);
  const local = results?.local.length ?? 0;
  const server = results?.server.length ?? 0;
  // The whole line is also the tooltip; on screen it wraps between its parts, never cutting one.
  const whole =
    `${formatCount(local)} on this computer${s.localDone ? "" : "…"}` +
    (s.localCut ? ` (only the first ${formatCount(SEARCH_LIMIT)}: narrow the search to see the rest)` : "") +
    (s.serverAsked ? ` · ${formatCount(server)} on the server${s.serverDone ? "" : " (searching…)"}` : "");
  return (
    <span className="mv-search-summary" data-search-summary title={whole}>
      <span className="mv-search-part">
        <b>{formatCount(local)}</b> on this computer
      </span>
      {s.localDone ? "" : "…"}
      {s.localCut ? <span data-search-cut>{` (only the first ${formatCount(SEARCH_LIMIT)}: narrow the search to see the rest)`}</span> : null}
      {s.serverAsked ? (
        <>
          {" · "}
          <span className="mv-search-part" data-search-server>
            <Cloud size={12} aria-hidden /> <b>{formatCount(server)}</b> on the server
          </span>
          {s.serverDone ? "" : " (searching…)"}
        </>
      ) : null}
    </span>
  );
}

function ListTitle({ source }: { source: ListSource }) {
  useSourceVersion(source);
  const target = useStore(listTarget, (s) => s.target);
  const searching = useStore(searchState, (s) => s.active);
  const unread = useStore(accountsState, () =>
    target?.kind === "folder" ? (findFolder(target.account_id, target.folder_id)?.unread ?? 0) : 0,
  );
  if (searching) return <SearchSummary />;
  return (
    <span className="mv-list-title">
      <b>{targetTitle(target)}</b>
      {source.total >= 0 ? <span className="mv-list-count"> {formatCount(source.total)}</span> : null}
      {unread > 0 ? <span className="mv-list-unread"> · {formatCount(unread)} unread</span> : null}
    </span>
  );
}

function SortControls() {
  const sort = useStore(listTarget, (s) => s.sort);
  return (
    <span className="mv-list-sort">
      <label>
        By{" "}
        <select value={sort.field} onChange={(e) => setSort(defaultSort(e.target.value as SortField))} aria-label="Sort by">
          {SORT_LABELS.map((s) => (
            <option key={s.field} value={s.field}>
              {s.label}
            </option>
          ))}
        </select>
      </label>
      <button
        type="button"
        className="mv-icon-btn"
        title={sort.dir === "asc" ? "Ascending" : "Descending"}
        aria-label={sort.dir === "asc" ? "Ascending" : "Descending"}
        onClick={() => setSort({ field: sort.field, dir: sort.dir === "asc" ? "desc" : "asc" })}
      >
        {sort.dir === "asc" ? <ArrowUp size={14} aria-hidden /> : <ArrowDown size={14} aria-hidden />}
      </button>
    </span>
  );
}

const COLUMNS: { field: SortField | null; label: ReactNode; title?: string; name: string }[] = [
  { field: "importance", label: "!", title: "Importance", name: "Importance" },
  { field: null, label: <Paperclip size={12} aria-hidden />, title: "Attachments", name: "Attachments" },
  { field: "from", label: "From", name: "From" },
  { field: "subject", label: "Subject", name: "Subject" },
  { field: "date", label: "Received", name: "Received" },
  { field: "size", label: "Size", name: "Size" },
  { field: "flag", label: <Flag size={12} aria-hidden />, title: "Flag status", name: "Flag status" },
];

function ColumnHeader() {
  const sort = useStore(listTarget, (s) => s.sort);
  return (
    // A list box has no header row of its own, so the column headers form a one-row table above it.
    <div className="mv-list-columns-table" role="table" aria-label="Message list columns">
      <div className="mv-list-columns" style={{ gridTemplateColumns: ONE_LINE_COLUMNS }} role="row">
        {COLUMNS.map((c) => {
          const current = c.field !== null && c.field === sort.field;
          if (c.field === null)
            return (
              <span key={c.name} className="mv-col" role="columnheader" title={c.title} aria-label={c.name}>
                {c.label}
              </span>
            );
          const field = c.field;
          return (
            <button
              key={c.name}
              type="button"
              role="columnheader"
              className={current ? "mv-col mv-col-current" : "mv-col"}
              title={c.title}
              aria-label={c.name}
              aria-sort={current ? (sort.dir === "asc" ? "ascending" : "descending") : undefined}
              onClick={() => setSort(columnClick(listTarget.get().sort, field))}
            >
              {c.label}
              {current ? sort.dir === "asc" ? <ArrowUp size={10} aria-hidden /> : <ArrowDown size={10} aria-hidden /> : null}
            </button>
          );
        })}
      </div>
    </div>
  );
}

/** Selects the original of a commentary row: the nearest loaded row of its conversation. */
export function findCommentedOn(source: ListSource, index: number, row: MessageSummary): number {
  if (!row.conversation_id) return -1;
  for (let d = 1; d < 200; d++) {
    for (const i of [index + d, index - d]) {
      if (i < 0) continue;
      const r = source.get(i);
      if (r && r.conversation_id === row.conversation_id && r.account_id === row.account_id && !isCommentary(r.keywords)) return i;
    }
  }
  return -1;
}

function emptyText(source: ListSource, searching: boolean, done: boolean): string | null {
  if (source.total !== 0) return null;
  if (searching) return done ? "No results." : "Searching…";
  return "Nothing in this folder.";
}

interface BodyProps {
  source: ListSource;
  rowH: number;
  twoLine: boolean;
}

function ListBody({ source, rowH, twoLine }: BodyProps) {
  useSourceVersion(source);
  const el = useRef<HTMLDivElement | null>(null);
  const total = source.total;
  const count = Math.max(0, total);
  const sel = useStore(selectionState, (s) => ({ selected: s.selected, focusIndex: s.focusIndex }), shallow);
  const search = useStore(searchState, (s) => ({ active: s.active, done: s.localDone && s.serverDone }), shallow);
  const ai = useStore(uiPrefs, (s) => s.ai_priority);
  const target = useStore(listTarget, (s) => s.target);
  const showFolder = source instanceof SearchResults || target?.kind === "unified";
  const [clientH, setClientH] = useState(VIEWPORT_BEFORE_LAYOUT);
  const scale: Scale = useMemo(() => scaleFor(count, rowH, clientH), [count, rowH, clientH]);
  const scaleRef = useRef(scale);
  scaleRef.current = scale;
  const physical = useRef(0);
  // The dates' "today" changes once a minute, so a landing page does not draw every row again.
  const now = Math.floor(Date.now() / 60_000) * 60_000;

  // A new source's first rows are drawn in view only, so that they paint sooner; the rows around
  // them, there for scrolling, follow in the next frame.
  const [drawnAround, setDrawnAround] = useState<ListSource | null>(null);
  const around = drawnAround === source && count > 0;
  useEffect(() => {
    if (drawnAround === source || count === 0) return;
    const frame = requestAnimationFrame(() => setDrawnAround(source));
    return () => cancelAnimationFrame(frame);
  }, [drawnAround, source, count]);

  const virtualizer = useVirtualizer({
    count,
    getScrollElement: () => el.current,
    estimateSize: () => rowH,
    overscan: around ? OVERSCAN : 0,
    initialRect: { width: 0, height: VIEWPORT_BEFORE_LAYOUT },
    observeElementOffset: (instance, cb) =>
      observeElementOffset(instance, (offset, scrolling) => {
        physical.current = offset;
        cb(toLogical(scaleRef.current, offset), scrolling);
      }),
    scrollToFn: (offset, options, instance) => elementScroll(offset / scaleRef.current.factor, options, instance),
  });

  // The client height decides the scale; it is read after every layout change of the list.
  useLayoutEffect(() => {
    const node = el.current;
    if (!node) return;
    const measure = () => setClientH(node.clientHeight || VIEWPORT_BEFORE_LAYOUT);
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(node);
    return () => ro.disconnect();
  }, []);

  // The rows wanted: the visible ones and a margin on each side.
  useEffect(() => {
    const r = virtualizer.range;
    if (r && count > 0) source.ensure(Math.max(0, r.startIndex - ENSURE_MARGIN), r.endIndex + ENSURE_MARGIN);
  });

  // While the offsets are scaled the wheel moves the list by its own distance, not the scaled one.
  useEffect(() => {
    const node = el.current;
    if (!node) return;
    const onWheel = (e: WheelEvent) => {
      const s = scaleRef.current;
      if (s.factor <= 1 || e.ctrlKey) return;
      e.preventDefault();
      node.scrollTop += wheelPixels(e.deltaY, e.deltaMode, rowH, node.clientHeight) / s.factor;
    };
    node.addEventListener("wheel", onWheel, { passive: false });
    return () => node.removeEventListener("wheel", onWheel);
  }, [rowH]);

  // A new focus is scrolled just into view.
  useLayoutEffect(() => {
    const node = el.current;
    if (!node || sel.focusIndex < 0 || sel.focusIndex >= count) return;
    const next = scrollToShow(scaleRef.current, sel.focusIndex, rowH, node.scrollTop, node.clientHeight);
    if (Math.abs(next - node.scrollTop) >= 0.5) node.scrollTop = next;
  }, [sel.focusIndex, rowH]);

  const indexOf = (e: { target: EventTarget | null }): number => {
    const t = (e.target as Element | null)?.closest?.("[data-index]");
    return t ? Number(t.getAttribute("data-index")) : -1;
  };
  const onMouseDown = (e: ReactMouseEvent) => {
    if (e.button !== 0) return;
    const i = indexOf(e);
    if (i < 0) return;
    if (e.shiftKey) {
      e.preventDefault(); // no text selection
      void selectRange(i);
    } else if (e.ctrlKey || e.metaKey) toggleRow(i);
    else {
      const row = source.get(i);
      if (row && !selectionState.get().selected.has(summaryKey(row))) selectRow(i);
    }
    const row = source.get(i);
    const hook = listHooks.get().dragStart;
    if (row && hook) hook(e.nativeEvent, () => carried(row));
  };
  const onClick = (e: ReactMouseEvent) => {
    if (e.shiftKey || e.ctrlKey || e.metaKey || e.altKey) return;
    if (justDragged()) return;
    const i = indexOf(e);
    if (i >= 0 && selectionState.get().selected.size > 1) selectRow(i);
  };
  const onDoubleClick = (e: ReactMouseEvent) => {
    const row = source.get(indexOf(e));
    if (row) mailCommands.get().commands.openInWindow(row);
  };
  const carried = (row: MessageSummary): MessageSummary[] => {
    const { selected, selRows } = selectionState.get();
    return selected.has(summaryKey(row)) ? [...selRows.values()] : [row];
  };
  const onContextMenu = (e: ReactMouseEvent) => {
    const i = indexOf(e);
    const row = source.get(i);
    if (!row) return;
    e.preventDefault();
    if (!selectionState.get().selected.has(summaryKey(row))) selectRow(i);
    listHooks.get().rowMenu?.(e.nativeEvent, carried(row));
  };
  const onCommentary = useCallback(
    (row: MessageSummary, index: number) => {
      const j = findCommentedOn(source, index, row);
      if (j >= 0) selectRow(j);
    },
    [source],
  );

  const onKeyDown = (e: ReactKeyboardEvent) => {
    const fit = Math.floor((el.current?.clientHeight ?? VIEWPORT_BEFORE_LAYOUT) / rowH);
    if (handleListKey(e, fit)) {
      e.preventDefault();
      e.stopPropagation();
    }
  };

  const items = virtualizer.getVirtualItems();
  const logical = virtualizer.scrollOffset ?? 0;
  const phys = scale.factor === 1 ? logical : physical.current;
  const empty = emptyText(source, search.active, search.done);
  const results = source instanceof SearchResults ? source : null;
  const focusRendered = sel.focusIndex >= 0 && items.some((it) => it.index === sel.focusIndex);

  return (
    <div
      ref={el}
      className="mv-msg-scroll"
      role="listbox"
      aria-label="Messages"
      aria-multiselectable="true"
      aria-activedescendant={focusRendered ? `mv-msg-${sel.focusIndex}` : undefined}
      tabIndex={0}
      data-source={source.key}
      data-total={total}
      onKeyDown={onKeyDown}
      onMouseDown={onMouseDown}
      onClick={onClick}
      onDoubleClick={onDoubleClick}
      onContextMenu={onContextMenu}
    >
      <div className="mv-msg-canvas" style={{ height: scale.physical }}>
        {items.map((it) => {
          const row = source.get(it.index);
          const key = row ? summaryKey(row) : null;
          const selected = key !== null && sel.selected.has(key);
          const focused = it.index === sel.focusIndex;
          return (
            <div
              key={it.index}
              id={`mv-msg-${it.index}`}
              role="option"
              aria-selected={selected}
              aria-setsize={count}
              aria-posinset={it.index + 1}
              data-index={it.index}
              className={`mv-msg${selected ? " mv-msg-selected" : ""}${focused ? " mv-msg-focused" : ""}${row && !row.read ? " mv-msg-unread" : ""}`}
              style={{ height: rowH, transform: `translateY(${rowTop(it.start, logical, phys)}px)` }}
            >
              <RowContent
                row={row}
                index={it.index}
                twoLine={twoLine}
                selected={selected}
                focused={focused}
                showFolder={showFolder}
                server={results !== null && key !== null && results.sourceOf(key) === "server"}
                ai={ai}
                now={now}
                onCommentary={onCommentary}
              />
            </div>
          );
        })}
      </div>
      {empty ? <div className="mv-msg-empty">{empty}</div> : null}
    </div>
  );
}

export function MessageList({ twoLine }: { twoLine: boolean }) {
  const source = useStore(selectionState, (s) => s.source);
  const density = useStore(settingsState, (s) => s.settings?.density ?? "compact");
  useEffect(() => {
    syncSourceWithTarget();
    return listTarget.subscribe(syncSourceWithTarget);
  }, []);
  const rowH = rowHeight(density, twoLine);
  return (
    <div className="mv-msglist" data-layout={twoLine ? "two-line" : "one-line"}>
      <div className="mv-list-head">
        {source ? <ListTitle source={source} /> : <span className="mv-list-title" />}
        {twoLine ? <SortControls /> : null}
      </div>
      {twoLine ? null : <ColumnHeader />}
      {source ? <ListBody key={`${source.key}|${rowH}|${source instanceof MessageListSource ? "f" : "s"}`} source={source} rowH={rowH} twoLine={twoLine} /> : null}
      {source instanceof MessageListSource ? <FaceWarmup key={source.key} source={source} /> : null}
    </div>
  );
}
