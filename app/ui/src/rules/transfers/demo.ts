// The browser preview's local folders and transfers: a small fixed world that the transfer
// commands read and change for as long as the page is open. The demo mail backend's own
// transfers (the ones the move dialog starts) are followed into the same list.
import { folderLoc } from "../../backend/folderLoc";
import type { FolderLoc, TransferStatus } from "../../backend/types";
import { accountsState, transfersState } from "../../main/stores";
import { folderNameOk } from "./format";
import type { FolderDeletePreview, TransferRecord, TransferRequest } from "./model";
import { DEMO_LOADED_AT, type DemoCtx, type DemoHandlers } from "../demo/handlers";
import type { LocalFolderInfo } from "../types";

const MIN = 60_000;
const HOUR = 60 * MIN;
const loadedAt = DEMO_LOADED_AT;

interface LocalFolder {
  folder_id: number;
  account_id: number | null;
  parent_id: number | null;
  name: string;
  path: string;
  total: number;
  bytes: number;
}

const localFolders: LocalFolder[] = (
  [
    [101, 1, "Statements", 214, 48_000_000],
    [102, 1, "Tax 2025", 37, 9_200_000],
    [201, null, "Old projects", 4_812, 1_300_000_000],
    [202, null, "Empty", 0, 0],
  ] as const
).map(([folder_id, account_id, name, total, bytes]) => ({ folder_id, account_id, parent_id: null, name, path: name, total, bytes }));

const server = (account_id: number, folder_id: number, path: string): FolderLoc => ({ account_id, folder_id, local: false, path });

function seed(
  id: number,
  mode: TransferRecord["mode"],
  target: FolderLoc,
  state: TransferRecord["state"],
  done: number,
  total: number,
  failed: number,
  bytes_done: number,
  age: number,
  route: string,
  last_error: string | null,
  can_undo: boolean,
  origin: string,
): TransferRecord {
  const created_at = loadedAt - age;
  const updated_at = state === "running" ? loadedAt : created_at;
  return { id, mode, target, state, total, done, failed, bytes_done, created_at, updated_at, route, last_error, can_undo, origin };
}

const transfers: TransferRecord[] = [
  seed(41, "move", server(2, 3, "Archive"), "running", 12_480, 40_000, 0, 1_910_000_000, 10 * MIN, "imap-append", null, false, "user"),
  seed(40, "move", { account_id: 1, folder_id: 101, local: true, path: "Statements" }, "done", 12, 12, 0, 2_400_000, HOUR, "local", null, true, "rule:bank"),
  seed(39, "move", server(2, 2, "Projects"), "partial", 23, 25, 2, 5_100_000, 2 * HOUR, "imap-append", "imap: connection closed mid-body", true, "user"),
  seed(38, "copy", server(1, 4, "Archive"), "cancelled", 310, 900, 0, 88_000_000, 24 * HOUR, "eas-move", null, false, "user"),
  seed(37, "move", server(1, 2, "Bills"), "failed", 0, 3, 3, 0, 25 * HOUR, "agent-append", 'verification failed: the copy in "Bills" does not match the original (size/SHA-256); the original was kept', false, "user"),
];

/** The api instances that asked for something: each hears of the transfers followed from the mail backend. */
const listeners = new Set<DemoCtx>();

function fail(kind: string, message: string): never {
  throw { kind, message };
}

function locOf(f: LocalFolder): FolderLoc {
  return { account_id: f.account_id, folder_id: f.folder_id, local: true, path: f.path };
}

function findFolder(loc: { folder_id?: number } | null | undefined): LocalFolder {
  const f = localFolders.find((x) => x.folder_id === loc?.folder_id);
  return f ?? fail("notfound", `no local folder ${loc?.folder_id}`);
}

function findTransfer(id: unknown): TransferRecord {
  return transfers.find((t) => t.id === id) ?? fail("notfound", `no transfer ${id}`);
}

function preview(f: LocalFolder): FolderDeletePreview {
  return { folder: locOf(f), messages: f.total, bytes: f.bytes, only_copy: f.total, subfolders: 0 };
}

function touch(t: TransferRecord, patch: Partial<TransferRecord>): void {
  Object.assign(t, patch, { updated_at: Date.now() });
}

const withCtx =
  (h: (args: Record<string, any>, ctx: DemoCtx) => unknown) =>
  (args: Record<string, any>, ctx: DemoCtx) => {
    listeners.add(ctx);
    return h(args ?? {}, ctx);
  };

export const transferDemoHandlers: DemoHandlers = {
  local_folders: withCtx(({ accountId }): LocalFolderInfo[] =>
    localFolders
      .filter((f) => f.account_id === (accountId ?? null))
      .map((f) => ({ folder: locOf(f), parent_id: f.parent_id, name: f.name, total: f.total, bytes: f.bytes })),
  ),
  folder_create: withCtx(({ req }): FolderLoc => {
    const name = String(req?.name ?? "");
    if (!folderNameOk(name)) fail("invalid", "A folder name can't be blank or contain “/”.");
    const f: LocalFolder = {
      folder_id: 300 + localFolders.length,
      account_id: req?.account_id ?? null,
      parent_id: req?.parent_id ?? null,
      name,
      path: name,
      total: 0,
      bytes: 0,
    };
    localFolders.push(f);
    return locOf(f);
  }),
  folder_rename: withCtx(({ folder, name }) => {
    const f = findFolder(folder);
    if (!folderNameOk(String(name ?? ""))) fail("invalid", "A folder name can't be blank or contain “/”.");
    f.name = f.path = String(name);
    return null;
  }),
  folder_delete_preview: withCtx(({ folder }) => preview(findFolder(folder))),
  folder_delete: withCtx(({ folder, confirmed }) => {
    const f = findFolder(folder);
    if (f.total > 0 && !confirmed) fail("policy", `"${f.name}" holds the only copy of ${f.total} message(s); confirm to delete them`);
    localFolders.splice(localFolders.indexOf(f), 1);
    return preview(f);
  }),
  transfer: withCtx(({ req }) => {
    const r = req as TransferRequest;
    const now = Date.now();
    const t: TransferRecord = {
      id: 42 + transfers.length,
      mode: r.mode,
      target: r.target,
      state: "queued",
      total: r.sources?.length ?? 0,
      done: 0,
      failed: 0,
      bytes_done: 0,
      created_at: now,
      updated_at: now,
      route: r.target?.local ? "local" : "imap-append",
      last_error: null,
      can_undo: false,
      origin: "user",
    };
    transfers.unshift(t);
    for (const l of listeners) l.emit({ type: "transfer_progress", transfer: structuredClone(t) });
    return t.id;
  }),
  transfers_list: withCtx(() => transfers),
  transfer_cancel: withCtx(({ id }) => {
    touch(findTransfer(id), { state: "cancelled" });
    return null;
  }),
  transfer_retry: withCtx(({ id }) => {
    touch(findTransfer(id), { state: "running", last_error: null });
    return null;
  }),
  transfer_undo: withCtx(({ id }) => {
    touch(findTransfer(id), { can_undo: false });
    return [99];
  }),
};

// Following the mail backend's transfers -------------------------------------------------------

const MIRRORED_STATES: Record<string, TransferRecord["state"]> = {
  queued: "queued",
  running: "running",
  verifying: "running",
  done: "done",
  failed: "failed",
  cancelled: "cancelled",
};

const mirrored = new Map<number, TransferRecord>();
const lastSeen = new Map<number, TransferStatus>();

/** Puts a status of the mail backend into the list as a transfer record; true when it changed. */
export function mirrorStatus(st: TransferStatus, now = Date.now()): TransferRecord | null {
  if (lastSeen.get(st.transfer_id) === st) return null;
  lastSeen.set(st.transfer_id, st);
  let t = mirrored.get(st.transfer_id);
  if (!t) {
    const account = st.target_account_id;
    const target = folderLoc(accountsState.get().folders[account] ?? [], account, st.target_folder_id);
    t = {
      id: 42 + transfers.length,
      mode: st.mode,
      target,
      state: "queued",
      total: st.total,
      done: 0,
      failed: 0,
      bytes_done: 0,
      created_at: now,
      updated_at: now,
      route: target.local ? "local" : "imap-append",
      last_error: null,
      can_undo: false,
      origin: "user",
    };
    mirrored.set(st.transfer_id, t);
    transfers.unshift(t);
  }
  const state = MIRRORED_STATES[st.state] ?? st.state;
  Object.assign(t, {
    state,
    done: st.done,
    total: st.total,
    failed: state === "failed" ? Math.max(0, st.total - st.done) : 0,
    bytes_done: st.bytes_done ?? t.bytes_done,
    last_error: st.error ?? null,
    updated_at: now,
  });
  return t;
}

const UNDER_WAY = new Set(["queued", "running", "verifying"]);

function followMailTransfers(): void {
  // The world's transfers still under way are the status bar's too, under negative ids that no
  // transfer of the mail backend has, so that the panel and the status bar tell one story.
  const own: Record<number, TransferStatus> = {};
  for (const t of transfers) {
    if (!UNDER_WAY.has(t.state)) continue;
    own[-t.id] = {
      transfer_id: -t.id,
      state: t.state as TransferStatus["state"],
      done: t.done,
      total: t.total,
      target_account_id: t.target.account_id ?? 0,
      target_folder_id: t.target.folder_id,
      mode: t.mode,
      error: t.last_error,
    };
  }
  transfersState.set((s) => ({ items: { ...own, ...s.items } }));
  const sync = () => {
    for (const st of Object.values(transfersState.get().items)) {
      if (st.transfer_id < 0) continue;
      const t = mirrorStatus(st);
      if (t) for (const l of listeners) l.emit({ type: "transfer_progress", transfer: structuredClone(t) });
    }
  };
  sync();
  transfersState.subscribe(sync);
}

followMailTransfers();
