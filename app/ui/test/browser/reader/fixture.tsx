// The reading pane on the demo backend, driven by a minimal keyboard list, with a log of the
// backend calls; and the display and emoji functions for the hostile tables.
import { useState } from "react";
import { createRoot } from "react-dom/client";
import { setBackend } from "../../../src/backend/holder";
import type { MessageContent, MessageSummary } from "../../../src/backend/types";
import { createMockBackend } from "../../../src/demo/mockBackend";
import { emojiCopyHandler, emojifyHtml, emojifyText, emojifyTree, hasEmojiChar, serializeEmojified, splitGraphemes, unemojifyHtml } from "../../../src/emoji/emoji";
import { ContextMenu, ToastView } from "../../../src/main/components";
import { settingsState } from "../../../src/main/stores";
import { buildDisplayDocument, displayDocumentOfCore, displayDocumentOfTree } from "../../../src/reader/displayDocument";
import { clearReader, openInReader, readerState } from "../../../src/reader/reader";
import { ReaderView } from "../../../src/reader/ReaderView";
import { readerSlots } from "../../../src/reader/slots";
import { RowContent } from "../../../src/mail/rows";
import "../../../src/main/main.css";

const params = new URLSearchParams(location.search);
const mock = createMockBackend({ latency: Number(params.get("latency") ?? 4) });
const log: { op: string; id?: number; ids?: number[]; confirmed?: boolean }[] = [];
const backend = new Proxy(mock, {
  get(t, p) {
    const v = Reflect.get(t, p, t);
    if (typeof v !== "function") return v;
    return (...args: unknown[]) => {
      if (p === "message_get") log.push({ op: "get", id: args[2] as number });
      else if (p === "request_cancel") log.push({ op: "cancel", id: args[0] as number });
      else if (p === "messages_set_flags") log.push({ op: "flags", ids: (args[0] as { ids: number[] }).ids });
      else if (p === "attachment_open") log.push({ op: "open", confirmed: !!args[3] });
      return (v as (...a: unknown[]) => unknown).apply(t, args);
    };
  },
});
setBackend(backend);

async function start() {
  const settings = await mock.settings_get();
  settingsState.set({ settings: { ...settings, reading_pane: params.get("pane") ?? "right" } });
  const rows = (await mock.messages_page({ account_id: 1, folder_id: 1, sort: { field: "date", dir: "desc" }, offset: 0, limit: 400 })).items;

  async function find(pred: (m: MessageContent) => boolean): Promise<number> {
    for (let i = 0; i < rows.length; i++) if (pred(await mock.message_get(rows[i].account_id, rows[i].id))) return i;
    return -1;
  }

  function List() {
    const [at, setAt] = useState(-1);
    const go = (i: number) => {
      const n = Math.max(0, Math.min(rows.length - 1, i));
      setAt(n);
      openInReader(rows[n]);
    };
    return (
      <div
        className="fx-list"
        tabIndex={0}
        role="listbox"
        aria-label="Rows"
        data-at={at}
        onKeyDown={(e) => {
          if (e.key === "ArrowDown") go(at + 1);
          else if (e.key === "ArrowUp") go(at - 1);
        }}
      >
        row {at}
      </div>
    );
  }

  let setRows: (row: MessageSummary) => void = () => undefined;
  function Rows() {
    const [row, setRow] = useState<MessageSummary | null>(null);
    setRows = setRow;
    if (!row) return null;
    const props = { row, index: 0, selected: false, focused: false, showFolder: false, server: false, ai: false, now: row.date, onCommentary: () => undefined };
    return (
      <div className="fx-rows" style={{ width: 420 }}>
        <div className="mv-msg-row" data-layout="two">
          <RowContent {...props} twoLine />
        </div>
        <div className="mv-msg-row" data-layout="one">
          <RowContent {...props} twoLine={false} />
        </div>
      </div>
    );
  }

  // The mailto: links the pane hands to compose.
  const mailtos: string[] = [];
  readerSlots.set({ composeMailto: (url: string) => mailtos.push(url) });

  (window as unknown as Record<string, unknown>).__fx = {
    log,
    mailtos,
    rows: rows as MessageSummary[],
    find,
    findUnread: (from: number) => rows.findIndex((r, i) => i >= from && !r.read),
    open: (i: number, immediate = true) => openInReader(rows[i], { immediate }),
    /** Key presses on the list, `gap` ms apart. */
    press: (n: number, gap: number) =>
      new Promise<void>((done) => {
        const list = document.querySelector<HTMLElement>(".fx-list")!;
        let k = 0;
        const next = () => {
          list.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowDown", bubbles: true }));
          if (++k < n) setTimeout(next, gap);
          else done();
        };
        next();
      }),
    show: (msg: MessageContent) => {
      clearReader();
      readerState.set({ key: msg.summary.key, msg, loading: false, error: null });
    },
    state: () => readerState.get(),
    /** Shows `row` as the message list draws it, in both layouts, in the rows area. */
    showRow: (row: MessageSummary) => setRows(row),
    buildDisplayDocument,
    displayDocumentOfCore,
    displayDocumentOfTree,
    emojifyHtml,
    emojifyTree,
    hasEmojiChar,
    serializeEmojified,
    unemojifyHtml,
    emojifyText,
    splitGraphemes,
    emojiCopyHandler,
  };

  createRoot(document.getElementById("root")!).render(
    <div style={{ display: "flex", height: "100vh" }}>
      <List />
      <Rows />
      <section className="mv-reading-pane" style={{ flex: 1 }}>
        <ReaderView />
      </section>
      <ContextMenu />
      <ToastView />
    </div>,
  );
}
void start();
