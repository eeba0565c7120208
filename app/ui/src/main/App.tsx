// The main window's frame: header, app rail, the current view, status bar and the overlays.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import {
  AlertTriangle,
  ArrowLeftRight,
  Calendar,
  CloudOff,
  Download as DownloadIcon,
  Info,
  Loader,
  Mail,
  PanelLeftOpen,
  RefreshCw,
  Settings as SettingsIcon,
  Users,
} from "lucide-react";
import { getBackend } from "../backend/holder";
import { ContextMenu, PaneErrorBoundary, ProductLogo, Splitter, ToastView } from "./components";
import { ComposeDock } from "../compose/ComposeDock";
import { Dialogs, registerSettingsDialog } from "./dialogs";
import { followUpdates } from "../settings/updates";
import { accountNotice, accountStatusText } from "../settings/model";
import { UpdateBanner } from "../settings/UpdateViews";
import { FolderPane } from "./FolderPane";
import { MessageList } from "../mail/MessageList";
import { SearchBox } from "../mail/SearchBox";
import { listenSearchBatches } from "../mail/search";
import { listenListEvents } from "../mail/selection";
import { exposeForDemo } from "../mail/demoHandle";
import { CommandBar } from "../mail/CommandBar";
import { focusMessageList } from "../mail/mailActions";
import { installMailModule, listenMailto } from "../mail/install";
import { RulesPanelHost } from "./rulesHost";
import { shallow, useStore } from "./store";
import {
  accountsState,
  composeDockState,
  downloadsState,
  listCounts,
  listTarget,
  panelSlots,
  settingsState,
  transfersState,
  uiState,
  viewSlots,
  type View,
} from "./stores";
import { clampSize, fitPanes, readSize, writeSize, type SizeName } from "./sizes";
import { formatSize } from "../reader/format";
import { ReaderView } from "../reader/ReaderView";
import { readerState } from "../reader/reader";
import { formatCount } from "./numbers";

const RAIL: { view: View; label: string; Icon: typeof Mail }[] = [
  { view: "mail", label: "Mail", Icon: Mail },
  { view: "calendar", label: "Calendar", Icon: Calendar },
  { view: "contacts", label: "People", Icon: Users },
];

function Header() {
  const accounts = useStore(accountsState, (s) => s.list);
  // The box searches mail: the calendar has no use for it and People has a search of its own.
  const mail = useStore(uiState, (s) => s.view === "mail");
  return (
    <header className="mv-header">
      <div className="mv-brand">
        <ProductLogo size={24} />
        <span>Morvane</span>
      </div>
      <div className={mail ? "mv-search-slot" : "mv-search-slot mv-search-slot-off"}>
        <SearchBox />
      </div>
      <div className="mv-header-actions">
        <button
          type="button"
          className="mv-header-btn"
          title="Send/Receive"
          aria-label="Send/Receive"
          onClick={() => {
            for (const a of accounts) void getBackend().sync_now(a.id).catch(() => undefined);
          }}
        >
          <RefreshCw size={18} aria-hidden />
        </button>
        <button type="button" className="mv-header-btn" title="Settings" aria-label="Settings" onClick={() => uiState.set({ dialog: "settings" })}>
          <SettingsIcon size={18} aria-hidden />
        </button>
        <button type="button" className="mv-header-btn" title="About Morvane" aria-label="About Morvane" onClick={() => uiState.set({ dialog: "about" })}>
          <Info size={18} aria-hidden />
        </button>
      </div>
    </header>
  );
}

function AppRail() {
  const view = useStore(uiState, (s) => s.view);
  return (
    <nav className="mv-rail" aria-label="Apps">
      {RAIL.map(({ view: v, label, Icon }) => (
        <button
          key={v}
          type="button"
          className={v === view ? "mv-rail-btn mv-rail-current" : "mv-rail-btn"}
          aria-current={v === view ? "page" : undefined}
          title={label}
          aria-label={label}
          onClick={() => uiState.set({ view: v })}
        >
          <Icon size={20} aria-hidden />
        </button>
      ))}
    </nav>
  );
}

function useWindowSize() {
  const [size, setSize] = useState({ w: window.innerWidth, h: window.innerHeight });
  useEffect(() => {
    const on = () => setSize({ w: window.innerWidth, h: window.innerHeight });
    window.addEventListener("resize", on);
    return () => window.removeEventListener("resize", on);
  }, []);
  return size;
}

function MailLayout() {
  const setting = useStore(settingsState, (s) => s.settings?.reading_pane ?? "right");
  // An open compose takes the reading pane's place beside the list.
  const composing = useStore(composeDockState, (s) => s.open);
  const pane = composing ? "off" : setting;
  const readerKey = useStore(readerState, (s) => s.key);
  const win = useWindowSize();
  const [sizes, setSizes] = useState(() => ({ nav: readSize("nav"), list: readSize("list"), listh: readSize("listh") }));
  const drag = (name: SizeName) => (d: number) =>
    setSizes((cur) => {
      // A drag starts from the width shown, which a narrow window may have made smaller.
      const shown = pane === "right" && name !== "listh" ? fitPanes(cur.nav, cur.list, win.w)[name] : cur[name];
      const next = { ...cur, [name]: clampSize(name, shown + d, win.w, win.h, cur.nav) };
      writeSize(name, next[name]);
      return next;
    });
  const twoLine = setting === "right";
  const list = (
    <section className="mv-list-pane" aria-label="Messages" data-rows={twoLine ? "two-line" : "one-line"}>
      <PaneErrorBoundary label="message list">
        <MessageList twoLine={twoLine} />
      </PaneErrorBoundary>
    </section>
  );
  const reader = (
    <PaneErrorBoundary label="message" resetKey={readerKey}>
      <section className="mv-reading-pane" aria-label="Reading pane">
        <ReaderView />
      </section>
    </PaneErrorBoundary>
  );
  // Beside the list the reading pane keeps a readable width; the other panes give way.
  const fit = pane === "right" ? fitPanes(sizes.nav, sizes.list, win.w) : { nav: sizes.nav, list: sizes.list, folded: false };
  const folders = (
    <PaneErrorBoundary label="folder list">
      <FolderPane />
    </PaneErrorBoundary>
  );
  return (
    <div className="mv-mail">
      {fit.folded ? (
        <FoldedFolders width={sizes.nav}>{folders}</FoldedFolders>
      ) : (
        <>
          <div className="mv-nav-col" style={{ width: fit.nav }}>
            {folders}
          </div>
          <Splitter direction="vertical" onDelta={drag("nav")} />
        </>
      )}
      <div className={`mv-main-col mv-main-${pane}`}>
        <CommandBar />
        {pane === "bottom" ? (
          <div className="mv-stack mv-stack-v">
            <div className="mv-list-wrap" style={{ height: sizes.listh }}>
              {list}
            </div>
            <Splitter direction="horizontal" onDelta={drag("listh")} />
            {reader}
          </div>
        ) : pane === "off" ? (
          <div className={composing ? "mv-stack mv-stack-composing" : "mv-stack"}>
            {composing ? (
              <div className="mv-list-wrap" style={{ width: sizes.list }}>
                {list}
              </div>
            ) : (
              list
            )}
          </div>
        ) : (
          <div className="mv-stack mv-stack-h">
            <div className="mv-list-wrap" style={{ width: fit.list }}>
              {list}
            </div>
            <Splitter direction="vertical" onDelta={drag("list")} />
            {reader}
          </div>
        )}
      </div>
    </div>
  );
}

/** The folder pane folded to a strip; its button opens the pane over the list until a folder is picked. */
function FoldedFolders({ width, children }: { width: number; children: ReactNode }) {
  const [open, setOpen] = useState(false);
  const target = useStore(listTarget, (s) => s.target);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => setOpen(false), [target]);
  useEffect(() => {
    if (!open) return;
    const away = (e: PointerEvent) => {
      if (!box.current?.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("pointerdown", away, true);
    return () => document.removeEventListener("pointerdown", away, true);
  }, [open]);
  return (
    <div className="mv-nav-folded" ref={box} onKeyDown={(e) => {
      if (e.key === "Escape" && open) {
        e.stopPropagation();
        setOpen(false);
        box.current?.querySelector("button")?.focus();
      }
    }}>
      <button type="button" className="mv-nav-unfold" aria-label="Folders" title="Folders" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        <PanelLeftOpen size={18} aria-hidden />
      </button>
      {open ? (
        <div className="mv-nav-col mv-nav-over" style={{ width }}>
          {children}
        </div>
      ) : null}
    </div>
  );
}

function ViewSlot({ view }: { view: "calendar" | "contacts" }) {
  const Comp = useStore(viewSlots, (s) => s[view]);
  if (Comp) return <Comp />;
  return <div className="mv-view-missing">{view === "calendar" ? "Calendar" : "People"} isn't part of this build.</div>;
}

const FINISHED = new Set(["done", "cancelled", "failed"]);

export function transfersSummary(items: readonly { state: string; mode: string; done: number; total: number }[]): { text: string; active: boolean; failed: boolean } | null {
  if (items.length === 0) return null;
  const active = items.filter((t) => !FINISHED.has(t.state));
  const failed = items.filter((t) => t.state === "failed").length;
  let text: string;
  if (active.length) {
    const head = active.length === 1 ? (active[0].mode === "copy" ? "Copying" : "Moving") : `${active.length} transfers`;
    const done = active.reduce((n, t) => n + t.done, 0);
    const total = active.reduce((n, t) => n + t.total, 0);
    text = `${head}: ${done} of ${total}${active.some((t) => t.state === "verifying") ? " (verifying)" : ""}`;
  } else if (failed) text = `${failed} ${failed === 1 ? "transfer" : "transfers"} failed`;
  else text = "Transfers complete";
  return { text, active: active.length > 0, failed: failed > 0 };
}

function StatusBar() {
  const counts = useStore(listCounts, (s) => s, shallow);
  // The counts are the message list's: only the mail view shows them.
  const mail = useStore(uiState, (s) => s.view === "mail");
  const { list, status } = useStore(accountsState, (s) => ({ list: s.list, status: s.status }), shallow);
  const transfers = useStore(transfersState, (s) => s.items);
  const downloads = useStore(downloadsState, (s) => s.items);
  const openTransfers = useStore(panelSlots, (s) => s.openTransfers);
  const tr = transfersSummary(Object.values(transfers));
  const dl = Object.values(downloads);
  return (
    <footer className="mv-status" aria-label="Status">
      {mail && counts.total != null ? (
        <span className="mv-status-item" data-status="counts">
          Items: {formatCount(counts.total)}
          {counts.selected > 1 ? ` · Selected: ${formatCount(counts.selected)}` : ""}
        </span>
      ) : null}
      {tr ? (
        <button
          type="button"
          className={tr.failed ? "mv-status-item mv-status-btn mv-danger" : "mv-status-item mv-status-btn"}
          title={openTransfers ? "Show transfers" : "Message transfers (copy, verify, then delete)"}
          onClick={() => openTransfers?.()}
        >
          <ArrowLeftRight size={12} aria-hidden className={tr.active ? "mv-spin" : undefined} /> {tr.text}
        </button>
      ) : null}
      {dl.length ? (
        <span className="mv-status-item">
          <DownloadIcon size={12} aria-hidden /> {dl.length === 1 ? dl[0].file_name : `${dl.length} files`}:{" "}
          {formatSize(dl.reduce((n, d) => n + d.done, 0))} of {formatSize(dl.reduce((n, d) => n + d.total, 0))}
        </span>
      ) : null}
      <span className="mv-spacer" />
      {list.map((a) => {
        const st = status[a.id];
        if (!st || st.state === "idle" || st.state === "pushing") return null;
        const err = st.state !== "syncing" && st.state !== "offline";
        const notice = accountNotice(st);
        const word = notice ? notice.reason : accountStatusText(st);
        return (
          <span key={a.id} className={err ? "mv-status-item mv-danger" : "mv-status-item"} title={notice?.text ?? st.message ?? undefined} data-account-state={a.id}>
            {st.state === "syncing" ? <Loader size={12} className="mv-spin mv-spin-steps" aria-hidden /> : st.state === "offline" ? <CloudOff size={12} aria-hidden /> : <AlertTriangle size={12} aria-hidden />}{" "}
            {a.email}: {word}
          </span>
        );
      })}
      <button type="button" className="mv-status-item mv-status-btn" onClick={() => uiState.set({ dialog: "about" })}>
        Made by the Morvane team
      </button>
    </footer>
  );
}

/** `onFirstCommit` runs once the first render is in the page, after its children's layout effects. */
export function App({ onFirstCommit }: { onFirstCommit?: () => void } = {}) {
  const view = useStore(uiState, (s) => s.view);
  const composing = useStore(composeDockState, (s) => s.open);
  useLayoutEffect(() => onFirstCommit?.(), []);
  useEffect(() => {
    registerSettingsDialog();
    installMailModule();
    const offs = [listenListEvents(), listenSearchBatches(), followUpdates(), listenMailto()];
    exposeForDemo();
    return () => offs.forEach((off) => off());
  }, []);
  return (
    <div className="mv-app">
      <Header />
      <div className="mv-body">
        <AppRail />
        <main className={composing && view === "mail" ? "mv-view mv-view-composing" : "mv-view"} aria-label={view === "mail" ? "Mail" : view === "calendar" ? "Calendar" : "People"}>
          {view === "mail" ? <MailLayout /> : <ViewSlot view={view} />}
        </main>
        {/* Kept mounted in every view, so that the open composes survive a visit to the calendar. */}
        <ComposeDock shown={view === "mail"} onFocusLeft={focusMessageList} />
      </div>
      <StatusBar />
      <Dialogs />
      <RulesPanelHost />
      <ContextMenu />
      <UpdateBanner />
      <ToastView />
    </div>
  );
}
