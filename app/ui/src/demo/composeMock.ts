// The compose backend of the browser demo: drafts, their attachments, staged uploads and an
// outbox kept in IndexedDB, so that drafts survive a reload, and a simulated send with delays,
// retries ("transient@") and rejections ("reject@"). Docked in the main window's preview, it
// takes accounts and messages from the main demo backend.
import { appError } from "../backend/errors";
import type { Account, Addr, MessageContent } from "../backend/types";
import { addrKey } from "../compose/addresses";
import { BLOB_URL_BASE, parseBlobUrl } from "../compose/blobUrls";
import type {
  ComposeBackend,
  ComposeEventName,
  Draft,
  DraftAttachment,
  DraftAttachmentSource,
  DraftSaveResult,
  OutboxEntry,
  OutboxState,
  RecipientSuggestion,
  RecipientsSuggestReq,
  SendQueued,
  StageProgress,
} from "../compose/types";
import { DEFAULT_RECENT, MOCK_ACCOUNTS, PLACEHOLDER_PNG, SUGGESTION_CONTACTS, mockMessages, placeholderBytes } from "./composeData";

export const COMPOSE_DB = "morvane-compose-mock";
const STORES = ["drafts", "blobs", "staging", "outbox", "meta"] as const;
type StoreName = (typeof STORES)[number];
const RETRY_MS = 500;
const STAGE_STEP_MS = 15;
const MIB = 1_048_576;
const RECENT_MAX = 50;

interface DraftRow {
  key: string;
  draft: Draft;
}
function dataUrl(mime: string, bytes: Uint8Array): string {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return `data:${mime};base64,${btoa(binary)}`;
}

interface BytesRow {
  key: string;
  data: Uint8Array;
  name: string;
  mime: string;
  /** The size the attachment shows when its bytes only stand in for it. */
  size?: number;
}
interface OutboxRow {
  key: string;
  draft: Draft;
  state: OutboxState;
  attempts: number;
  next_attempt: number | null;
  error: string | null;
}

/** The main demo backend's part in docked mode. */
export interface MainDemoSource {
  account_list(): Promise<Account[]>;
  message_get(accountId: number, id: number): Promise<MessageContent>;
  /** The main demo's lists learn what compose wrote: saved drafts in Drafts, sent mail in Sent Items. */
  mock_draft_saved?(draft: Draft): Promise<unknown>;
  mock_draft_removed?(accountId: number, draftId: number): Promise<unknown>;
  mock_sent?(draft: Draft): Promise<unknown>;
  /** A file the calendar or contacts demo wrote (an exported event or contact). */
  pim_mock_read_file?(path: string): Promise<{ name: string; text: string } | null>;
}

export interface MockComposeOptions {
  /** Database name ("morvane-compose-mock"). */
  name?: string;
  /** How long one send attempt takes (400 ms). */
  sendDelayMs?: number;
  main?: MainDemoSource;
  indexedDB?: IDBFactory;
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));
const draftKey = (accountId: number, draftId: number) => `${accountId}/${draftId}`;
const blobKeyOf = (accountId: number, draftId: number, attachmentId: number) => `${accountId}/${-draftId}/${attachmentId}`;

function request<T>(r: IDBRequest<T>): Promise<T> {
  return new Promise((ok, fail) => {
    r.onsuccess = () => ok(r.result);
    r.onerror = () => fail(r.error);
  });
}

function uuid(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  return Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, "0")).join("");
}

export class MockComposeBackend implements ComposeBackend {
  private readonly handlers = new Map<string, Set<(payload: unknown) => void>>();
  private readonly objectUrls = new Map<string, string>();
  private readonly messages = mockMessages();
  private readonly sending = new Set<string>();
  private recent: Addr[] = DEFAULT_RECENT;
  private closed = false;

  private constructor(
    private readonly db: IDBDatabase,
    private readonly sendDelayMs: number,
    private readonly main: MainDemoSource | undefined,
  ) {}

  static async open(options: MockComposeOptions = {}): Promise<MockComposeBackend> {
    const factory = options.indexedDB ?? indexedDB;
    const open = factory.open(options.name ?? COMPOSE_DB, 1);
    open.onupgradeneeded = () => {
      for (const s of STORES) if (!open.result.objectStoreNames.contains(s)) open.result.createObjectStore(s, { keyPath: "key" });
    };
    const db = await request(open);
    const b = new MockComposeBackend(db, options.sendDelayMs ?? 400, options.main);
    const [blobs, recent, outbox, drafts] = await b.tx(["blobs", "meta", "outbox", "drafts"], "readonly", (t) =>
      Promise.all([
        request(t.objectStore("blobs").getAll() as IDBRequest<BytesRow[]>),
        request(t.objectStore("meta").get("recent") as IDBRequest<{ key: string; v: Addr[] } | undefined>),
        request(t.objectStore("outbox").getAll() as IDBRequest<OutboxRow[]>),
        request(t.objectStore("drafts").getAll() as IDBRequest<DraftRow[]>),
      ]),
    );
    for (const row of blobs) b.register(row);
    // The main demo starts afresh with every page: it learns the drafts kept from before.
    for (const row of drafts) b.tellMain((m) => m.mock_draft_saved?.(row.draft));
    if (recent?.v?.length) b.recent = recent.v;
    for (const row of outbox) if (row.state !== "failed") b.startSending(row.key);
    return b;
  }

  /** Stops the send loops and closes the database (tests, reloads). */
  close(): void {
    this.closed = true;
    this.db.close();
  }

  // Runs `work` in one transaction and answers once it has committed; a failure aborts it.
  private async tx<T>(stores: readonly StoreName[], mode: IDBTransactionMode, work: (t: IDBTransaction) => Promise<T>): Promise<T> {
    const t = this.db.transaction(stores as StoreName[], mode, { durability: "strict" });
    const done = new Promise<void>((ok, fail) => {
      t.oncomplete = () => ok();
      t.onabort = () => fail(t.error ?? new Error("transaction aborted"));
      t.onerror = () => fail(t.error);
    });
    let result: T;
    try {
      result = await work(t);
    } catch (e) {
      try {
        t.abort();
      } catch {
        // already finished
      }
      done.catch(() => {});
      throw e;
    }
    await done;
    return result;
  }

  private async nextId(t: IDBTransaction): Promise<number> {
    const meta = t.objectStore("meta");
    const row = (await request(meta.get("id"))) as { key: string; v: number } | undefined;
    const id = (row?.v ?? 1000) + 1;
    await request(meta.put({ key: "id", v: id }));
    return id;
  }

  private register(row: BytesRow): void {
    const address = BLOB_URL_BASE + row.key;
    const old = this.objectUrls.get(address);
    if (old?.startsWith("blob:")) URL.revokeObjectURL(old);
    // A picture as a data: address: the quote frame, of an opaque origin, cannot load the page's
    // blob: addresses (the shell serves its own scheme instead).
    this.objectUrls.set(
      address,
      row.mime.startsWith("image/") ? dataUrl(row.mime, row.data) : URL.createObjectURL(new Blob([row.data as BlobPart], { type: row.mime })),
    );
  }

  private unregister(key: string): void {
    const address = BLOB_URL_BASE + key;
    const url = this.objectUrls.get(address);
    if (url?.startsWith("blob:")) URL.revokeObjectURL(url);
    this.objectUrls.delete(address);
  }

  private emit(type: string, payload: Record<string, unknown>): void {
    for (const h of [...(this.handlers.get(type) ?? [])]) h({ type, ...payload });
  }

  listen(name: ComposeEventName, handler: (payload: unknown) => void): () => void {
    let set = this.handlers.get(name);
    if (!set) this.handlers.set(name, (set = new Set()));
    set.add(handler);
    return () => void set.delete(handler);
  }

  async account_list(): Promise<Account[]> {
    if (this.main) return this.main.account_list();
    return structuredClone(MOCK_ACCOUNTS);
  }

  async message_get(accountId: number, id: number): Promise<MessageContent> {
    if (this.main) {
      try {
        return await this.main.message_get(accountId, id);
      } catch {
        // not one of the main demo's messages: the samples below may have it
      }
    }
    const m = this.messages.get(id);
    if (!m || m.summary.account_id !== accountId) throw appError("notfound", "message");
    return structuredClone(m);
  }

  private async saveIn(t: IDBTransaction, draft: Draft): Promise<Draft> {
    const drafts = t.objectStore("drafts");
    const id = draft.id ?? (await this.nextId(t));
    const old = (await request(drafts.get(draftKey(draft.account_id, id)))) as DraftRow | undefined;
    const stored: Draft = {
      ...structuredClone(draft),
      id,
      revision: (old?.draft.revision ?? 0) + 1,
      saved_at: Date.now(),
      attachments: old?.draft.attachments ?? [],
    };
    await request(drafts.put({ key: draftKey(draft.account_id, id), draft: stored }));
    return stored;
  }

  // Tells the main demo's lists; they are a view, so a failure there is not the save's.
  private tellMain(call: (main: MainDemoSource) => Promise<unknown> | undefined): void {
    if (!this.main) return;
    try {
      void call(this.main)?.catch(() => undefined);
    } catch {
      // a main demo without the hook
    }
  }

  async draft_save(draft: Draft): Promise<DraftSaveResult> {
    const d = await this.tx(["drafts", "meta"], "readwrite", (t) => this.saveIn(t, draft));
    this.tellMain((m) => m.mock_draft_saved?.(d));
    return { id: d.id as number, revision: d.revision, saved_at: d.saved_at, conflict_copy_id: null };
  }

  async draft_get(accountId: number, draftId: number): Promise<Draft> {
    const row = await this.tx(["drafts"], "readonly", (t) => request(t.objectStore("drafts").get(draftKey(accountId, draftId))));
    if (!row) throw appError("notfound", "draft");
    return (row as DraftRow).draft;
  }

  async drafts_open(): Promise<Draft[]> {
    const rows = (await this.tx(["drafts"], "readonly", (t) => request(t.objectStore("drafts").getAll()))) as DraftRow[];
    return rows.map((r) => r.draft).filter((d) => d.ui.open);
  }

  /** The bytes of a source; `size` is the message's own size of an attachment the bytes stand in for. */
  private async bytesFor(
    accountId: number,
    source: DraftAttachmentSource,
  ): Promise<{ data: Uint8Array; name: string; mime: string; inline: boolean; size?: number }> {
    if ("path" in source) {
      const path = source.path;
      if (path.startsWith("mock://")) {
        const file = await this.main?.pim_mock_read_file?.(path);
        if (!file) throw appError("io", `${path}: not found`);
        const name = source.name || file.name;
        const mime = /\.ics$/i.test(name) ? "text/calendar" : /\.vcf$/i.test(name) ? "text/vcard" : "text/plain";
        return { data: new TextEncoder().encode(file.text), name, mime, inline: source.inline };
      }
      const row = path.startsWith("stage://")
        ? await this.tx(["staging"], "readonly", (t) => request(t.objectStore("staging").get(path)))
        : await this.tx(["blobs"], "readonly", (t) =>
            request(t.objectStore("blobs").get(path.startsWith(BLOB_URL_BASE) ? path.slice(BLOB_URL_BASE.length) : path)),
          );
      if (!row) throw appError("io", `${path}: not found`);
      const r = row as BytesRow;
      return { data: r.data, name: source.name || r.name, mime: r.mime, inline: source.inline, size: r.size };
    }
    const message = await this.message_get(accountId, source.message_id);
    const att = message.attachments.find((a) => a.id === source.attachment_id);
    if (!att) throw appError("notfound", "attachment");
    let data: Uint8Array;
    if (att.mime === "image/png") data = placeholderBytes();
    else {
      const head = `mock ${att.name}\n`;
      data = new TextEncoder().encode(head.padEnd(Math.min(Math.max(att.size, head.length), 4096), "."));
    }
    return { data, name: att.name, mime: att.mime, inline: att.inline, size: att.size };
  }

  async draft_attach(accountId: number, draftId: number, source: DraftAttachmentSource): Promise<DraftAttachment> {
    const bytes = await this.bytesFor(accountId, source);
    const id = await this.tx(["meta"], "readwrite", (t) => this.nextId(t));
    const att: DraftAttachment = {
      id,
      name: bytes.name,
      mime: bytes.mime,
      // A carried attachment keeps the size the message gives it: the demo's bytes only stand in.
      size: bytes.size ?? bytes.data.byteLength,
      inline: bytes.inline,
      content_id: bytes.inline ? `att${id}@morvane` : null,
    };
    const blob: BytesRow = { key: blobKeyOf(accountId, draftId, id), data: bytes.data, name: bytes.name, mime: bytes.mime, size: att.size };
    await this.tx(["drafts", "blobs"], "readwrite", async (t) => {
      const drafts = t.objectStore("drafts");
      const row = (await request(drafts.get(draftKey(accountId, draftId)))) as DraftRow | undefined;
      if (!row) throw appError("notfound", "draft");
      await request(t.objectStore("blobs").put(blob));
      row.draft.attachments = [...row.draft.attachments, att];
      await request(drafts.put(row));
    });
    this.register(blob);
    return att;
  }

  async draft_detach(accountId: number, draftId: number, attachmentId: number): Promise<void> {
    const key = blobKeyOf(accountId, draftId, attachmentId);
    await this.tx(["drafts", "blobs"], "readwrite", async (t) => {
      const drafts = t.objectStore("drafts");
      const row = (await request(drafts.get(draftKey(accountId, draftId)))) as DraftRow | undefined;
      if (row) {
        row.draft.attachments = row.draft.attachments.filter((a) => a.id !== attachmentId);
        await request(drafts.put(row));
      }
      await request(t.objectStore("blobs").delete(key));
    });
    this.unregister(key);
  }

  private async deleteDraft(accountId: number, draftId: number): Promise<void> {
    const keys = await this.tx(["drafts", "blobs"], "readwrite", async (t) => {
      const drafts = t.objectStore("drafts");
      const row = (await request(drafts.get(draftKey(accountId, draftId)))) as DraftRow | undefined;
      if (!row) return [];
      const keys = row.draft.attachments.map((a) => blobKeyOf(accountId, draftId, a.id));
      for (const k of keys) await request(t.objectStore("blobs").delete(k));
      await request(drafts.delete(row.key));
      return keys;
    });
    keys.forEach((k) => this.unregister(k));
    this.tellMain((m) => m.mock_draft_removed?.(accountId, draftId));
  }

  async draft_close(accountId: number, draftId: number, keep: boolean): Promise<void> {
    if (!keep) return this.deleteDraft(accountId, draftId);
    await this.tx(["drafts"], "readwrite", async (t) => {
      const drafts = t.objectStore("drafts");
      const row = (await request(drafts.get(draftKey(accountId, draftId)))) as DraftRow | undefined;
      if (!row) return;
      row.draft.ui = { ...row.draft.ui, open: false };
      await request(drafts.put(row));
    });
  }

  draft_delete(accountId: number, draftId: number): Promise<void> {
    return this.deleteDraft(accountId, draftId);
  }

  async compose_send(draft: Draft): Promise<SendQueued> {
    if (!draft.to.length && !draft.cc.length && !draft.bcc.length) throw appError("invalid", "Add at least one recipient.");
    const stored = await this.tx(["drafts", "outbox", "meta"], "readwrite", async (t) => {
      const d = await this.saveIn(t, { ...draft, ui: { ...draft.ui, open: false } });
      const key = draftKey(d.account_id, d.id as number);
      await request(t.objectStore("drafts").delete(key));
      const row: OutboxRow = { key, draft: d, state: "queued", attempts: 0, next_attempt: null, error: null };
      await request(t.objectStore("outbox").put(row));
      return d;
    });
    this.tellMain((m) => m.mock_draft_removed?.(stored.account_id, stored.id as number));
    await this.announce(stored.account_id);
    this.startSending(draftKey(stored.account_id, stored.id as number));
    return { account_id: stored.account_id, draft_id: stored.id as number };
  }

  private async outboxRows(): Promise<OutboxRow[]> {
    return (await this.tx(["outbox"], "readonly", (t) => request(t.objectStore("outbox").getAll()))) as OutboxRow[];
  }

  async outbox_list(accountId: number | null): Promise<OutboxEntry[]> {
    return (await this.outboxRows())
      .filter((r) => accountId === null || r.draft.account_id === accountId)
      .map((r) => ({
        account_id: r.draft.account_id,
        draft_id: r.draft.id as number,
        subject: r.draft.subject,
        state: r.state,
        attempts: r.attempts,
        next_attempt: r.next_attempt,
        error: r.error,
        sending_since: null,
      }));
  }

  private async announce(accountId: number): Promise<void> {
    const pending = (await this.outboxRows()).filter((r) => r.draft.account_id === accountId && r.state !== "failed").length;
    this.emit("outbox_changed", { account_id: accountId, pending });
  }

  private putOutbox(row: OutboxRow): Promise<void> {
    return this.tx(["outbox"], "readwrite", async (t) => {
      await request(t.objectStore("outbox").put(row));
    });
  }

  private startSending(key: string): void {
    if (this.sending.has(key)) return;
    this.sending.add(key);
    void this.sendLoop(key)
      .catch((e) => {
        if (!this.closed) console.warn("demo send failed:", e);
      })
      .finally(() => this.sending.delete(key));
  }

  private async sendLoop(key: string): Promise<void> {
    for (;;) {
      if (this.closed) return;
      const row = (await this.tx(["outbox"], "readonly", (t) => request(t.objectStore("outbox").get(key)))) as OutboxRow | undefined;
      if (!row || row.state === "failed") return;
      const before = row.attempts;
      const accountId = row.draft.account_id;
      Object.assign(row, { state: "sending", attempts: before + 1, next_attempt: null });
      await this.putOutbox(row);
      await this.announce(accountId);
      await sleep(this.sendDelayMs);
      if (this.closed) return;
      const emails = [...row.draft.to, ...row.draft.cc, ...row.draft.bcc].map(addrKey);
      if (emails.some((e) => e.startsWith("reject@"))) {
        Object.assign(row, { state: "failed", error: "Recipient rejected by server (550 5.1.1)" });
        await this.tx(["outbox", "drafts"], "readwrite", async (t) => {
          await request(t.objectStore("outbox").put(row));
          await request(t.objectStore("drafts").put({ key, draft: row.draft }));
        });
        this.tellMain((m) => m.mock_draft_saved?.(row.draft));
        await this.announce(accountId);
        return;
      }
      if (emails.some((e) => e.startsWith("transient@")) && before < 2) {
        Object.assign(row, { state: "retrying", error: "Network unreachable", next_attempt: Date.now() + RETRY_MS });
        await this.putOutbox(row);
        await this.announce(accountId);
        await sleep(RETRY_MS);
        continue;
      }
      await this.delivered(row);
      await this.announce(accountId);
      return;
    }
  }

  private async delivered(row: OutboxRow): Promise<void> {
    const d = row.draft;
    const blobKeys = d.attachments.map((a) => blobKeyOf(d.account_id, d.id as number, a.id));
    const seen = new Set<string>();
    const recent: Addr[] = [];
    for (const a of [...d.to, ...d.cc, ...this.recent]) {
      const k = addrKey(a);
      if (!k || seen.has(k)) continue;
      seen.add(k);
      recent.push(a);
      if (recent.length === RECENT_MAX) break;
    }
    await this.tx(["outbox", "blobs", "meta"], "readwrite", async (t) => {
      await request(t.objectStore("outbox").delete(row.key));
      for (const k of blobKeys) await request(t.objectStore("blobs").delete(k));
      await request(t.objectStore("meta").put({ key: "recent", v: recent }));
    });
    blobKeys.forEach((k) => this.unregister(k));
    this.recent = recent;
    this.tellMain((m) => m.mock_sent?.(d));
    if (d.source_message_id !== null && d.mode !== "new") {
      const verb = d.mode === "reply" ? "reply_to_sender" : d.mode === "reply_all" ? "reply_to_all" : "forward";
      const m = this.messages.get(d.source_message_id);
      if (m) m.summary.last_verb = verb;
      this.emit("folder_changed", { account_id: d.account_id, folder_id: m ? m.summary.folder_id : 0 });
    }
  }

  async recipients_suggest(req: RecipientsSuggestReq): Promise<RecipientSuggestion[]> {
    const q = req.query.trim().toLowerCase();
    const accountId = req.account_id ?? 1;
    const matches = (a: Addr) => a.email.toLowerCase().includes(q) || (a.name ?? "").toLowerCase().includes(q);
    const taken = new Set<string>();
    const out: RecipientSuggestion[] = [];
    const take = (list: readonly Addr[], source: "recent" | "contact") => {
      for (const a of list) {
        const k = addrKey(a);
        if (!matches(a) || taken.has(k)) continue;
        taken.add(k);
        out.push({ addr: { ...a }, source, account_id: accountId });
      }
    };
    take(this.recent, "recent");
    take(SUGGESTION_CONTACTS, "contact");
    return out.slice(0, req.limit);
  }

  async attachment_path(accountId: number, messageId: number, attachmentId: number): Promise<string> {
    return `${accountId}/${messageId}/${attachmentId}`;
  }

  async stage_bytes(name: string, file: Blob, progress?: StageProgress): Promise<string> {
    const size = file.size;
    const step = Math.max(MIB, Math.ceil(size / 10));
    let done = 0;
    do {
      done = Math.min(done + step, size);
      progress?.(done, size);
      if (done < size) await sleep(STAGE_STEP_MS);
    } while (done < size);
    const data = new Uint8Array(await file.arrayBuffer());
    const row: BytesRow = { key: `stage://${uuid()}/${name}`, data, name, mime: file.type || "application/octet-stream" };
    await this.tx(["staging"], "readwrite", async (t) => {
      await request(t.objectStore("staging").put(row));
    });
    return row.key;
  }

  resolve_blob_url(address: string): string {
    const own = this.objectUrls.get(address);
    if (own) return own;
    const ref = parseBlobUrl(address);
    if (ref && ref.message_id > 0) return PLACEHOLDER_PNG;
    return address;
  }
}
