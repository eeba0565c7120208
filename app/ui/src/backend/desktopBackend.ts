// The backend of the desktop application: each method invokes one command of the core with
// snake_case arguments. Two methods merge on their own: folders_list adds the account's local
// folders, and transfer names its folders by location.
import { invoke, listenEvent, subscribe } from "../platform";
import type { Backend } from "./backend";
import { toAppError } from "./errors";
import { folderLoc } from "./folderLoc";
import type { Folder, Listener, MsgRef, TransferReq, TransferState, TransferStatus } from "./types";

/** Method name → the argument keys of its command, in the order of the method's parameters. */
export const COMMAND_ARGS = {
  account_add: ["req"],
  account_list: [],
  account_update: ["req"],
  account_remove: ["account_id"],
  account_rebuild: ["account_id"],
  messages_page: ["req", "request_id"],
  unified_page: ["req", "request_id"],
  message_get: ["account_id", "id", "request_id"],
  attachment_save: ["account_id", "message_id", "attachment_id", "dest_path", "request_id"],
  attachment_path: ["account_id", "message_id", "attachment_id", "request_id"],
  attachment_open: ["account_id", "message_id", "attachment_id", "confirmed"],
  messages_set_flags: ["req"],
  messages_move: ["req"],
  messages_delete: ["req"],
  messages_junk: ["req"],
  remote_content_allow: ["account_id", "req"],
  search: ["query"],
  request_cancel: ["request_id"],
  calendar_range: ["req", "request_id"],
  event_create: ["ev"],
  event_update: ["ev"],
  event_delete: ["account_id", "id"],
  occurrence_delete: ["account_id", "id", "occurrence_start"],
  meeting_respond: ["req"],
  contacts_page: ["req", "request_id"],
  contact_create: ["c"],
  contact_update: ["c"],
  contact_delete: ["account_id", "id"],
  import_file: ["path"],
  import_commit: ["preview"],
  export_event: ["account_id", "id"],
  export_contact: ["account_id", "id"],
  export_events: ["req"],
  export_contacts: ["req"],
  pim_draft_save: ["draft"],
  pim_draft_list: [],
  pim_draft_delete: ["key"],
  sync_now: ["account_id"],
  sync_status: [],
  settings_get: [],
  settings_set: ["s"],
  app_about: [],
  licences_list: [],
} as const satisfies Record<string, readonly string[]>;

const TRANSFER_STATES: Record<string, TransferState> = {
  queued: "queued",
  running: "running",
  paused: "running",
  done: "done",
  partial: "failed",
  failed: "failed",
  cancelled: "cancelled",
};

interface TransferProgress {
  transfer: {
    id: number;
    state: string;
    done: number;
    total: number;
    target?: { account_id?: number | null; folder_id: number } | null;
    mode: "move" | "copy";
    last_error?: string | null;
  };
}

/** The front-end's transfer status from a "transfer://progress" payload. */
export function transferStatus(p: TransferProgress): TransferStatus {
  const t = p.transfer;
  return {
    transfer_id: t.id,
    state: TRANSFER_STATES[t.state] ?? (t.state as TransferState),
    done: t.done,
    total: t.total,
    target_account_id: t.target?.account_id ?? 0,
    target_folder_id: t.target?.folder_id ?? 0,
    mode: t.mode,
    error: t.last_error ?? null,
  };
}

interface LocalFolderEntry {
  folder: { folder_id: number; account_id?: number | null };
  parent_id: number | null;
  name: string;
  total: number;
}

async function call<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  try {
    return await invoke<T>(cmd, args);
  } catch (e) {
    throw toAppError(e);
  }
}

export interface DesktopOptions {
  /** The folders known for an account (the accounts state); defaults to the last folders_list. */
  foldersOf?: (accountId: number) => readonly Folder[] | undefined;
}

export function createDesktopBackend(options: DesktopOptions = {}): Backend {
  const lastFolders = new Map<number, Folder[]>();
  const foldersOf = options.foldersOf ?? ((id: number) => lastFolders.get(id));

  const methods: Record<string, (...args: unknown[]) => Promise<unknown>> = {};
  for (const [method, keys] of Object.entries(COMMAND_ARGS)) {
    methods[method] = (...args: unknown[]) => {
      if (keys.length === 0) return call(method);
      const body: Record<string, unknown> = {};
      keys.forEach((k, i) => (body[k] = args[i] ?? null));
      return call(method, body);
    };
  }

  async function localFolders(accountId: number): Promise<Folder[]> {
    try {
      const entries = await invoke<LocalFolderEntry[]>("local_folders", {
        accountId: accountId === 0 ? null : accountId,
      });
      return (entries ?? []).map((e) => ({
        id: e.folder.folder_id,
        account_id: e.folder.account_id ?? 0,
        parent_id: e.parent_id,
        name: e.name,
        kind: "user",
        unread: 0,
        total: e.total,
        local: true,
      }));
    } catch {
      return [];
    }
  }

  async function folders_list(accountId: number): Promise<Folder[]> {
    const list =
      accountId === 0
        ? await localFolders(0)
        : await Promise.all([call<Folder[]>("folders_list", { account_id: accountId }), localFolders(accountId)]).then(
            ([own, local]) => [...own, ...local],
          );
    lastFolders.set(accountId, list);
    return list;
  }

  async function transfer(req: TransferReq): Promise<{ transfer_id: number }> {
    const loc = (account: number, folder: number) => folderLoc(foldersOf(account) ?? [], account, folder);
    const sources: MsgRef[] = req.items.map((it) => ({
      folder: loc(it.account_id, it.folder_id),
      id: it.id,
      key: "",
    }));
    const transfer_id = await call<number>("transfer", {
      req: { sources, target: loc(req.target_account_id, req.target_folder_id), mode: req.mode },
    });
    return { transfer_id };
  }

  function listen(event: string, cb: Listener): () => void {
    if (event === "transfer://status") {
      return subscribe(() =>
        listenEvent<TransferProgress>("transfer://progress", (m) => cb(transferStatus(m.payload))),
      );
    }
    return subscribe(() => listenEvent(event, (m) => cb(m.payload)));
  }

  return { ...methods, kind: "desktop", folders_list, transfer, listen } as unknown as Backend;
}
