// The folder pane: unified views, each account's folder tree and Local Folders.
import { useEffect, useState, type KeyboardEvent, type MouseEvent, type ReactNode } from "react";
import {
  AlertTriangle,
  Archive,
  ArrowUpFromLine,
  Ban,
  ChevronDown,
  ChevronRight,
  CloudOff,
  FileText,
  Flag,
  Folder as FolderIcon,
  HardDrive,
  Inbox,
  Laptop,
  Loader2,
  Mail,
  Send,
  Trash2,
  type LucideIcon,
} from "lucide-react";
import { getBackend } from "../backend/holder";
import { folderLoc } from "../backend/folderLoc";
import type { Account, Folder, UnifiedView } from "../backend/types";
import { openContextMenu } from "./actions";
import { useStore, shallow } from "./store";
import { accountsState, listTarget, orderedAccounts, uiPrefs, uiState, type ListTarget, type MenuItem } from "./stores";
import { openRulesDialog } from "./rulesHost";
import { selectTarget } from "../mail/selection";
import {
  buildTree,
  canDrop,
  currentDrag,
  dropAccount,
  folderCount,
  folderIcon,
  folderNodeId,
  readCollapsed,
  writeCollapsed,
  type FolderIconName,
  type FolderNode,
} from "./tree";

const ICONS: Record<FolderIconName, LucideIcon> = {
  "hard-drive": HardDrive,
  laptop: Laptop,
  inbox: Inbox,
  "file-text": FileText,
  send: Send,
  trash: Trash2,
  ban: Ban,
  "arrow-up-from-line": ArrowUpFromLine,
  archive: Archive,
  folder: FolderIcon,
};

const numberFormat = new Intl.NumberFormat();

export { selectTarget };

function sameTarget(a: ListTarget | null, b: ListTarget): boolean {
  if (!a || a.kind !== b.kind) return false;
  if (a.kind === "unified") return b.kind === "unified" && a.view === b.view;
  return b.kind === "folder" && a.account_id === b.account_id && a.folder_id === b.folder_id;
}

/** Moves the focus between the visible rows of the tree. */
function focusRow(from: HTMLElement, dir: 1 | -1): void {
  const tree = from.closest("[role=tree]");
  if (!tree) return;
  const rows = [...tree.querySelectorAll<HTMLElement>("[data-row]")];
  const i = rows.indexOf(from);
  rows[i + dir]?.focus();
}

function isMenuKey(e: KeyboardEvent): boolean {
  return e.key === "ContextMenu" || (e.key === "F10" && e.shiftKey);
}

let accountDrag: number | null = null;
let paintMarked = false;
let dragEndedAt = 0;

export function FolderPane() {
  const { list, folders, status } = useStore(accountsState, (s) => ({ list: s.list, folders: s.folders, status: s.status }), shallow);
  const unified = useStore(uiPrefs, (s) => s.unified_views);
  const target = useStore(listTarget, (s) => s.target);
  const [collapsed, setCollapsed] = useState(readCollapsed);
  const [dropOn, setDropOn] = useState<{ id: string; ok: boolean } | null>(null);

  const toggle = (id: string) =>
    setCollapsed((cur) => {
      const next = new Set(cur);
      if (!next.delete(id)) next.add(id);
      writeCollapsed(next);
      return next;
    });

  const accounts = orderedAccounts(list);
  const hasTree = Object.keys(folders).length > 0;
  useEffect(() => {
    // The start-up measurement: the frame after the first tree is committed.
    if (!hasTree || paintMarked) return;
    paintMarked = true;
    requestAnimationFrame(() => performance.mark("morvane:folders-painted"));
  }, [hasTree]);
  const localFolders = folders[0] ?? [];

  const rowKeys = (e: KeyboardEvent<HTMLElement>, opts: { open?: () => void; toggle?: () => void; expanded?: boolean; menu?: (e: KeyboardEvent<HTMLElement>) => void }) => {
    if (e.target !== e.currentTarget) return;
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      focusRow(e.currentTarget, e.key === "ArrowDown" ? 1 : -1);
    } else if (e.key === "ArrowRight" && opts.toggle && opts.expanded === false) {
      e.preventDefault();
      opts.toggle();
    } else if (e.key === "ArrowLeft" && opts.toggle && opts.expanded === true) {
      e.preventDefault();
      opts.toggle();
    } else if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      (opts.open ?? opts.toggle)?.();
    } else if (isMenuKey(e) && opts.menu) {
      e.preventDefault();
      opts.menu(e);
    }
  };

  const folderMenu = (e: MouseEvent | KeyboardEvent, f: Folder, account: Account | null) => {
    const items: MenuItem[] = [];
    if (account) {
      items.push(
        { label: "Run rules now…", onClick: () => openRulesDialog({ kind: "rules", accountId: account.id, view: "run" }) },
        { label: "Rules…", onClick: () => openRulesDialog({ kind: "rules", accountId: account.id }) },
        { label: "Rules activity log…", onClick: () => openRulesDialog({ kind: "rules", accountId: account.id, view: "audit" }) },
      );
    }
    const label = account ? `${account.email} · On this computer` : "Local Folders";
    items.push({
      label: "New local folder…",
      separatorBefore: items.length > 0,
      onClick: () => openRulesDialog({ kind: "local-new", accountId: account?.id ?? null, label }),
    });
    if (f.local) {
      const loc = folderLoc(folders[f.account_id] ?? [], f.account_id, f.id);
      items.push(
        {
          label: "Rename…",
          onClick: () => openRulesDialog({ kind: "local-new", accountId: account?.id ?? null, label: account?.email ?? "Local Folders", rename: loc }),
        },
        { label: "Delete folder…", danger: true, onClick: () => openRulesDialog({ kind: "local-delete", loc }) },
      );
    }
    openContextMenu(asPointer(e), items);
  };

  const accountMenu = (e: MouseEvent | KeyboardEvent, a: Account) =>
    openContextMenu(asPointer(e), [
      { label: "Sync now", onClick: () => void getBackend().sync_now(a.id).catch(() => undefined) },
      { label: "Rules…", separatorBefore: true, onClick: () => openRulesDialog({ kind: "rules", accountId: a.id }) },
      { label: "Run rules now…", onClick: () => openRulesDialog({ kind: "rules", accountId: a.id, view: "run" }) },
      { label: "Rules activity log…", onClick: () => openRulesDialog({ kind: "rules", accountId: a.id, view: "audit" }) },
      {
        label: "New folder on this computer…",
        separatorBefore: true,
        onClick: () => openRulesDialog({ kind: "local-new", accountId: a.id, label: `${a.email} · On this computer` }),
      },
    ]);

  const renderNodes = (nodes: FolderNode[], account: Account | null, level: number): ReactNode =>
    nodes.map((n) => {
      const f = n.folder;
      const id = folderNodeId(f.account_id, f.id);
      const hasKids = n.children.length > 0;
      const open = !collapsed.has(id);
      const t: ListTarget = { kind: "folder", account_id: f.account_id, folder_id: f.id };
      const selected = sameTarget(target, t);
      const Icon = ICONS[folderIcon(f, level)];
      const count = folderCount(f);
      const dropId = `folder:${f.account_id}:${f.id}`;
      const drop = dropOn?.id === dropId ? (dropOn.ok ? " mv-drop-ok" : " mv-drop-refused") : "";
      return (
        <li
          key={f.id}
          role="treeitem"
          aria-level={level + 1}
          aria-selected={selected}
          aria-expanded={hasKids ? open : undefined}
          data-folder={f.id}
          className="mv-tree-item"
        >
          <div
            data-row
            tabIndex={selected ? 0 : -1}
            className={`mv-row${selected ? " mv-row-selected" : ""}${drop}`}
            style={{ paddingLeft: 6 + 14 * level }}
            title={f.name}
            data-drop={dropId}
            onClick={() => selectTarget(t)}
            onContextMenu={(e) => folderMenu(e, f, account)}
            onKeyDown={(e) => rowKeys(e, { open: () => selectTarget(t), toggle: hasKids ? () => toggle(id) : undefined, expanded: hasKids ? open : undefined, menu: (ev) => folderMenu(ev, f, account) })}
            onDragOver={(e) => {
              const payload = currentDrag();
              if (!payload) return;
              const ok = canDrop(payload, dropId);
              if (ok) e.preventDefault();
              if (dropOn?.id !== dropId || dropOn.ok !== ok) setDropOn({ id: dropId, ok });
            }}
            onDragLeave={() => setDropOn((d) => (d?.id === dropId ? null : d))}
            onDrop={() => setDropOn(null)}
          >
            {hasKids ? (
              <span
                className="mv-expander"
                onClick={(e) => {
                  e.stopPropagation();
                  toggle(id);
                }}
              >
                {open ? <ChevronDown size={14} aria-hidden /> : <ChevronRight size={14} aria-hidden />}
              </span>
            ) : (
              <span className="mv-expander" />
            )}
            <Icon size={16} aria-hidden className={f.local ? "mv-ok" : undefined} />
            <span className="mv-row-name">{f.name}</span>
            {count ? <span className={count.muted ? "mv-count mv-muted" : "mv-count"}>{numberFormat.format(count.n)}</span> : null}
          </div>
          {hasKids && open ? (
            <ul role="group">{renderNodes(n.children, account, level + 1)}</ul>
          ) : null}
        </li>
      );
    });

  const section = (opts: {
    id: string;
    title: string;
    icon?: ReactNode;
    indicator?: ReactNode;
    account?: Account;
    menu?: (e: MouseEvent | KeyboardEvent) => void;
    body: ReactNode;
    dataAccount?: number;
  }) => {
    const open = !collapsed.has(opts.id);
    const dropId = opts.account ? `account:${opts.account.id}` : undefined;
    const drop = dropId && dropOn?.id === dropId ? (dropOn.ok ? " mv-drop-line" : "") : "";
    const doToggle = () => {
      if (Date.now() - dragEndedAt < 80) return;
      toggle(opts.id);
    };
    return (
      <li role="treeitem" aria-level={1} aria-expanded={open} aria-selected={false} className="mv-section" data-account={opts.dataAccount} key={opts.id}>
        <div
          data-row
          tabIndex={-1}
          className={`mv-section-head${drop}`}
          onClick={doToggle}
          onContextMenu={opts.menu}
          onKeyDown={(e) => rowKeys(e, { toggle: () => toggle(opts.id), expanded: open, menu: opts.menu })}
          draggable={!!opts.account}
          onDragStart={(e) => {
            if (!opts.account) return;
            accountDrag = opts.account.id;
            e.dataTransfer.effectAllowed = "move";
            e.dataTransfer.setData("text/plain", `Move ${opts.account.email}`);
          }}
          onDragEnd={() => {
            accountDrag = null;
            dragEndedAt = Date.now();
            setDropOn(null);
          }}
          onDragOver={(e) => {
            if (!dropId || accountDrag == null) return;
            const ok = canDrop({ kind: "account", account_id: accountDrag }, dropId);
            if (ok) e.preventDefault();
            if (dropOn?.id !== dropId || dropOn.ok !== ok) setDropOn({ id: dropId, ok });
          }}
          onDragLeave={() => setDropOn((d) => (d?.id === dropId ? null : d))}
          onDrop={(e) => {
            e.preventDefault();
            setDropOn(null);
            if (accountDrag != null && opts.account && canDrop({ kind: "account", account_id: accountDrag }, dropId!)) {
              void dropAccount(accountDrag, opts.account.id);
            }
          }}
        >
          {open ? <ChevronDown size={14} aria-hidden /> : <ChevronRight size={14} aria-hidden />}
          {opts.icon}
          <span className="mv-row-name">{opts.title}</span>
          {opts.indicator}
        </div>
        {open ? <ul role="group">{opts.body}</ul> : null}
      </li>
    );
  };

  const unifiedRow = (view: UnifiedView, label: string, Icon: LucideIcon) => {
    const t: ListTarget = { kind: "unified", view };
    const selected = sameTarget(target, t);
    return (
      <li role="treeitem" aria-level={2} aria-selected={selected} key={view} className="mv-tree-item">
        <div
          data-row
          tabIndex={selected ? 0 : -1}
          className={`mv-row${selected ? " mv-row-selected" : ""}`}
          style={{ paddingLeft: 20 }}
          onClick={() => selectTarget(t)}
          onKeyDown={(e) => rowKeys(e, { open: () => selectTarget(t) })}
        >
          <span className="mv-expander" />
          <Icon size={16} aria-hidden />
          <span className="mv-row-name">{label}</span>
        </div>
      </li>
    );
  };

  const anySelected = target != null;
  return (
    <nav className="mv-folder-pane" aria-label="Folders">
      {accounts.length === 0 ? (
        <p className="mv-empty-line">
          No accounts yet. Add one in{" "}
          <button type="button" className="mv-link" onClick={() => uiState.set({ dialog: "settings" })}>
            Settings
          </button>
          .
        </p>
      ) : null}
      <ul
        role="tree"
        aria-label="Folders"
        className="mv-tree"
        tabIndex={anySelected ? -1 : 0}
        onFocus={(e) => {
          // Focus given to the tree itself goes on to its current row.
          if (e.target !== e.currentTarget) return;
          const row = e.currentTarget.querySelector<HTMLElement>(".mv-row-selected") ?? e.currentTarget.querySelector<HTMLElement>("[data-row]");
          row?.focus();
        }}
      >
        {unified && accounts.length > 1
          ? section({
              id: "__fav",
              title: "Favorites",
              body: [
                unifiedRow("all_inboxes", "All Inboxes", Inbox),
                unifiedRow("flagged", "Flagged", Flag),
                unifiedRow("unread", "Unread", Mail),
              ],
            })
          : null}
        {accounts.map((a) => {
          const all = folders[a.id] ?? [];
          const server = all.filter((f) => !f.local);
          const local = all.filter((f) => f.local);
          return section({
            id: `acct:${a.id}`,
            title: a.email,
            account: a,
            dataAccount: a.id,
            indicator: <StateIndicator state={status[a.id]?.state} message={status[a.id]?.message ?? null} />,
            menu: (e) => accountMenu(e, a),
            body: (
              <>
                {renderNodes(buildTree(server), a, 1)}
                {local.length > 0 ? (
                  <>
                    <li role="none" className="mv-local-label">
                      <Laptop size={14} aria-hidden /> On this computer
                    </li>
                    {renderNodes(buildTree(local), a, 1)}
                  </>
                ) : null}
              </>
            ),
          });
        })}
        {localFolders.length > 0
          ? section({
              id: "local",
              title: "Local Folders",
              dataAccount: 0,
              icon: <HardDrive size={16} aria-hidden />,
              menu: (e) =>
                openContextMenu(asPointer(e), [
                  { label: "New folder…", onClick: () => openRulesDialog({ kind: "local-new", accountId: null, label: "Local Folders" }) },
                ]),
              body: renderNodes(buildTree(localFolders), null, 1),
            })
          : null}
      </ul>
    </nav>
  );
}

function StateIndicator({ state, message }: { state?: string; message: string | null }) {
  if (!state || state === "idle" || state === "pushing") return null;
  const label = state === "syncing" ? "Syncing" : state === "offline" ? "Offline" : "Error";
  const title = message ? `${label}: ${message}` : label;
  if (state === "syncing") return <Loader2 size={14} className="mv-spin mv-muted" aria-label={title} role="img"><title>{title}</title></Loader2>;
  if (state === "offline") return <CloudOff size={14} className="mv-muted" aria-label={title} role="img"><title>{title}</title></CloudOff>;
  return (
    <button
      type="button"
      className="mv-indicator mv-danger"
      title={title}
      aria-label={title}
      onClick={(e) => {
        e.stopPropagation();
        uiState.set({ dialog: "settings" });
      }}
    >
      <AlertTriangle size={14} aria-hidden />
    </button>
  );
}

function asPointer(e: MouseEvent | KeyboardEvent): { preventDefault(): void; clientX: number; clientY: number; currentTarget: unknown } {
  if ("clientX" in e) return e;
  return { preventDefault: () => e.preventDefault(), clientX: 0, clientY: 0, currentTarget: e.currentTarget };
}
