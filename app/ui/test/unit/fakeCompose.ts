// An in-memory compose backend for controller tests: drafts and attachments by id, a log of the
// calls, and switches that make one operation fail.
import type { Account, MessageContent } from "../../src/backend/types";
import type {
  ComposeBackend,
  Draft,
  DraftAttachment,
  DraftAttachmentSource,
  DraftSaveResult,
  RecipientSuggestion,
  SendQueued,
  StageProgress,
} from "../../src/compose/types";

export const account = (id: number, signature_html: string | null = null): Account => ({
  id,
  email: `me${id}@orvix.example`,
  display_name: `Me ${id}`,
  server_url: "https://eas.example",
  protocol_version: "16.1",
  signature_html,
  sort_order: id,
  imap: null,
});

export function sourceMessage(p: Partial<MessageContent> = {}): MessageContent {
  return {
    summary: {
      id: 101, account_id: 1, folder_id: 11, from: { name: "Ann", email: "ann@x.example" }, to_preview: "", subject: "Plan", preview: "",
      date: 0, read: true, flagged: false, has_attachments: true, importance: "normal", size: 1, conversation_id: null, last_verb: null,
      keywords: [], key: "1:101",
    },
    to: [{ name: null, email: "me1@orvix.example" }],
    cc: [],
    bcc: [],
    reply_to: [],
    html: '<p>see <img src="morvane://localhost/blob/1/101/100" alt="logo"></p>',
    text: null,
    attachments: [
      { id: 1, name: "plan.pdf", mime: "application/pdf", size: 1000, inline: false, content_id: null },
      { id: 100, name: "logo.png", mime: "image/png", size: 160, inline: true, content_id: "logo@x" },
    ],
    remote_content_blocked: false, remote_content_allowed: false,
    meeting: null,
    ...p,
  };
}

type Fail = Partial<Record<keyof ComposeBackend, unknown>>;

export class FakeCompose implements ComposeBackend {
  accounts: Account[] = [account(1, "<div><p>Me 1</p><div>Orvix</div></div>"), account(2, "<p>-- lab</p>")];
  messages = new Map<number, MessageContent>([[101, sourceMessage()]]);
  drafts = new Map<string, Draft>();
  log: [string, ...unknown[]][] = [];
  fail: Fail = {};
  /** Fails draft_attach for sources whose path is listed. */
  refusePaths = new Set<string>();
  stages: { name: string; progress?: StageProgress; resolve: (path: string) => void; reject: (e: unknown) => void }[] = [];
  handlers = new Map<string, Set<(p: unknown) => void>>();
  private nextId = 1000;
  now = 5000;

  private check(op: keyof ComposeBackend) {
    if (op in this.fail) throw this.fail[op];
  }
  private key(accountId: number, id: number) {
    return `${accountId}/${id}`;
  }
  openDrafts(): Draft[] {
    return [...this.drafts.values()];
  }

  async account_list(): Promise<Account[]> {
    this.log.push(["account_list"]);
    this.check("account_list");
    return this.accounts;
  }
  async message_get(accountId: number, id: number): Promise<MessageContent> {
    this.log.push(["message_get", accountId, id]);
    this.check("message_get");
    const m = this.messages.get(id);
    if (!m) throw { kind: "notfound", message: "message" };
    return structuredClone(m);
  }
  async draft_save(draft: Draft): Promise<DraftSaveResult> {
    this.log.push(["draft_save", structuredClone(draft)]);
    this.check("draft_save");
    const id = draft.id ?? ++this.nextId;
    const old = this.drafts.get(this.key(draft.account_id, id));
    const stored = { ...structuredClone(draft), id, revision: (old?.revision ?? 0) + 1, saved_at: ++this.now, attachments: old?.attachments ?? [] };
    this.drafts.set(this.key(draft.account_id, id), stored);
    return { id, revision: stored.revision, saved_at: stored.saved_at, conflict_copy_id: null };
  }
  async draft_get(accountId: number, draftId: number): Promise<Draft> {
    this.log.push(["draft_get", accountId, draftId]);
    this.check("draft_get");
    const d = this.drafts.get(this.key(accountId, draftId));
    if (!d) throw { kind: "notfound", message: "not found" };
    return structuredClone(d);
  }
  async drafts_open(): Promise<Draft[]> {
    return this.openDrafts().filter((d) => d.ui.open);
  }
  async draft_attach(accountId: number, draftId: number, source: DraftAttachmentSource): Promise<DraftAttachment> {
    this.log.push(["draft_attach", accountId, draftId, source]);
    this.check("draft_attach");
    if ("path" in source && this.refusePaths.has(source.path)) throw { kind: "policy", message: `${source.path}: not a path this window may use` };
    const d = this.drafts.get(this.key(accountId, draftId));
    if (!d) throw { kind: "notfound", message: "not found" };
    let att: DraftAttachment;
    const id = ++this.nextId;
    if ("path" in source) {
      att = { id, name: source.path.split("/").pop()!, mime: "application/octet-stream", size: 10, inline: source.inline, content_id: null };
    } else {
      const m = this.messages.get(source.message_id)!.attachments.find((a) => a.id === source.attachment_id)!;
      att = { ...m, id };
    }
    if (att.inline) att.content_id = `att${id}@morvane`;
    d.attachments.push(att);
    return att;
  }
  async draft_detach(accountId: number, draftId: number, attachmentId: number): Promise<void> {
    this.log.push(["draft_detach", accountId, draftId, attachmentId]);
    this.check("draft_detach");
    const d = this.drafts.get(this.key(accountId, draftId))!;
    d.attachments = d.attachments.filter((a) => a.id !== attachmentId);
  }
  async draft_close(accountId: number, draftId: number, keep: boolean): Promise<void> {
    this.log.push(["draft_close", accountId, draftId, keep]);
    this.check("draft_close");
    const d = this.drafts.get(this.key(accountId, draftId));
    if (!d) return;
    if (keep) d.ui.open = false;
    else this.drafts.delete(this.key(accountId, draftId));
  }
  async draft_delete(accountId: number, draftId: number): Promise<void> {
    this.log.push(["draft_delete", accountId, draftId]);
    this.check("draft_delete");
    this.drafts.delete(this.key(accountId, draftId));
  }
  async compose_send(draft: Draft): Promise<SendQueued> {
    this.log.push(["compose_send", structuredClone(draft)]);
    this.check("compose_send");
    if (!draft.to.length && !draft.cc.length && !draft.bcc.length) throw { kind: "invalid", message: "add at least one recipient" };
    const saved = await this.draft_save(draft);
    return { account_id: draft.account_id, draft_id: saved.id };
  }
  async outbox_list() {
    return [];
  }
  async recipients_suggest(): Promise<RecipientSuggestion[]> {
    return [];
  }
  async attachment_path(accountId: number, messageId: number, attachmentId: number): Promise<string> {
    this.log.push(["attachment_path", accountId, messageId, attachmentId]);
    this.check("attachment_path");
    return `/data/${accountId}/${messageId}/${attachmentId}`;
  }
  stage_bytes(name: string, _file: Blob, progress?: StageProgress): Promise<string> {
    this.log.push(["stage_bytes", name]);
    return new Promise((resolve, reject) => this.stages.push({ name, progress, resolve, reject }));
  }
  resolve_blob_url(url: string): string {
    return url;
  }
  listen(name: string, handler: (p: unknown) => void): () => void {
    let set = this.handlers.get(name);
    if (!set) this.handlers.set(name, (set = new Set()));
    set.add(handler);
    return () => set.delete(handler);
  }
  emit(name: string, payload: unknown) {
    for (const h of this.handlers.get(name) ?? []) h(payload);
  }
  calls(op: string) {
    return this.log.filter((l) => l[0] === op);
  }
}
