// The controller behind one message being written (a window or a tab): its observable state,
// the draft in the core that follows every edit, attachments and uploads, the sending account,
// and the three ways a message ends (sent, closed, discarded). Runs on the page's script thread.
import type { Account, Addr, Importance } from "../backend/types";
import { createStore, type Store } from "../main/store";
import { errorText } from "../platform";
import { Autosave, type AutosaveOptions, type SaveStatus } from "./autosave";
import { BLOB_URL_BASE, draftBlobUrl } from "./blobUrls";
import { buildReply, htmlBodyToText, type PreparedQuote, isBlankWithoutSignature, rewriteBlobUrls, signatureBlock, textToParagraphs } from "./reply";
import { checkAttachmentSizes, type SizeCheck } from "./sizes";
import type {
  ComposeBackend,
  ComposeFocus,
  ComposeMode,
  ComposeOptions,
  Draft,
  DraftAttachment,
  DraftAttachmentSource,
  DraftConflict,
  DraftWindow,
  PageFile,
} from "./types";

export interface Selection {
  from: number;
  to: number;
}

/** What the controller needs of the body editor. */
export interface EditorHandle {
  getHTML(): string;
  getSelection(): Selection;
  setContent(html: string): void;
  /** Swaps the signature block for the given account signature (removes it for an empty one). */
  replaceSignature(html: string): void;
  insertImage(src: string, alt: string): void;
}

export interface PendingUpload {
  key: string;
  name: string;
  size: number;
  done: number;
  error: string | null;
}

export type RecipientFieldName = "to" | "cc" | "bcc";

export interface ComposeState {
  ready: boolean;
  loadError: string | null;
  account_id: number;
  accounts: Account[];
  to: Addr[];
  cc: Addr[];
  bcc: Addr[];
  showBcc: boolean;
  subject: string;
  importance: Importance;
  read_receipt: boolean;
  plain: boolean;
  text: string;
  attachments: DraftAttachment[];
  pending: PendingUpload[];
  sizes: SizeCheck;
  save: SaveStatus;
  conflict: { copy_id: number } | null;
  sending: boolean;
  sendError: string | null;
  closed: boolean;
}

/** A file of the page, or a local path from a file dialog, a native drop or the staging folder. */
export type AttachItem = PageFile | { path: string };

export const NO_ACCOUNT = "No account is set up.";

const lastComponent = (path: string) => path.split(/[\\/]/).pop() || path;
const sizesOf = (list: readonly DraftAttachment[]) => checkAttachmentSizes(list.map((a) => a.size));

export class ComposeController {
  readonly store: Store<ComposeState>;
  readonly autosave: Autosave;
  private editor: EditorHandle | null = null;
  private draftId: number | null = null;
  private mode: ComposeMode = "new";
  private sourceMessageId: number | null = null;
  private geometry: DraftWindow | null = null;
  private focus: ComposeFocus = "body";
  private revision = 0;
  pendingSelection: Selection | null = null;
  initialHtml = "<p></p>";
  /** A reply's quote in `initialHtml`, parsed and cleaned when the reply was built. */
  initialQuote: PreparedQuote | null = null;
  private plainSelection: Selection = { from: 0, to: 0 };
  private unsubscribers: (() => void)[] = [];
  private uploads = 0;
  // While an account change or a send runs, autosaves wait for it (so that no save lands on a
  // half-made draft, or re-opens a draft the outbox has taken).
  private hold: Promise<void> | null = null;
  // Sent or discarded: the draft is no longer this message's to save.
  private ended = false;

  constructor(
    private readonly backend: ComposeBackend,
    private readonly options: ComposeOptions = {},
    autosave: AutosaveOptions = {},
  ) {
    this.store = createStore<ComposeState>({
      ready: false,
      loadError: null,
      account_id: options.accountId ?? 0,
      accounts: [],
      to: options.to ?? [],
      cc: options.cc ?? [],
      bcc: options.bcc ?? [],
      showBcc: (options.bcc?.length ?? 0) > 0,
      subject: options.subject ?? "",
      importance: "normal",
      read_receipt: false,
      plain: false,
      text: "",
      attachments: [],
      pending: [],
      sizes: checkAttachmentSizes([]),
      save: { state: "clean", savedAt: null, error: null },
      conflict: null,
      sending: false,
      sendError: null,
      closed: false,
    });
    this.autosave = new Autosave(() => this.heldSave(), autosave);
    this.autosave.onStatus((save) => this.store.set({ save }));
  }

  get state(): ComposeState {
    return this.store.get();
  }
  get draft(): { account_id: number; id: number | null } {
    return { account_id: this.state.account_id, id: this.draftId };
  }

  /** The field that had the focus when the draft was last saved ("body" for a new message). */
  get focusField(): ComposeFocus {
    return this.focus;
  }
  get plainTextSelection(): Selection {
    return this.plainSelection;
  }

  setEditor(editor: EditorHandle | null): void {
    this.editor = editor;
  }

  async init(): Promise<void> {
    try {
      const accounts = await this.backend.account_list();
      this.store.set({ accounts });
      if (this.options.draftId != null) {
        const accountId = this.options.accountId ?? accounts[0]?.id;
        if (accountId == null) throw new Error(NO_ACCOUNT);
        this.loadDraft(await this.backend.draft_get(accountId, this.options.draftId));
      } else {
        await this.createDraft(accounts);
      }
      this.unsubscribers.push(
        this.backend.listen("draft_conflict", (payload) => {
          const p = payload as DraftConflict;
          if (this.draftId !== null && p.draft_id === this.draftId && p.account_id === this.state.account_id) {
            this.store.set({ conflict: { copy_id: p.copy_id } });
          }
        }),
      );
      this.store.set({ ready: true });
    } catch (e) {
      this.store.set({ loadError: errorText(e) });
    }
  }

  loadDraft(draft: Draft): void {
    this.draftId = draft.id;
    this.mode = draft.mode;
    this.sourceMessageId = draft.source_message_id;
    this.revision = draft.revision;
    this.geometry = draft.ui.window;
    this.focus = draft.ui.focus ?? "body";
    const plain = draft.html === null;
    const selection = { from: draft.ui.selection_start, to: draft.ui.selection_end };
    if (plain) this.plainSelection = selection;
    else this.pendingSelection = selection;
    this.initialHtml = draft.html ?? "<p></p>";
    this.store.set({
      account_id: draft.account_id,
      to: draft.to,
      cc: draft.cc,
      bcc: draft.bcc,
      showBcc: draft.bcc.length > 0,
      subject: draft.subject,
      importance: draft.importance,
      read_receipt: draft.read_receipt,
      plain,
      text: draft.text ?? "",
      attachments: draft.attachments,
      sizes: sizesOf(draft.attachments),
    });
    this.autosave.markSaved(draft.saved_at);
  }

  async createDraft(accounts: readonly Account[]): Promise<void> {
    const o = this.options;
    this.mode = o.mode ?? "new";
    this.sourceMessageId = o.sourceMessageId ?? null;
    let account = accounts.find((a) => a.id === o.accountId) ?? accounts[0];
    if (!account) throw new Error(NO_ACCOUNT);
    let sources: DraftAttachmentSource[] = [...(o.attachments ?? [])];
    let html = (o.body ? textToParagraphs(o.body) : "<p></p>") + signatureBlock(account.signature_html);
    if (this.sourceMessageId !== null && this.mode !== "new") {
      const message = await this.backend.message_get(account.id, this.sourceMessageId);
      account = accounts.find((a) => a.id === message.summary.account_id) ?? account;
      // Only the replying account is "me": another of the user's accounts among the recipients
      // is a recipient like any other.
      const own = [{ name: account.display_name, email: account.email }];
      const reply = buildReply(message, this.mode, account, own);
      html = reply.html;
      this.initialQuote = reply.quote;
      const carried = reply.carry.map((a) => ({ message_id: message.summary.id, attachment_id: a.id }));
      const isCarried = (s: DraftAttachmentSource) =>
        "message_id" in s && carried.some((c) => c.message_id === s.message_id && c.attachment_id === s.attachment_id);
      sources = [...carried, ...sources.filter((s) => !isCarried(s))];
      this.store.set({ to: [...(o.to ?? []), ...reply.to], cc: reply.cc, subject: o.subject ?? reply.subject });
    }
    const accountId = account.id;
    this.store.set({ account_id: accountId });
    this.initialHtml = html;
    this.pendingSelection = { from: 1, to: 1 };
    const saved = await this.backend.draft_save(this.buildDraft(html));
    this.draftId = saved.id;
    this.revision = saved.revision;
    this.autosave.markSaved(saved.saved_at);

    const map = new Map<string, string>();
    for (const source of sources) {
      let att: DraftAttachment;
      try {
        att = await this.backend.draft_attach(accountId, saved.id, source);
      } catch (e) {
        // The message still opens; the file that could not be attached shows as a failed upload.
        const key = `p${++this.uploads}`;
        const name = "path" in source ? source.name || lastComponent(source.path) : `attachment ${source.attachment_id}`;
        this.store.set((s) => ({ pending: [...s.pending, { key, name, size: 0, done: 0, error: errorText(e) }] }));
        continue;
      }
      this.addAttachment(att);
      if ("message_id" in source && att.inline) {
        map.set(`${accountId}/${source.message_id}/${source.attachment_id}`, draftBlobUrl(accountId, saved.id, att.id));
      }
    }
    if (map.size) {
      this.initialHtml = rewriteBlobUrls(this.initialHtml, map);
      this.editor?.setContent(this.initialHtml);
      this.autosave.markSaved(await this.saveNow());
    }
  }

  currentHtml(): string | null {
    if (this.state.plain) return null;
    return this.editor ? this.editor.getHTML() : this.initialHtml;
  }

  private currentSelection(): Selection {
    if (this.state.plain) return this.plainSelection;
    if (this.editor) return this.editor.getSelection();
    return this.pendingSelection ?? { from: 0, to: 0 };
  }

  buildDraft(html?: string | null): Draft {
    const s = this.state;
    const body = html === undefined ? this.currentHtml() : html;
    const sel = this.currentSelection();
    return {
      id: this.draftId,
      account_id: s.account_id,
      to: s.to,
      cc: s.cc,
      bcc: s.bcc,
      subject: s.subject,
      html: s.plain ? null : body,
      text: s.plain ? s.text : null,
      attachments: s.attachments,
      mode: this.mode,
      source_message_id: this.sourceMessageId,
      importance: s.importance,
      read_receipt: s.read_receipt,
      ui: { open: !s.closed, selection_start: sel.from, selection_end: sel.to, focus: this.focus, window: this.geometry },
      revision: this.revision,
      saved_at: 0,
    };
  }

  async saveNow(): Promise<number> {
    const before = this.draftId;
    const r = await this.backend.draft_save(this.buildDraft());
    this.draftId = r.id;
    this.revision = r.revision;
    if (r.conflict_copy_id != null) {
      this.store.set({ conflict: { copy_id: r.conflict_copy_id } });
      if (before !== null && r.id !== before) await this.followCopy(before, r.id);
    }
    return r.saved_at;
  }

  // Another editor had saved the draft meanwhile, so this edit went on as a draft of its own:
  // its attachments are that draft's copies, and the pictures in the text load from those.
  private async followCopy(from: number, to: number): Promise<void> {
    const account = this.state.account_id;
    let copy: Draft;
    try {
      copy = await this.backend.draft_get(account, to);
    } catch {
      return;
    }
    const map = new Map<string, string>();
    this.state.attachments.forEach((a, i) => {
      const b = copy.attachments[i];
      if (b) map.set(`${account}/${-from}/${a.id}`, draftBlobUrl(account, to, b.id));
    });
    this.store.set({ attachments: copy.attachments, sizes: sizesOf(copy.attachments) });
    if (map.size && !this.state.plain) this.setBody(rewriteBlobUrls(this.currentHtml() ?? "", map));
  }

  private async heldSave(): Promise<number> {
    while (this.hold) await this.hold.catch(() => {});
    if (this.ended) return this.state.save.savedAt ?? Date.now();
    return this.saveNow();
  }

  private async holding<T>(work: () => Promise<T>): Promise<T> {
    while (this.hold) await this.hold.catch(() => {});
    const run = work();
    const hold = run.then(
      () => {},
      () => {},
    );
    this.hold = hold;
    try {
      return await run;
    } finally {
      if (this.hold === hold) this.hold = null;
    }
  }

  private changed(): void {
    this.autosave.markDirty();
  }

  bodyChanged(): void {
    this.changed();
  }
  setRecipients(field: RecipientFieldName, list: Addr[]): void {
    this.store.set({ [field]: list } as Partial<ComposeState>);
    this.changed();
  }
  setSubject(subject: string): void {
    this.store.set({ subject });
    this.changed();
  }
  setImportance(importance: Importance): void {
    this.store.set({ importance });
    this.changed();
  }
  setReadReceipt(read_receipt: boolean): void {
    this.store.set({ read_receipt });
    this.changed();
  }
  setPlainText(text: string, selection: Selection): void {
    this.plainSelection = selection;
    this.store.set({ text });
    this.changed();
  }
  setPlainSelection(selection: Selection): void {
    this.plainSelection = selection;
  }
  setFocus(field: ComposeFocus): void {
    this.focus = field;
  }
  setGeometry(geometry: DraftWindow): void {
    this.geometry = geometry;
    this.changed();
  }
  showBcc(): void {
    this.store.set({ showBcc: true });
  }
  dismissConflict(): void {
    this.store.set({ conflict: null });
  }

  setPlain(on: boolean): void {
    if (this.state.plain === on) return;
    if (on) {
      const text = htmlBodyToText(this.currentHtml() ?? "");
      this.plainSelection = { from: 0, to: 0 };
      this.editor = null;
      this.store.set({ text, plain: true });
    } else {
      const html = textToParagraphs(this.state.text);
      this.initialHtml = html;
      this.pendingSelection = { from: 1, to: 1 };
      this.store.set({ plain: false });
      this.editor?.setContent(html);
    }
    this.changed();
  }

  /**
   * Moves the message to another sending account: a new draft there with copies of the
   * attachments, then the old draft goes. When a step fails, the new draft is deleted and the
   * old one stays this message's draft.
   */
  async changeAccount(accountId: number): Promise<void> {
    if (accountId === this.state.account_id || this.draftId === null) return;
    await this.autosave.flush();
    await this.holding(() => this.switchAccount(accountId));
  }

  private async switchAccount(accountId: number): Promise<void> {
    const s = this.state;
    const oldAccount = s.account_id;
    const oldDraft = this.draftId as number;
    const oldAttachments = s.attachments;
    const oldRevision = this.revision;
    const signatureOf = (id: number) => s.accounts.find((a) => a.id === id)?.signature_html ?? "";
    this.editor?.replaceSignature(signatureOf(accountId));
    const html = this.currentHtml();
    this.store.set({ account_id: accountId, attachments: [], sizes: sizesOf([]) });
    this.draftId = null;
    this.revision = 0;
    let newDraft: number | null = null;
    const map = new Map<string, string>();
    try {
      const saved = await this.backend.draft_save(this.buildDraft(html));
      newDraft = saved.id;
      this.draftId = saved.id;
      this.revision = saved.revision;
      for (const old of oldAttachments) {
        const path = await this.backend.attachment_path(oldAccount, -oldDraft, old.id);
        const att = await this.backend.draft_attach(accountId, saved.id, { path, inline: old.inline });
        this.addAttachment(att);
        map.set(`${oldAccount}/${-oldDraft}/${old.id}`, draftBlobUrl(accountId, saved.id, att.id));
      }
      if (map.size && html !== null) this.setBody(rewriteBlobUrls(this.currentHtml() ?? html, map));
      const t = await this.saveNow();
      await this.backend.draft_delete(oldAccount, oldDraft);
      this.autosave.markSaved(t);
    } catch (e) {
      if (newDraft !== null) await this.backend.draft_delete(accountId, newDraft).catch(() => {});
      this.draftId = oldDraft;
      this.revision = oldRevision;
      this.store.set({ account_id: oldAccount, attachments: oldAttachments, sizes: sizesOf(oldAttachments) });
      this.editor?.replaceSignature(signatureOf(oldAccount));
      if (map.size && !this.state.plain) {
        const back = new Map<string, string>();
        for (const [key, url] of map) back.set(url.slice(BLOB_URL_BASE.length), BLOB_URL_BASE + key);
        this.setBody(rewriteBlobUrls(this.currentHtml() ?? "", back));
      }
      throw e;
    }
  }

  private setBody(html: string): void {
    this.initialHtml = html;
    this.editor?.setContent(html);
  }

  private addAttachment(att: DraftAttachment): void {
    const attachments = [...this.state.attachments, att];
    this.store.set({ attachments, sizes: sizesOf(attachments) });
  }

  private updatePending(key: string, patch: Partial<PendingUpload>): void {
    this.store.set((s) => ({ pending: s.pending.map((p) => (p.key === key ? { ...p, ...patch } : p)) }));
  }

  /** Attaches files together; resolves to the attachments made, in the order they completed. */
  async attach(items: readonly AttachItem[], inline = false): Promise<DraftAttachment[]> {
    const done: DraftAttachment[] = [];
    await Promise.all(
      items.map(async (item) => {
        const key = `p${++this.uploads}`;
        const file = item instanceof Blob ? (item as PageFile) : null;
        const name = file ? file.name : lastComponent((item as { path: string }).path);
        this.store.set((s) => ({ pending: [...s.pending, { key, name, size: file ? file.size : 0, done: 0, error: null }] }));
        try {
          const path = file
            ? await this.backend.stage_bytes(name, file, (d) => this.updatePending(key, { done: d }))
            : (item as { path: string }).path;
          if (this.draftId === null) {
            this.autosave.markDirty();
            await this.autosave.flush();
          }
          while (this.hold) await this.hold.catch(() => {});
          if (this.draftId === null) throw new Error("The draft could not be saved.");
          const att = await this.backend.draft_attach(this.state.account_id, this.draftId, { path, inline });
          this.store.set((s) => ({ pending: s.pending.filter((p) => p.key !== key) }));
          this.addAttachment(att);
          done.push(att);
        } catch (e) {
          this.updatePending(key, { error: errorText(e) });
        }
      }),
    );
    return done;
  }

  async insertImages(files: readonly AttachItem[]): Promise<DraftAttachment[]> {
    const added = await this.attach(files, true);
    for (const att of added) this.editor?.insertImage(draftBlobUrl(this.state.account_id, this.draftId as number, att.id), att.name);
    if (added.length) this.changed();
    return added;
  }

  dismissPending(key: string): void {
    this.store.set((s) => ({ pending: s.pending.filter((p) => p.key !== key) }));
  }

  async detach(attachmentId: number): Promise<void> {
    if (this.draftId === null) return;
    await this.backend.draft_detach(this.state.account_id, this.draftId, attachmentId);
    const attachments = this.state.attachments.filter((a) => a.id !== attachmentId);
    this.store.set({ attachments, sizes: sizesOf(attachments) });
  }

  isEmpty(): boolean {
    const s = this.state;
    if (this.mode !== "new") return false;
    if (s.to.length || s.cc.length || s.bcc.length || s.subject.trim() || s.attachments.length) return false;
    // A file still being copied counts: closing now would lose it.
    if (s.pending.some((p) => p.error === null)) return false;
    if (s.plain) return s.text.trim() === "";
    return isBlankWithoutSignature(this.currentHtml());
  }

  save(): Promise<void> {
    this.autosave.markDirty();
    return this.autosave.flush();
  }

  async send(): Promise<boolean> {
    const s = this.state;
    if (!s.to.length && !s.cc.length && !s.bcc.length) {
      this.store.set({ sendError: "Add at least one recipient." });
      return false;
    }
    if (s.pending.some((p) => p.error === null)) {
      this.store.set({ sendError: "Wait for the attachments to finish copying." });
      return false;
    }
    this.store.set({ sending: true, sendError: null });
    try {
      await this.autosave.flush();
      await this.holding(async () => {
        const draft = this.buildDraft();
        draft.ui = { ...draft.ui, open: false };
        if (draft.html !== null) draft.text = htmlBodyToText(draft.html);
        await this.backend.compose_send(draft);
        this.ended = true;
        this.store.set({ closed: true, sending: false });
        this.dispose();
      });
      return true;
    } catch (e) {
      this.store.set({ sending: false, sendError: errorText(e) });
      return false;
    }
  }

  async close(): Promise<void> {
    if (this.state.closed) return;
    const draft = this.draftId;
    if (draft !== null && this.isEmpty() && this.autosave.status.state !== "error") {
      this.store.set({ closed: true });
      this.dispose();
      await this.backend.draft_close(this.state.account_id, draft, false);
      return;
    }
    this.store.set({ closed: true });
    await this.autosave.flush();
    this.dispose();
    if (this.draftId !== null) await this.backend.draft_close(this.state.account_id, this.draftId, true);
  }

  /**
   * After a close whose save failed: the compose goes on as before (its autosave was never
   * stopped), so that the user can keep editing instead of losing the latest changes.
   */
  reopen(): void {
    if (this.ended || !this.state.closed || this.autosave.isDisposed) return;
    this.store.set({ closed: false });
  }

  async discard(): Promise<void> {
    this.ended = true;
    this.store.set({ closed: true });
    this.dispose();
    if (this.draftId !== null) await this.backend.draft_close(this.state.account_id, this.draftId, false);
  }

  dispose(): void {
    this.autosave.dispose();
    for (const u of this.unsubscribers.splice(0)) u();
  }
}
