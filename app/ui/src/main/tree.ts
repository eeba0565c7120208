// The folder pane's rules: the tree build, the sibling order, icons, counts, the collapsed set,
// drop rules and account reordering.
import { getBackend } from "../backend/holder";
import type { Account, Folder, FolderKind } from "../backend/types";
import { showError } from "./actions";
import { readJson, writeLocal } from "./storage";
import { accountsState, findFolder, orderedAccounts } from "./stores";

export const HIDDEN_KINDS: ReadonlySet<FolderKind> = new Set(["calendar", "contacts", "tasks"]);

export interface FolderNode {
  folder: Folder;
  children: FolderNode[];
  /** The node this one is attached under (null for a root). */
  parent: FolderNode | null;
}

const KIND_RANK: Partial<Record<FolderKind, number>> = {
  inbox: 0,
  drafts: 1,
  sent: 2,
  trash: 3,
  junk: 4,
  user: 5,
  outbox: 6,
};

const collator = new Intl.Collator(undefined, { sensitivity: "base", numeric: true });

export function compareSiblings(a: Folder, b: Folder): number {
  return (KIND_RANK[a.kind] ?? 9) - (KIND_RANK[b.kind] ?? 9) || collator.compare(a.name, b.name);
}

/** The folders as nodes under their parents, siblings in list order (see sortSiblings). */
export function linkFolders(folders: readonly Folder[]): { roots: FolderNode[]; byId: Map<number, FolderNode> } {
  const shown = folders.filter((f) => !HIDDEN_KINDS.has(f.kind));
  const nodes = new Map<number, FolderNode>(shown.map((f) => [f.id, { folder: f, children: [], parent: null }]));
  const roots: FolderNode[] = [];
  for (const node of nodes.values()) {
    const parent = node.folder.parent_id == null ? undefined : nodes.get(node.folder.parent_id);
    // A folder that names itself (or a cycle) as its parent is treated as a root.
    if (parent && parent !== node && !isAncestor(node, parent, nodes)) {
      parent.children.push(node);
      node.parent = parent;
    } else roots.push(node);
  }
  return { roots, byId: nodes };
}

const sortedLists = new WeakSet<FolderNode[]>();

/** Puts one sibling list in the sibling order, in place (once: later calls do nothing). */
export function sortSiblings(list: FolderNode[]): FolderNode[] {
  if (!sortedLists.has(list)) {
    list.sort((a, b) => compareSiblings(a.folder, b.folder));
    sortedLists.add(list);
  }
  return list;
}

export function buildTree(folders: readonly Folder[]): FolderNode[] {
  const sort = (list: FolderNode[]) => {
    sortSiblings(list);
    for (const n of list) sort(n.children);
  };
  const { roots } = linkFolders(folders);
  sort(roots);
  return roots;
}

/** Whether `node` lies on the parent chain above `of`, or that chain loops. */
function isAncestor(node: FolderNode, of: FolderNode, nodes: Map<number, FolderNode>): boolean {
  // A chain longer than the list has looped; counting steps spares a visited set per folder.
  let steps = 0;
  for (let p: FolderNode | undefined = of; p; ) {
    if (p === node || ++steps > nodes.size) return true;
    p = p.folder.parent_id == null ? undefined : nodes.get(p.folder.parent_id);
  }
  return false;
}

export type FolderIconName =
  | "hard-drive"
  | "laptop"
  | "inbox"
  | "file-text"
  | "send"
  | "trash"
  | "ban"
  | "arrow-up-from-line"
  | "archive"
  | "folder";

export function folderIcon(f: Folder, level: number): FolderIconName {
  if (f.local) return f.account_id === 0 ? "hard-drive" : "laptop";
  switch (f.kind) {
    case "inbox":
      return "inbox";
    case "drafts":
      return "file-text";
    case "sent":
      return "send";
    case "trash":
      return "trash";
    case "junk":
      return "ban";
    case "outbox":
      return "arrow-up-from-line";
    default:
      return f.kind === "user" && level === 1 && f.name.toLowerCase() === "archive" ? "archive" : "folder";
  }
}

export function folderCount(f: Folder): { n: number; muted: boolean } | null {
  if (f.kind === "drafts" || f.kind === "outbox") return f.total ? { n: f.total, muted: true } : null;
  return f.unread ? { n: f.unread, muted: false } : null;
}

// Collapsed set --------------------------------------------------------------------------------

export const COLLAPSED_KEY = "morvane.nav.collapsed";

export function readCollapsed(): Set<string> {
  const v = readJson(COLLAPSED_KEY);
  return new Set(Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);
}

export function writeCollapsed(set: ReadonlySet<string>): void {
  writeLocal(COLLAPSED_KEY, JSON.stringify([...set]));
}

export const folderNodeId = (accountId: number, folderId: number) => `f:${accountId}:${folderId}`;

// Drops ----------------------------------------------------------------------------------------

export type DragPayload =
  | { kind: "account"; account_id: number }
  | { kind: "messages"; rows: { account_id: number; folder_id: number; id: number }[] };

export function parseDropId(id: string): { kind: "folder"; account_id: number; folder_id: number } | { kind: "account"; account_id: number } | null {
  let m = /^folder:(\d+):(\d+)$/.exec(id);
  if (m) return { kind: "folder", account_id: Number(m[1]), folder_id: Number(m[2]) };
  m = /^account:(\d+)$/.exec(id);
  if (m) return { kind: "account", account_id: Number(m[1]) };
  return null;
}

export function canDrop(payload: DragPayload, dropId: string): boolean {
  const target = parseDropId(dropId);
  if (!target) return false;
  if (payload.kind === "account") return target.kind === "account" && target.account_id !== payload.account_id;
  if (target.kind !== "folder") return false;
  const folder = findFolder(target.account_id, target.folder_id);
  if (!folder || HIDDEN_KINDS.has(folder.kind) || folder.kind === "outbox") return false;
  return !payload.rows.every((r) => r.account_id === target.account_id && r.folder_id === target.folder_id);
}

/** The account order after dropping `dragged` on `target`'s header: it takes the target's place. */
export function orderAfterDrop(accounts: readonly Account[], dragged: number, target: number): number[] {
  const all = orderedAccounts(accounts).map((a) => a.id);
  if (dragged === target) return all;
  const ids = all.filter((id) => id !== dragged);
  const at = ids.indexOf(target);
  ids.splice(at < 0 ? ids.length : at, 0, dragged);
  return ids;
}

export function dropAccount(dragged: number, target: number): Promise<void> {
  return reorderAccounts(orderAfterDrop(accountsState.get().list, dragged, target));
}

/**
 * Gives the accounts the order of `ids`. Only accounts whose position changes are sent, each
 * with its id and sort order alone, so that a reorder never touches any other account setting.
 */
export async function reorderAccounts(ids: readonly number[]): Promise<void> {
  const before = accountsState.get().list;
  const pos = (id: number) => ids.indexOf(id);
  const changed = before.filter((a) => a.sort_order !== pos(a.id) && pos(a.id) >= 0);
  const list = before.map((a) => (a.sort_order === pos(a.id) ? a : { ...a, sort_order: pos(a.id) }));
  if (changed.length === 0 && list.every((a, i) => a === before[i])) return;
  accountsState.set({ list });
  const results = await Promise.allSettled(
    changed.map((a) => getBackend().account_update({ id: a.id, sort_order: pos(a.id) })),
  );
  const failed = results.find((r): r is PromiseRejectedResult => r.status === "rejected");
  if (failed) showError(failed.reason);
}
