import type {
  Account,
  AboutInfo,
  DeleteReq,
  Folder,
  JunkReq,
  LicenceEntry,
  Listener,
  MessageContent,
  MessageSummary,
  MessagesPageReq,
  MoveReq,
  Page,
  RemoteContentAllow,
  SearchQuery,
  SetFlagsReq,
  Settings,
  SyncStatus,
  TransferReq,
  UnifiedPageReq,
} from "./types";

/**
 * The operations every view of the main and message windows calls: the desktop backend turns
 * each into a command, the demo backends answer from generated data. Every method rejects with
 * an AppError.
 */
export interface Backend {
  /** "desktop" inside the application, "mock" for the demo backends. */
  readonly kind: string;
  /** Subscribes to a window event; the unsubscribe function is returned at once. */
  listen(event: string, cb: Listener): () => void;

  account_add(req: unknown): Promise<Account>;
  account_list(): Promise<Account[]>;
  account_update(req: unknown): Promise<Account>;
  account_remove(accountId: number): Promise<null>;
  /** A new local store, filled again from the server; resolves with the kept damaged copy's path. */
  account_rebuild(accountId: number): Promise<string>;
  folders_list(accountId: number): Promise<Folder[]>;
  messages_page(req: MessagesPageReq, requestId?: number): Promise<Page<MessageSummary>>;
  unified_page(req: UnifiedPageReq, requestId?: number): Promise<Page<MessageSummary>>;
  message_get(accountId: number, id: number, requestId?: number): Promise<MessageContent>;
  attachment_save(
    accountId: number,
    messageId: number,
    attachmentId: number,
    destPath: string,
    requestId?: number,
  ): Promise<null>;
  attachment_path(accountId: number, messageId: number, attachmentId: number, requestId?: number): Promise<string>;
  attachment_open(accountId: number, messageId: number, attachmentId: number, confirmed?: boolean): Promise<unknown>;
  messages_set_flags(req: SetFlagsReq): Promise<null>;
  messages_move(req: MoveReq): Promise<null>;
  messages_delete(req: DeleteReq): Promise<null>;
  messages_junk(req: JunkReq): Promise<null>;
  remote_content_allow(accountId: number, req: RemoteContentAllow): Promise<null>;
  search(query: SearchQuery): Promise<number>;
  request_cancel(requestId: number): Promise<boolean>;
  transfer(req: TransferReq): Promise<{ transfer_id: number }>;

  calendar_range(req: unknown, requestId?: number): Promise<unknown[]>;
  event_create(ev: unknown): Promise<unknown>;
  event_update(ev: unknown): Promise<unknown>;
  event_delete(accountId: number, id: number): Promise<unknown>;
  occurrence_delete(accountId: number, id: number, occurrenceStart: number): Promise<unknown>;
  meeting_respond(req: unknown): Promise<unknown>;
  contacts_page(req: unknown, requestId?: number): Promise<Page<unknown>>;
  contact_create(c: unknown): Promise<unknown>;
  contact_update(c: unknown): Promise<unknown>;
  contact_delete(accountId: number, id: number): Promise<unknown>;
  import_file(path: string): Promise<unknown>;
  import_commit(preview: unknown): Promise<unknown>;
  export_event(accountId: number, id: number): Promise<unknown>;
  export_contact(accountId: number, id: number): Promise<unknown>;
  export_events(req: unknown): Promise<unknown>;
  export_contacts(req: unknown): Promise<unknown>;
  pim_draft_save(draft: unknown): Promise<unknown>;
  pim_draft_list(): Promise<unknown[]>;
  pim_draft_delete(key: string): Promise<unknown>;

  sync_now(accountId: number | null): Promise<null>;
  sync_status(): Promise<SyncStatus>;
  settings_get(): Promise<Settings>;
  settings_set(s: Settings): Promise<null>;
  app_about(): Promise<AboutInfo>;
  licences_list(): Promise<LicenceEntry[]>;
}
