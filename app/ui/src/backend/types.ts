// The core's records as the front-end receives them (snake_case keys, as the core writes them).

export type ErrorKind =
  | "auth"
  | "network"
  | "server"
  | "policy"
  | "notfound"
  | "invalid"
  | "io"
  | "cancelled"
  | "conflict";

export interface AppError {
  kind: ErrorKind;
  message: string;
}

export interface Addr {
  name: string | null;
  email: string;
}

export interface ImapSettings {
  enabled: boolean;
  host: string;
  port: number;
  username: string;
  tls_pin_sha256?: string[];
}

export interface Account {
  id: number;
  email: string;
  display_name: string;
  server_url: string;
  protocol_version: string;
  signature_html: string | null;
  sort_order: number;
  imap: ImapSettings | null;
}

export type FolderKind =
  | "inbox"
  | "drafts"
  | "sent"
  | "trash"
  | "junk"
  | "outbox"
  | "user"
  | "calendar"
  | "contacts"
  | "tasks";

export interface Folder {
  id: number;
  account_id: number;
  parent_id: number | null;
  name: string;
  kind: FolderKind;
  unread: number;
  total: number;
  /** Set on folders kept on this computer (the desktop backend's merge, the demo). */
  local?: boolean;
}

export type Importance = "low" | "normal" | "high";
export type LastVerb = "reply_to_sender" | "reply_to_all" | "forward" | null;

export interface MessageSummary {
  id: number;
  account_id: number;
  folder_id: number;
  from: Addr;
  to_preview: string;
  subject: string;
  preview: string;
  date: number;
  read: boolean;
  flagged: boolean;
  has_attachments: boolean;
  importance: Importance;
  size: number;
  conversation_id: string | null;
  last_verb: LastVerb;
  keywords: string[];
  key: string;
}

export interface MessageAttachment {
  id: number;
  name: string;
  mime: string;
  size: number;
  inline: boolean;
  content_id: string | null;
}

export interface MessageContent {
  summary: MessageSummary;
  to: Addr[];
  cc: Addr[];
  bcc: Addr[];
  reply_to: Addr[];
  html: string | null;
  text: string | null;
  attachments: MessageAttachment[];
  remote_content_blocked: boolean;
  /** Remote content may load (the user's choice or the setting); the frame's policy follows it. */
  remote_content_allowed: boolean;
  meeting: MeetingInfo | null;
  /** The body is not stored and the server could not be reached: it comes with a later opening. */
  body_pending?: boolean;
}

/** The meeting a message carries (an invitation or an update). */
export interface MeetingInfo {
  start: number;
  end: number;
  location: string | null;
  organizer: Addr | string | null;
  all_day: boolean;
  event_id: string | number | null;
  response: string | null;
}

export interface Page<T> {
  total: number;
  items: T[];
}

export type SortField = "date" | "from" | "subject" | "size" | "flag" | "importance";
export interface Sort {
  field: SortField;
  dir: "asc" | "desc";
}

export interface MessagesPageReq {
  account_id: number;
  folder_id: number;
  sort: Sort;
  offset: number;
  limit: number;
}

export type UnifiedView = "all_inboxes" | "flagged" | "unread";
export interface UnifiedPageReq {
  view: UnifiedView;
  sort: Sort;
  offset: number;
  limit: number;
}

export interface SetFlagsReq {
  account_id: number;
  ids: number[];
  read: boolean | null;
  flagged: boolean | null;
}
export interface MoveReq {
  account_id: number;
  ids: number[];
  target_folder_id: number;
}
export interface DeleteReq {
  account_id: number;
  ids: number[];
  permanent?: boolean;
}
export interface JunkReq {
  account_id: number;
  ids: number[];
  junk: boolean;
}
export interface RemoteContentAllow {
  sender: string;
  allow: boolean;
}

export interface SearchQuery {
  request_id: number;
  text: string;
  account_id: number | null;
  folder_id: number | null;
  from: string | null;
  date_from: number | null;
  date_to: number | null;
  has_attachments: boolean | null;
  offset: number;
  limit: number;
  server?: boolean;
}

export interface SearchBatch {
  request_id: number;
  source: "local" | "server";
  items: MessageSummary[];
  total: number | null;
  account_id: number;
  done: boolean;
}

export interface Settings {
  theme: string;
  density: string;
  reading_pane: string;
  remote_content: string;
  sync_window_days: number;
  /** Null: no budget, everything is kept. */
  cache_budget_bytes: number | null;
  data_dir: string | null;
  max_server_requests: number;
}

export interface AccountSyncStatus {
  account_id: number;
  state: string;
  last_sync: number | null;
  backfill_done: number;
  backfill_total: number;
  outbox_pending: number;
  message: string | null;
  /** Why the account is offline or in error: "unreachable", "password", "certificate",
   * "unreadable", "refused", "damaged" or "server"; null when none of these. */
  reason?: string | null;
  /** The account's damaged database file, when the account waits for a rebuild. */
  damaged_store?: string | null;
}

export interface SyncStatus {
  accounts: AccountSyncStatus[];
  cache_bytes: number;
  cache_budget: number | null;
}

export interface AboutInfo {
  app_version: string;
  git_commit: string;
  build_date: string;
  shell_version: string;
  webview_version: string;
  os: string;
  eas_protocol_version: string;
  server: { url: string; version?: string | null } | null;
  /** The web processes' sandbox: "on", or "off: {reason}"; absent where it is not known. */
  web_sandbox?: string | null;
}

export interface LicenceEntry {
  name: string;
  licence: string;
  text?: string | null;
}

/** Where a folder lies, as the transfer and rules commands name it. */
export interface FolderLoc {
  account_id: number | null;
  folder_id: number;
  local: boolean;
  path: string;
}

export interface MsgRef {
  folder: FolderLoc;
  id: number;
  key: string;
}

export interface TransferItem {
  account_id: number;
  folder_id: number;
  id: number;
}

export interface TransferReq {
  items: TransferItem[];
  target_account_id: number;
  target_folder_id: number;
  mode: "move" | "copy";
}

export type TransferState = "queued" | "running" | "verifying" | "done" | "failed" | "cancelled";

export interface TransferStatus {
  transfer_id: number;
  state: TransferState;
  done: number;
  total: number;
  target_account_id: number;
  target_folder_id: number;
  mode: "move" | "copy";
  error: string | null;
  /** The bytes copied so far, where the backend tells them (the browser demo does). */
  bytes_done?: number;
}

/** The updater's state as the shell reports it (update_status, app://update). */
export type UpdateState =
  | "disabled"
  | "idle"
  | "checking"
  | "up_to_date"
  | "downloading"
  | "ready"
  | "available"
  | "failed"
  | "installing";

export interface UpdateStatus {
  state: UpdateState;
  current_version: string;
  version: string | null;
  notes: string | null;
  reason: string | null;
  checked_at: number | null;
  later: boolean;
  self_update: boolean;
}

export type Listener = (payload: unknown) => void;
