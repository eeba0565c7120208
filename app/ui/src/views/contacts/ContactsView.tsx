// The People page: the paged, searchable list of the visible address books with its letter bar,
// the card of the focused contact, the editor, deletion, export, sending as vCard and import.
import { memo, useCallback, useEffect, useMemo, useRef, useState, type MouseEvent as ReactMouseEvent, type RefObject } from "react";
import { openCompose, setComposeFallback, type ComposeBridgeRequest } from "../../compose/composeBridge";
import { Button, Dialog, Icon, IconButton, MenuButton, ToastProvider, cx, inputClass, useToast } from "../../kit/kit";
import { contactDelete, contactsPage, exportContacts, onFolderChanged, toAppError, type PimDraftRecord } from "../../pim/api/pim";
import { ImportDialog, SourcesSidebar, DraftBanner } from "../../pim/support/PimSupport";
import { discardNewest, useDrafts } from "../../pim/support/drafts";
import { pickFiles, saveExport, useDropTarget } from "../../pim/support/files";
import { usePrefs } from "../../pim/support/prefs";
import { useStore } from "../../main/store";
import { accountIds, accountsState } from "../../main/stores";
import { defaultSource, useSources, type Source } from "../../pim/support/sources";
import { systemZone } from "../../pim/tz";
import type { PimContact } from "../../pim/types";
import { Avatar } from "./Avatar";
import { ContactEditor } from "./ContactEditor";
import { ContactsPrintDialog } from "./ContactsPrint";
import { clearPimPrint } from "../../print/print";
import {
  ContactPages,
  LETTERS,
  LETTER_BAR_MIN,
  OVERSCAN,
  ROW_HEIGHT,
  addressLabel,
  contactLetter,
  deleteInTurn,
  fileNameOf,
  formatBirthday,
  formatLongDate,
  phoneLabel,
  plural,
  telHref,
  websiteHref,
} from "./model";
import "./contacts.css";

const SEARCH_PAUSE_MS = 150;

export default function ContactsView() {
  return (
    <ToastProvider>
      <ContactsPage />
    </ToastProvider>
  );
}

interface EditorState {
  contact: PimContact | null;
  draft: PimDraftRecord | null;
}

function ContactsPage() {
  const toast = useToast();
  const sources = useSources("contacts", useStore(accountsState, accountIds));
  const [prefs] = usePrefs();
  const visibleKeys = useMemo(() => sources.visible.map((s) => s.key), [sources.visible]);
  const [field, setField] = useState("");
  const [search, setSearch] = useState("");
  const [, setTick] = useState(0);
  const bump = useCallback(() => setTick((t) => t + 1), []);
  const identity = `${visibleKeys.join(",")}\u0000${search}`;
  const pages = useMemo(
    () =>
      new ContactPages(
        (offset, limit) => contactsPage({ folder_keys: visibleKeys, query: search || null, offset, limit }),
        bump,
      ),
    // a new cache per identity
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [identity, bump],
  );
  const [focused, setFocused] = useState<PimContact | null>(null);
  const [selection, setSelection] = useState<Map<string, PimContact>>(new Map());
  const anchor = useRef<number | null>(null);
  const cursor = useRef<number | null>(null);
  const [editor, setEditor] = useState<EditorState | null>(null);
  const [deleting, setDeleting] = useState<PimContact[] | null>(null);
  const [importPaths, setImportPaths] = useState<string[] | null>(null);
  const [fallback, setFallback] = useState<ComposeBridgeRequest | null>(null);
  const [printing, setPrinting] = useState(false);
  const [draftsReload, setDraftsReload] = useState(0);
  const drafts = useDrafts("contact", draftsReload);
  const listRef = useRef<HTMLDivElement>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  const mainRef = useRef<HTMLDivElement>(null);
  const zone = systemZone();

  // The search text is taken over 150 ms after the last keystroke.
  useEffect(() => {
    const t = setTimeout(() => setSearch(field.trim()), SEARCH_PAUSE_MS);
    return () => clearTimeout(t);
  }, [field]);

  // A new identity: an empty cache from page 0, and no selection.
  useEffect(() => {
    pages.reload();
    setSelection(new Map());
    anchor.current = null;
    cursor.current = null;
  }, [pages]);

  useEffect(
    () =>
      onFolderChanged((key) => {
        if (visibleKeys.includes(key)) pages.reload();
      }),
    [pages, visibleKeys],
  );

  // The compose window's stand-in while the page is shown.
  // A print still being prepared or shown goes with the page.
  useEffect(() => {
    setComposeFallback((request) => setFallback(request));
    return () => {
      setComposeFallback(null);
      clearPimPrint();
    };
  }, []);

  const total = pages.total;

  const selected: PimContact[] = selection.size ? [...selection.values()] : focused ? [focused] : [];
  const sourceOf = (c: PimContact): Source | undefined => sources.byId(c.folder_key);
  const modal = !!(editor || deleting || importPaths || fallback || printing);

  const scrollToRow = (row: number) => {
    const el = listRef.current;
    if (!el) return;
    const top = row * ROW_HEIGHT;
    if (top < el.scrollTop) el.scrollTop = top;
    else if (top + ROW_HEIGHT > el.scrollTop + el.clientHeight) el.scrollTop = top + ROW_HEIGHT - el.clientHeight;
  };

  const clickRow = (row: number, c: PimContact, e: ReactMouseEvent) => {
    setFocused(c);
    if (e.ctrlKey || e.metaKey) {
      setSelection((s) => {
        const next = new Map(s);
        if (next.has(c.id)) next.delete(c.id);
        else next.set(c.id, c);
        return next;
      });
    } else if (e.shiftKey && anchor.current !== null) {
      const next = new Map<string, PimContact>();
      const [a, b] = anchor.current < row ? [anchor.current, row] : [row, anchor.current];
      for (let r = a; r <= b; r++) {
        const x = pages.get(r);
        if (x) next.set(x.id, x);
      }
      setSelection(next);
    } else {
      setSelection(new Map([[c.id, c]]));
      anchor.current = row;
      cursor.current = row;
    }
  };

  // Arrow keys move the anchor (rows not loaded are skipped without effect); with Shift they
  // extend the selection from the anchor to the moved-to row.
  const moveTo = (row: number, extend: boolean) => {
    if (!total || row < 0 || row >= total) return;
    scrollToRow(row);
    const c = pages.get(row);
    if (!c) return;
    setFocused(c);
    if (extend && anchor.current !== null) {
      cursor.current = row;
      const next = new Map<string, PimContact>();
      const [a, b] = anchor.current < row ? [anchor.current, row] : [row, anchor.current];
      for (let r = a; r <= b; r++) {
        const x = pages.get(r);
        if (x) next.set(x.id, x);
      }
      setSelection(next);
      return;
    }
    anchor.current = row;
    cursor.current = row;
    setSelection(new Map([[c.id, c]]));
  };
  const moveBy = (delta: 1 | -1, extend: boolean) => {
    const from = extend ? (cursor.current ?? anchor.current) : anchor.current;
    moveTo(from === null ? (delta === 1 ? 0 : -1) : from + delta, extend);
  };

  const jump = async (letter: string) => {
    const row = await pages.findLetter(letter);
    if (listRef.current) listRef.current.scrollTop = row * ROW_HEIGHT;
  };

  const write = (address: string) => {
    openCompose({ account_id: null, to: [address] }).catch((e) => toast({ text: toAppError(e).message, kind: "error" }));
  };

  const sendAsVcard = async (list: PimContact[]) => {
    try {
      const paths = await exportContacts(list.map((c) => c.id));
      await openCompose({
        account_id: null,
        subject: list.length === 1 ? list[0].display_name : `${list.length} contacts`,
        attachments: paths.map((path, i) => ({ path, name: fileNameOf(list[i] ?? list[0]), mime: "text/vcard" })),
      });
    } catch (e) {
      toast({ text: toAppError(e).message, kind: "error" });
    }
  };

  const exportList = async (list: PimContact[]) => {
    try {
      const name = list.length === 1 ? fileNameOf(list[0]) : "contacts.vcf";
      const done = await saveExport("vcf", name, (dest) => exportContacts(list.map((c) => c.id), dest));
      if (done) toast({ text: `Exported ${plural(list.length, "contact")}` });
    } catch (e) {
      toast({ text: toAppError(e).message, kind: "error" });
    }
  };

  const runDelete = async (list: PimContact[]) => {
    setDeleting(null);
    const { deleted, error } = await deleteInTurn(
      list.map((c) => c.id),
      contactDelete,
    );
    if (error) {
      toast({ text: toAppError(error).message, kind: "error" });
      return;
    }
    setFocused(null);
    setSelection(new Map());
    pages.reload();
    toast({ text: `Deleted ${plural(deleted, "contact")}` });
  };

  const importFiles = async () => {
    const paths = await pickFiles("vcf");
    if (paths.length) setImportPaths(paths);
  };

  const dragging = useDropTarget(mainRef, (paths) => setImportPaths(paths), !modal, (text) => toast({ text, kind: "error" }));

  // Window-wide keys, not while a dialog or the editor is open.
  const keys = useRef<(e: KeyboardEvent) => void>(() => undefined);
  keys.current = (e: KeyboardEvent) => {
    if (modal || document.querySelector(".pk-dialog")) return;
    const mod = e.ctrlKey || e.metaKey;
    const target = e.target as HTMLElement | null;
    const typing = !!target && (target.tagName === "INPUT" || target.tagName === "TEXTAREA" || target.isContentEditable);
    if (mod && e.key.toLowerCase() === "p") {
      e.preventDefault();
      setPrinting(true);
    } else if (mod && e.key.toLowerCase() === "n") {
      e.preventDefault();
      setEditor({ contact: null, draft: null });
    } else if (mod && e.key.toLowerCase() === "f") {
      e.preventDefault();
      searchRef.current?.focus();
    } else if (e.key === "Delete" && !typing && selected.length) {
      e.preventDefault();
      setDeleting(selected);
    }
  };
  useEffect(() => {
    const h = (e: KeyboardEvent) => keys.current(e);
    window.addEventListener("keydown", h);
    return () => window.removeEventListener("keydown", h);
  }, []);

  const onListKey = (e: React.KeyboardEvent) => {
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      moveBy(e.key === "ArrowDown" ? 1 : -1, e.shiftKey);
    } else if (e.key === "Home" || e.key === "End") {
      e.preventDefault();
      if (total) moveTo(e.key === "Home" ? 0 : total - 1, e.shiftKey);
    } else if (e.key === "Enter" && focused) {
      e.preventDefault();
      setEditor({ contact: focused, draft: null });
    }
  };

  const rowEvents = useRef({ click: clickRow, open: (c: PimContact) => setEditor({ contact: c, draft: null }) });
  rowEvents.current = { click: clickRow, open: (c: PimContact) => setEditor({ contact: c, draft: null }) };
  const showLetters = !search && (total ?? 0) > LETTER_BAR_MIN;
  const defaultFolder = defaultSource(sources.sources, prefs.lastContactFolder)?.key ?? null;

  return (
    <div className="ct-page">
      <aside className="ct-sidebar">
        <div className="ct-new">
          <Button kind="primary" icon="plus" onClick={() => setEditor({ contact: null, draft: null })}>
            New contact
          </Button>
          <MenuButton
            label="More"
            icon="more"
            items={[
              { label: "Import from file (.vcf)…", onSelect: () => void importFiles() },
              { label: "Export selected (.vcf)…", onSelect: () => void exportList(selected), disabled: !selected.length },
              { label: "Print…", onSelect: () => setPrinting(true) },
            ]}
          />
        </div>
        <SourcesSidebar groups={sources.groups} kind="contacts" />
      </aside>

      <section className="ct-list-col">
        <div className="ct-search">
          <input
            ref={searchRef}
            className={inputClass}
            type="search"
            placeholder="Search people"
            aria-label="Search people"
            value={field}
            onChange={(e) => setField(e.target.value)}
          />
          {field ? <IconButton icon="x" label="Clear search" onClick={() => setField("")} /> : null}
        </div>
        <div className="ct-count" role="status">
          {total === null ? "Loading…" : `${plural(total, "contact")}${selection.size > 1 ? ` · ${selection.size} selected` : ""}`}
          {selection.size > 1 ? (
            <span className="ct-count-actions">
              <IconButton icon="send" label="Send as vCard" onClick={() => void sendAsVcard(selected)} />
              <IconButton icon="export" label="Export" onClick={() => void exportList(selected)} />
              <IconButton icon="trash" label="Delete" onClick={() => setDeleting(selected)} />
            </span>
          ) : null}
        </div>
        <div className="ct-list-wrap">
          <ContactList
            pages={pages}
            total={total}
            version={pages.version}
            selection={selection}
            focused={focused}
            emptyText={search ? "No one matches that search." : "No contacts here yet."}
            showLetters={showLetters}
            listRef={listRef}
            rowEvents={rowEvents}
            onListKey={onListKey}
            onJump={(l) => void jump(l)}
          />
        </div>
      </section>

      <div ref={mainRef} className={cx("ct-main", dragging && "ct-dropping")}>
        {!editor ? (
          <DraftBanner
            kind="contact"
            drafts={drafts}
            zone={zone}
            onOpen={(draft) => setEditor({ contact: (draft.data as { contact?: PimContact | null })?.contact ?? null, draft })}
            onDiscard={() => void discardNewest(drafts).then(() => setDraftsReload((n) => n + 1))}
          />
        ) : null}
        {focused ? (
          <ContactCard
            contact={focused}
            source={sourceOf(focused)}
            onWrite={write}
            onEdit={() => setEditor({ contact: focused, draft: null })}
            onSendVcard={() => void sendAsVcard(selected.length ? selected : [focused])}
            onExport={() => void exportList([focused])}
            onDelete={() => setDeleting(selected.length ? selected : [focused])}
            onPrint={() => setPrinting(true)}
          />
        ) : (
          <div className="ct-none">
            <p>Select a contact to see the details.</p>
            <p>Drop .vcf files here to import them.</p>
          </div>
        )}
        {dragging ? (
          <div className="ct-drop-card" aria-hidden="true">
            Drop .vcf files to import contacts
          </div>
        ) : null}
      </div>

      {editor ? (
        <ContactEditor
          contact={editor.contact}
          draft={editor.draft}
          sources={sources.sources}
          defaultFolder={defaultFolder}
          onClose={(saved, text) => {
            setEditor(null);
            setDraftsReload((n) => n + 1);
            if (saved === "deleted") {
              setFocused(null);
              setSelection(new Map());
              pages.reload();
            } else if (saved) {
              setFocused(saved);
              setSelection(new Map());
              pages.reload();
            }
            if (text) toast({ text });
          }}
        />
      ) : null}

      {deleting ? (
        <Dialog
          title={deleting.length === 1 ? "Delete contact?" : `Delete ${deleting.length} contacts?`}
          width={420}
          onClose={() => setDeleting(null)}
          footer={
            <>
              <Button onClick={() => setDeleting(null)}>Cancel</Button>
              <Button kind="danger" autoFocus onClick={() => void runDelete(deleting)}>
                Delete
              </Button>
            </>
          }
        >
          <p>
            {deleting.length === 1
              ? `${deleting[0].display_name} will be deleted from ${sourceOf(deleting[0])?.account.email ?? "the server"}.`
              : "They will be deleted from their address books on the server."}
          </p>
        </Dialog>
      ) : null}

      {importPaths ? (
        <ImportDialog
          paths={importPaths}
          sources={sources.sources}
          defaultFolder={defaultFolder}
          onClose={() => setImportPaths(null)}
          onDone={(outcome, folderKey) => {
            setImportPaths(null);
            pages.reload();
            const book = sources.byId(folderKey)?.folder.name ?? "contacts";
            toast({ text: `Imported ${outcome.written}${outcome.skipped ? `, skipped ${outcome.skipped}` : ""} into ${book}` });
          }}
        />
      ) : null}

      {printing ? (
        <ContactsPrintDialog selected={selected} folderKeys={visibleKeys} search={search} total={total ?? 0} onClose={() => setPrinting(false)} />
      ) : null}

      {fallback ? (
        <Dialog title="Send as attachment" width={480} onClose={() => setFallback(null)} footer={<Button kind="primary" onClick={() => setFallback(null)}>OK</Button>}>
          <p>
            The mail compose window isn't connected in this build yet.
            {fallback.attachments?.length ? " The file is ready to attach:" : ` Recipient: ${(fallback.to ?? []).join(", ")}`}
          </p>
          {(fallback.attachments ?? []).map((a) => (
            <p key={a.path}>
              <strong>{a.name}</strong> {a.path}
            </p>
          ))}
        </Dialog>
      ) : null}
    </div>
  );
}

type RowEvents = { current: { click: (row: number, c: PimContact, e: ReactMouseEvent) => void; open: (c: PimContact) => void } };

/**
 * The virtual list and the letter bar. Scrolling changes only this component's state, so a
 * scroll renders the list (and its rows that come into view), not the rest of the page.
 */
function ContactList(props: {
  pages: ContactPages;
  total: number | null;
  version: number;
  selection: Map<string, PimContact>;
  focused: PimContact | null;
  emptyText: string;
  showLetters: boolean;
  listRef: RefObject<HTMLDivElement | null>;
  rowEvents: RowEvents;
  onListKey: (e: React.KeyboardEvent) => void;
  onJump: (letter: string) => void;
}) {
  const { pages, total, version, selection, focused, listRef } = props;
  const [scroll, setScroll] = useState({ top: 0, height: 600 });
  const first = Math.max(0, Math.floor(scroll.top / ROW_HEIGHT) - OVERSCAN);
  const last = total === null ? first : Math.min(total - 1, Math.ceil((scroll.top + scroll.height) / ROW_HEIGHT) + OVERSCAN);
  useEffect(() => {
    if (total) pages.ensure(first, last);
  }, [pages, first, last, total, version]);

  useEffect(() => {
    const el = listRef.current;
    if (!el) return;
    const measure = () => setScroll({ top: el.scrollTop, height: el.clientHeight });
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, [listRef]);

  // Rows are memoised: a scroll re-renders only the rows that come into view.
  const rows = [];
  if (total) {
    for (let r = first; r <= last; r++) {
      const c = pages.get(r);
      const prev = r > 0 ? pages.get(r - 1) : undefined;
      const showLetter = !!c && (!prev || contactLetter(prev) !== contactLetter(c));
      rows.push(
        <ContactRow
          key={c ? c.id : `row-${r}`}
          row={r}
          contact={c}
          selected={!!c && selection.has(c.id)}
          focused={!!c && focused?.id === c.id}
          showLetter={showLetter}
          events={props.rowEvents}
        />,
      );
    }
  }
  const topRow = Math.max(first, Math.round(scroll.top / ROW_HEIGHT));
  const topContact = total ? pages.get(topRow) : undefined;
  const topLetter = topContact ? contactLetter(topContact) : null;

  return (
    <>
      <div
        ref={listRef}
        className="ct-list"
        role="listbox"
        aria-label="Contacts"
        aria-multiselectable="true"
        tabIndex={0}
        onKeyDown={props.onListKey}
        onScroll={(e) => setScroll({ top: e.currentTarget.scrollTop, height: e.currentTarget.clientHeight })}
      >
        {total === 0 ? (
          <p className="ct-empty">{props.emptyText}</p>
        ) : (
          <div className="ct-list-inner" style={{ height: (total ?? 0) * ROW_HEIGHT }}>
            {rows}
          </div>
        )}
      </div>
      {props.showLetters ? (
        <div className="ct-letters" role="toolbar" aria-label="Jump to letter" aria-orientation="vertical" onKeyDown={letterKeys}>
          {LETTERS.map((l) => (
            <button
              key={l}
              type="button"
              className={cx("ct-letter", l === topLetter && "ct-letter-current")}
              aria-label={`Jump to ${l}`}
              onClick={() => props.onJump(l)}
            >
              {l}
            </button>
          ))}
        </div>
      ) : null}
    </>
  );
}

const ContactRow = memo(function ContactRow(props: {
  row: number;
  contact: PimContact | undefined;
  selected: boolean;
  focused: boolean;
  showLetter: boolean;
  events: RowEvents;
}) {
  const c = props.contact;
  return (
    <div
      role="option"
      aria-selected={props.selected}
      className={cx("ct-row", props.selected && "ct-row-selected", props.focused && "ct-row-focused")}
      style={{ top: props.row * ROW_HEIGHT }}
      data-row={props.row}
      onClick={(e) => c && props.events.current.click(props.row, c, e)}
      onDoubleClick={() => c && props.events.current.open(c)}
    >
      {c ? (
        <>
          <Avatar contact={c} size={32} />
          <span className="ct-row-text">
            <span className="ct-row-name">{c.file_as || c.display_name}</span>
            <span className="ct-row-sub">{c.emails[0] || c.company}</span>
          </span>
          {props.showLetter ? <span className="ct-row-letter">{contactLetter(c)}</span> : null}
        </>
      ) : (
        <span className="ct-placeholder" aria-hidden="true">
          <span className="ct-placeholder-circle" />
          <span className="ct-placeholder-bar" />
        </span>
      )}
    </div>
  );
});

/** Arrow keys move between the letter buttons. */
function letterKeys(e: React.KeyboardEvent<HTMLDivElement>) {
  if (!["ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Home", "End"].includes(e.key)) return;
  const buttons = [...e.currentTarget.querySelectorAll<HTMLButtonElement>("button")];
  const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
  let next = at;
  if (e.key === "Home") next = 0;
  else if (e.key === "End") next = buttons.length - 1;
  else next = at + (e.key === "ArrowUp" || e.key === "ArrowLeft" ? -1 : 1);
  if (next < 0 || next >= buttons.length) return;
  e.preventDefault();
  buttons[next].focus();
}

function ContactCard(props: {
  contact: PimContact;
  source: Source | undefined;
  onWrite: (address: string) => void;
  onEdit: () => void;
  onSendVcard: () => void;
  onExport: () => void;
  onDelete: () => void;
  onPrint: () => void;
}) {
  const c = props.contact;
  const name = c.display_name || c.emails[0] || "(No name)";
  const work = [c.job_title, c.department, c.company].filter(Boolean).join(" · ");
  const hasDetails = c.emails.length || c.phones.length || c.addresses.length || c.website;
  return (
    <article className="ct-card" aria-label={`Contact ${c.display_name}`}>
      <header className="ct-card-head">
        <Avatar contact={c} size={88} />
        <div>
          <h2>{name}</h2>
          {work ? <p className="ct-card-work">{work}</p> : null}
          {props.source ? (
            <p className="ct-card-book">
              <span className="ct-dot" style={{ background: props.source.color }} />
              {props.source.folder.name} · {props.source.account.email}
            </p>
          ) : null}
        </div>
      </header>
      <div className="ct-card-buttons">
        {c.emails.length ? (
          <Button icon="mail" onClick={() => props.onWrite(c.emails[0])}>
            Email
          </Button>
        ) : null}
        <Button icon="edit" onClick={props.onEdit}>
          Edit
        </Button>
        <MenuButton
          label="More"
          icon="more"
          items={[
            { label: "Send as vCard", onSelect: props.onSendVcard },
            { label: "Export to file…", onSelect: props.onExport },
            { label: "Print…", onSelect: props.onPrint },
            { label: "Delete", onSelect: props.onDelete, danger: true },
          ]}
        />
      </div>
      <section className="ct-section">
        <h3>Contact information</h3>
        {hasDetails ? (
          <dl>
            {c.emails.map((e) => (
              <div key={`e:${e}`} className="ct-detail">
                <dt>Email</dt>
                <dd>
                  <button type="button" className="ct-link" onClick={() => props.onWrite(e)}>
                    {e}
                  </button>
                </dd>
              </div>
            ))}
            {c.phones.map((p, i) => (
              <div key={`p:${i}`} className="ct-detail">
                <dt>{phoneLabel(p.kind)}</dt>
                <dd>
                  <a href={telHref(p.number)}>{p.number}</a>
                </dd>
              </div>
            ))}
            {c.addresses.map((a, i) => (
              <div key={`a:${i}`} className="ct-detail">
                <dt>
                  <Icon name={a.kind === "home" ? "home" : "building"} /> {addressLabel(a.kind)}
                </dt>
                <dd>
                  {[a.street, [a.city, a.region, a.postal_code].filter(Boolean).join(" "), a.country]
                    .filter(Boolean)
                    .map((line, j) => (
                      <div key={j}>{line}</div>
                    ))}
                </dd>
              </div>
            ))}
            {c.website ? (
              <div className="ct-detail">
                <dt>Website</dt>
                <dd>
                  <a href={websiteHref(c.website)} target="_blank" rel="noreferrer noopener">
                    {c.website}
                  </a>
                </dd>
              </div>
            ) : null}
          </dl>
        ) : (
          <p className="ct-muted">No contact details.</p>
        )}
      </section>
      {c.birthday || c.anniversary || c.nickname ? (
        <section className="ct-section">
          <h3>Personal</h3>
          <dl>
            {c.nickname ? (
              <div className="ct-detail">
                <dt>Nickname</dt>
                <dd>{c.nickname}</dd>
              </div>
            ) : null}
            {c.birthday ? (
              <div className="ct-detail">
                <dt>Birthday</dt>
                <dd>{formatBirthday(c.birthday)}</dd>
              </div>
            ) : null}
            {c.anniversary ? (
              <div className="ct-detail">
                <dt>Anniversary</dt>
                <dd>{formatLongDate(c.anniversary)}</dd>
              </div>
            ) : null}
          </dl>
        </section>
      ) : null}
      {c.notes ? (
        <section className="ct-section">
          <h3>Notes</h3>
          <p className="ct-notes">{c.notes}</p>
        </section>
      ) : null}
    </article>
  );
}

