// The records a message being written exchanges with the core (snake_case, as the core writes
// them), the request that opens a compose (camelCase: only the front-end uses it), and the
// operations of the compose backend.
import type { Account, Addr, Importance, MessageContent } from "../backend/types";

export type ComposeMode = "new" | "reply" | "reply_all" | "forward";
export type ComposeFocus = "to" | "cc" | "bcc" | "subject" | "body";

export interface DraftWindow {
  x: number | null;
  y: number | null;
  width: number;
  height: number;
  maximized: boolean;
}

export interface ComposeUiState {
  open: boolean;
  selection_start: number;
  selection_end: number;
  focus: ComposeFocus | null;
  window: DraftWindow | null;
}

export interface DraftAttachment {
  id: number;
  name: string;
  mime: string;
  size: number;
  inline: boolean;
  content_id: string | null;
}

export interface Draft {
  /** null asks the core to create a new draft. */
  id: number | null;
  account_id: number;
  to: Addr[];
  cc: Addr[];
  bcc: Addr[];
  subject: string;
  /** null for a plain-text body. */
  html: string | null;
  text: string | null;
  attachments: DraftAttachment[];
  mode: ComposeMode;
  source_message_id: number | null;
  importance: Importance;
  read_receipt: boolean;
  ui: ComposeUiState;
  revision: number;
  saved_at: number;
}

/** A local file (from a dialog, a native drop or the staging folder) or an attachment of a stored message. */
/** A file (under `name` when given, else its own name), or an attachment of a stored message. */
export type DraftAttachmentSource = { path: string; inline: boolean; name?: string } | { message_id: number; attachment_id: number };

export interface DraftSaveResult {
  id: number;
  revision: number;
  saved_at: number;
  conflict_copy_id: number | null;
}

export interface SendQueued {
  account_id: number;
  draft_id: number;
}

export type OutboxState = "queued" | "sending" | "retrying" | "failed";

export interface OutboxEntry {
  account_id: number;
  draft_id: number;
  subject: string;
  state: OutboxState;
  attempts: number;
  next_attempt: number | null;
  error: string | null;
  /** For an entry in "sending": when its attempt began; with an error, it waits for the server to confirm it. */
  sending_since: number | null;
}

export interface RecipientsSuggestReq {
  query: string;
  account_id: number | null;
  limit: number;
}

export interface RecipientSuggestion {
  addr: Addr;
  source: "contact" | "recent";
  account_id: number;
}

export interface DraftConflict {
  account_id: number;
  draft_id: number;
  copy_id: number;
}

/** The request a compose is opened with. */
export interface ComposeOptions {
  accountId?: number;
  draftId?: number;
  mode?: ComposeMode;
  sourceMessageId?: number;
  to?: Addr[];
  cc?: Addr[];
  bcc?: Addr[];
  subject?: string;
  /** A plain-text body (from a mailto: link). */
  body?: string;
  attachments?: DraftAttachmentSource[];
}

/** A file of the page (paste, drop, file input): a blob with a name. */
export interface PageFile extends Blob {
  readonly name: string;
}

export type StageProgress = (done: number, total: number) => void;

/** What a message being written needs of the core. Every operation rejects with what the core sent. */
export interface ComposeBackend {
  account_list(): Promise<Account[]>;
  message_get(accountId: number, id: number): Promise<MessageContent>;
  draft_save(draft: Draft): Promise<DraftSaveResult>;
  draft_get(accountId: number, draftId: number): Promise<Draft>;
  drafts_open(): Promise<Draft[]>;
  draft_attach(accountId: number, draftId: number, source: DraftAttachmentSource): Promise<DraftAttachment>;
  draft_detach(accountId: number, draftId: number, attachmentId: number): Promise<void>;
  draft_close(accountId: number, draftId: number, keep: boolean): Promise<void>;
  draft_delete(accountId: number, draftId: number): Promise<void>;
  compose_send(draft: Draft): Promise<SendQueued>;
  outbox_list(accountId: number | null): Promise<OutboxEntry[]>;
  recipients_suggest(req: RecipientsSuggestReq): Promise<RecipientSuggestion[]>;
  attachment_path(accountId: number, messageId: number, attachmentId: number): Promise<string>;
  stage_bytes(name: string, file: Blob, progress?: StageProgress): Promise<string>;
  resolve_blob_url(url: string): string;
  listen(name: ComposeEventName, handler: (payload: unknown) => void): () => void;
}

/** The names `listen` takes and the window events they stand for. */
export const COMPOSE_EVENTS = {
  sync_progress: "sync://progress",
  mail_new: "mail://new",
  folder_changed: "folder://changed",
  folders_changed: "folders://changed",
  search_batch: "search://batch",
  fetch_progress: "fetch://progress",
  outbox_changed: "outbox://changed",
  draft_conflict: "draft://conflict",
  account_state: "account://state",
  error: "app://error",
} as const;

export type ComposeEventName = keyof typeof COMPOSE_EVENTS;
