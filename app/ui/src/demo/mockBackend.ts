// The browser demo backend: the desktop backend's operations answered from a generated,
// deterministic mailbox of two accounts. Folders are arrays of 32-bit message codes; a message
// is generated from its code whenever it is read, so the million-message Archive costs 4 MB.
// Runs in a worker (mock.worker.ts) or, with ?inpage=1, on the page's own thread.
import type { Backend } from "../backend/backend";
import { appError } from "../backend/errors";
import type {
  AboutInfo,
  Account,
  AccountSyncStatus,
  AppError,
  DeleteReq,
  Folder,
  JunkReq,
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
  UnifiedView,
} from "../backend/types";
import { ACCOUNTS, DEFAULT_SETTINGS, FOLDERS, LICENCES, NEW_MAIL_PREVIEW, RUNTIME_SEED, SENDERS, type FolderDef } from "./data";
import {
  draw,
  generatedDate,
  generatedFlagged,
  generatedFrom,
  generatedRead,
  generatedSummary,
  indexOf,
  makeCode,
  demoAttachments,
  senderRankTable,
  subjectRankTable,
  mockHtml,
  isOutgoingSeed,
  seedOf,
} from "./gen";
import type { Draft } from "../compose/types";
import { SETTINGS_STORAGE_KEY, type MockOptions } from "./operations";
import { folderState, shrunk, type FolderState, type MessageList } from "./lists";
import { pimOperations } from "./pim";
import { bodyText, searchTerms } from "./searchTerms";
import { sortOrders } from "./sortOrders";
import { PREVIEW_APP_VERSION } from "./version";
import { UI_COMMIT } from "../buildCommit";

const CANCEL_MARK_MS = 10_000;
export const FAKE_FOLDER_ID = 31;
const EXECUTABLE_NAME = /\.(exe|msi|bat|cmd|com|scr|ps1|vbs|js|jar|sh|appimage)$/i;

const SEARCH_BATCH = 50;
const ARCHIVE_FOLDER = 7;
/** What the simulated server search answers at most, and how far it looks. */
const SERVER_HITS = 3;
const SERVER_SCAN = 20_000;
const UNREAD_ESTIMATE_ABOVE = 50_000;
const WARM_IDLE_MS = 150;

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));
// One turn of the event loop (a macrotask), so that other messages get answered meanwhile.
const yieldTurn = () => new Promise<void>((r) => setTimeout(r, 0));

export type MockBackend = Backend & {
  /** Calls an operation by name (the worker's entry point). */
  call(method: string, ...args: unknown[]): Promise<unknown>;
  /** Stops the simulated activity timers. */
  dispose(): void;
  /** Stops a running transfer before its next batch (tests). */
  mock_transfer_cancel(transferId: number): Promise<null>;
  /** What the preview's compose wrote (the compose demo backend tells these). */
  mock_draft_saved(draft: Draft): Promise<null>;
  mock_draft_removed(accountId: number, draftId: number): Promise<null>;
  mock_sent(draft: Draft): Promise<null>;
};

export function createMockBackend(options: MockOptions = {}): MockBackend {
  const latency = options.latency ?? 4;
  const folders = new Map<number, FolderState>();
  const defs: FolderDef[] = [...FOLDERS];
  // Seed 0 is no other folder's, so its codes are unique.
  if (options.fakeFolder && options.fakeFolder > 0)
    defs.push({ id: FAKE_FOLDER_ID, account: 1, parent: null, name: "Generated", kind: "user", seed: 0, count: options.fakeFolder, step: 600, local: false });
  // The million-message Archive is generated when it is first opened, not before the first answer.
  for (const def of defs) folders.set(def.id, folderState(def));
  const overlay = new Map<number, { read?: boolean; flagged?: boolean }>();
  const runtime: MessageSummary[] = []; // seed 31 messages by index
  // What the compose windows wrote: the saved drafts (listed first in their account's Drafts
  // folder, by the negative draft id) and the recipients and bodies of sent messages.
  const savedDrafts = new Map<number, Map<number, { summary: MessageSummary; draft: Draft }>>();
  const sentContent = new Map<number, Pick<MessageContent, "to" | "cc" | "bcc" | "html" | "text" | "attachments">>();
  const lists = new Map<number, MessageList>(); // folder id -> cached sort orders
  // Sort orders carried over a removal of messages, taken up by the next `changed`.
  const carried = new Map<number, MessageList>();
  const unified = new Map<UnifiedView, { change: number; list: MessageList }>();
  let changeCounter = 0;
  const cancelled = new Map<number, number>();
  const allowedSenders = new Set<string>();
  const listeners = new Map<string, Set<Listener>>();
  let settings: Settings = loadSettings(options.persist ?? false);
  let transferCounter = 0;
  // Transfer ids and request ids are counted apart: a cancelled request never stops a transfer.
  const cancelledTransfers = new Set<number>();
  let newMailCount = 0;
  const syncState = new Map<number, AccountSyncStatus>(
    ACCOUNTS.map((a) => [
      a.id,
      {
        account_id: a.id,
        state: "idle",
        last_sync: null,
        backfill_done: 0,
        backfill_total: 0,
        outbox_pending: 0,
        message: null,
        reason: null,
        damaged_store: null,
      },
    ]),
  );
  const timers: ReturnType<typeof setInterval>[] = [];

  function emit(event: string, payload: unknown): void {
    for (const cb of listeners.get(event) ?? []) {
      try {
        cb(payload);
      } catch (e) {
        console.error(e);
      }
    }
  }

  const wait = () => {
    warmWhenIdle();
    return latency > 0 ? sleep(latency) : Promise.resolve();
  };

  function isCancelled(id: number | null | undefined): boolean {
    if (id == null) return false;
    const until = cancelled.get(id);
    if (until === undefined) return false;
    if (until < Date.now()) {
      cancelled.delete(id);
      return false;
    }
    return true;
  }

  // ---- messages --------------------------------------------------------------------------

  function summaryOf(code: number, f: FolderState): MessageSummary {
    let s: MessageSummary;
    if (seedOf(code) === RUNTIME_SEED) {
      s = { ...runtime[indexOf(code)], id: code, account_id: f.def.account, folder_id: f.def.id };
      s.from = { ...s.from };
      s.keywords = [...s.keywords];
      s.key = f.def.local ? `local:${code}` : `${RUNTIME_SEED}:${indexOf(code)}`;
    } else {
      s = generatedSummary(code, f.def.account, f.def.id, f.def.local);
    }
    const o = overlay.get(code);
    if (o?.read !== undefined) s.read = o.read;
    if (o?.flagged !== undefined) s.flagged = o.flagged;
    return s;
  }

  function readOf(code: number): boolean {
    const o = overlay.get(code)?.read;
    if (o !== undefined) return o;
    const s = seedOf(code);
    return s === RUNTIME_SEED ? runtime[indexOf(code)].read : generatedRead(s, indexOf(code));
  }
  function flaggedOf(code: number): boolean {
    const o = overlay.get(code)?.flagged;
    if (o !== undefined) return o;
    const s = seedOf(code);
    return s === RUNTIME_SEED ? runtime[indexOf(code)].flagged : generatedFlagged(s, indexOf(code));
  }
  function dateOf(code: number): number {
    const s = seedOf(code);
    return s === RUNTIME_SEED ? runtime[indexOf(code)].date : generatedDate(s, indexOf(code));
  }

  function folderList(f: FolderState): MessageList {
    let l = lists.get(f.def.id);
    if (!l) {
      l = { codes: f.codes, folderOf: () => f, perms: new Map() };
      lists.set(f.def.id, l);
    }
    return l;
  }

  function changed(ids: Iterable<number>): void {
    const unique = [...new Set(ids)];
    if (!unique.length) return;
    changeCounter++;
    for (const id of unique) {
      const kept = carried.get(id);
      carried.delete(id);
      if (kept) lists.set(id, kept);
      else lists.delete(id);
      const f = folders.get(id);
      if (f) emit("folder://changed", { type: "folder_changed", account_id: f.def.account, folder_id: id });
    }
  }

  // ---- sort orders -----------------------------------------------------------------------

  const { permutation, pageOf } = sortOrders({ runtime, dateOf, flaggedOf, summaryOf });

  function unifiedList(view: UnifiedView): MessageList {
    const cached = unified.get(view);
    if (cached && cached.change === changeCounter) return cached.list;
    const codes: number[] = [];
    const from: FolderState[] = [];
    for (const f of folders.values()) {
      const d = f.def;
      if (d.local || (d.account !== 1 && d.account !== 2)) continue;
      if (view === "all_inboxes" ? d.kind !== "inbox" : d.kind === "trash" || d.kind === "junk") continue;
      for (const code of f.codes) {
        if (view === "flagged" && !flaggedOf(code)) continue;
        if (view === "unread" && readOf(code)) continue;
        codes.push(code);
        from.push(f);
      }
    }
    const list: MessageList = { codes: Uint32Array.from(codes), folderOf: (p) => from[p], perms: new Map() };
    unified.set(view, { change: changeCounter, list });
    return list;
  }

  function folderOrFail(accountId: number, folderId: number): FolderState {
    const f = folders.get(folderId);
    if (!f || f.def.account !== accountId) throw appError("notfound", `no folder ${accountId}:${folderId}`);
    return f;
  }

  function accountFolders(accountId: number): FolderState[] {
    return [...folders.values()].filter((f) => f.def.account === accountId);
  }

  function locate(accountId: number, id: number): FolderState | undefined {
    return accountFolders(accountId).find((f) => f.codes.indexOf(id) >= 0);
  }

  function unreadOf(f: FolderState): number {
    const n = f.size;
    if (n > UNREAD_ESTIMATE_ABOVE) return Math.round(n / 10);
    let unread = 0;
    for (const code of f.codes) if (!readOf(code)) unread++;
    return unread;
  }

  function folderRecord(f: FolderState): Folder {
    const d = f.def;
    return {
      id: d.id,
      account_id: d.account,
      parent_id: d.parent,
      name: d.name,
      kind: d.kind,
      unread: unreadOf(f),
      total: f.size + draftRowsOf(f).length,
      local: d.local,
    };
  }

  // ---- what compose wrote ----------------------------------------------------------------

  function folderOfKind(accountId: number, kind: "drafts" | "sent"): FolderState | undefined {
    return accountFolders(accountId).find((f) => f.def.kind === kind && !f.def.local);
  }

  /** The saved drafts a folder lists before its own messages, newest first. */
  function draftRowsOf(f: FolderState): MessageSummary[] {
    if (f.def.kind !== "drafts" || folderOfKind(f.def.account, "drafts") !== f) return [];
    const rows = [...(savedDrafts.get(f.def.account)?.values() ?? [])].map((d) => ({ ...d.summary }));
    return rows.sort((a, b) => b.date - a.date || a.id - b.id);
  }

  function recipientsText(d: Draft): string {
    return [...d.to, ...d.cc, ...d.bcc].map((a) => a.name || a.email).join(", ");
  }

  function bodyPreview(d: Draft): string {
    const text = d.text ?? (d.html ?? "").replace(/<[^>]*>/g, " ");
    return text.replace(/\s+/g, " ").trim().slice(0, 200);
  }

  function writtenSummary(d: Draft, id: number, folderId: number, date: number): MessageSummary {
    const owner = ACCOUNTS.find((a) => a.id === d.account_id) ?? ACCOUNTS[0];
    return {
      id,
      account_id: d.account_id,
      folder_id: folderId,
      from: { name: owner.display_name, email: owner.email },
      to_preview: recipientsText(d),
      subject: d.subject,
      preview: bodyPreview(d),
      date,
      read: true,
      flagged: false,
      has_attachments: d.attachments.some((a) => !a.inline),
      importance: d.importance,
      size: (d.html ?? d.text ?? "").length + d.attachments.reduce((n, a) => n + a.size, 0),
      conversation_id: null,
      last_verb: null,
      keywords: [],
      key: "",
    };
  }

  function draftSaved(d: Draft): void {
    const f = folderOfKind(d.account_id, "drafts");
    if (!f || d.id == null) return;
    let mine = savedDrafts.get(d.account_id);
    if (!mine) savedDrafts.set(d.account_id, (mine = new Map()));
    const summary = writtenSummary(d, -d.id, f.def.id, d.saved_at || Date.now());
    summary.key = `draft:${d.id}`;
    mine.set(d.id, { summary, draft: structuredClone(d) });
    emit("folder://changed", { type: "folder_changed", account_id: d.account_id, folder_id: f.def.id });
  }

  function draftRemoved(accountId: number, draftId: number): void {
    if (!savedDrafts.get(accountId)?.delete(draftId)) return;
    const f = folderOfKind(accountId, "drafts");
    if (f) emit("folder://changed", { type: "folder_changed", account_id: accountId, folder_id: f.def.id });
  }

  /** A message compose sent: filed in the account's Sent Items, as the desktop program does. */
  function fileSent(d: Draft): void {
    draftRemoved(d.account_id, d.id ?? 0);
    const sent = folderOfKind(d.account_id, "sent");
    if (!sent) return;
    const code = newRuntimeMessage(writtenSummary(d, 0, sent.def.id, Date.now()));
    sentContent.set(code, { to: d.to, cc: d.cc, bcc: d.bcc, html: d.html, text: d.text, attachments: d.attachments.map((a) => ({ ...a })) });
    prepend(sent, [code]);
    changed([sent.def.id]);
  }

  function draftContent(accountId: number, id: number): MessageContent | undefined {
    const d = savedDrafts.get(accountId)?.get(-id);
    if (!d) return undefined;
    return {
      summary: { ...d.summary },
      to: d.draft.to,
      cc: d.draft.cc,
      bcc: d.draft.bcc,
      reply_to: [],
      html: d.draft.html,
      text: d.draft.html == null ? d.draft.text : null,
      attachments: d.draft.attachments.map((a) => ({ ...a })),
      remote_content_blocked: false,
      remote_content_allowed: false,
      meeting: null,
      body_pending: false,
    };
  }

  // ---- changes ---------------------------------------------------------------------------

  // Typed arrays throughout: the Archive holds a million codes. A folder without a hit keeps its array.
  function removeCodes(f: FolderState, ids: ReadonlySet<number>): number[] {
    if (!f.generated) {
      // Codes not made yet are exactly the folder's own seed and indexes: nothing to make when no id is one.
      const { seed, count } = f.def;
      let any = false;
      for (const c of ids) if (seedOf(c) === seed && indexOf(c) < count) any = true;
      if (!any) return [];
    }
    const codes = f.codes;
    const removed: number[] = [];
    const kept = new Uint32Array(codes.length);
    // Old position -> new position, -1 where removed: the folder's sort orders survive the removal.
    const moved = new Int32Array(codes.length);
    let n = 0;
    for (let i = 0; i < codes.length; i++) {
      const c = codes[i];
      if (ids.has(c)) {
        removed.push(c);
        moved[i] = -1;
      } else {
        moved[i] = n;
        kept[n++] = c;
      }
    }
    if (!removed.length) return removed;
    f.codes = kept.slice(0, n);
    const old = lists.get(f.def.id);
    if (old && old.codes === codes) carried.set(f.def.id, shrunk(old, f, moved));
    return removed;
  }

  function prepend(f: FolderState, codes: readonly number[]): void {
    const next = new Uint32Array(codes.length + f.codes.length);
    next.set(codes, 0);
    next.set(f.codes, codes.length);
    f.codes = next;
    carried.delete(f.def.id);
  }

  function moveIds(accountId: number, ids: readonly number[], target: FolderState): number[] {
    const wanted = new Set(ids);
    const touched: number[] = [];
    const moved: number[] = [];
    for (const f of accountFolders(accountId)) {
      if (f === target) continue;
      const hit = removeCodes(f, wanted);
      if (hit.length) {
        touched.push(f.def.id);
        moved.push(...hit);
      }
    }
    if (moved.length) {
      prepend(target, moved);
      touched.push(target.def.id);
    }
    return touched;
  }

  function specialFolder(accountId: number, kind: "trash" | "junk" | "inbox"): FolderState | undefined {
    return accountFolders(accountId).find((f) => f.def.kind === kind && !f.def.local);
  }

  function newRuntimeMessage(summary: MessageSummary): number {
    runtime.push(summary);
    return makeCode(RUNTIME_SEED, runtime.length - 1);
  }

  // ---- search ----------------------------------------------------------------------------

  async function runSearch(q: SearchQuery): Promise<void> {
    const rid = q.request_id;
    const { terms, unread, flagged, attachments } = searchTerms(q.text ?? "");
    const limit = q.limit > 0 ? q.limit : 200;
    const fromFilter = q.from ? q.from.toLowerCase() : null;
    const wantAttachments = q.has_attachments ? true : attachments;
    const matches = (s: MessageSummary, f: FolderState): boolean => {
      if (wantAttachments != null && s.has_attachments !== wantAttachments) return false;
      if (unread != null && s.read === unread) return false;
      if (flagged != null && s.flagged !== flagged) return false;
      if (fromFilter && !`${s.from.email} ${s.from.name ?? ""}`.toLowerCase().includes(fromFilter)) return false;
      if (q.date_from != null && s.date < q.date_from) return false;
      if (q.date_to != null && s.date > q.date_to) return false;
      if (terms.length) {
        const hay = `${s.subject} ${s.from.name ?? ""} ${s.from.email} ${s.preview}`.toLowerCase();
        if (terms.every((t) => hay.includes(t))) return true;
        // As the core's index: the headers and the text of the body. A body holds the headers'
        // text, its owner's name, numbers and the demo's fixed wording; a term none of these can
        // hold is not looked for in it (making a body costs far more than this).
        const owner = (ACCOUNTS.find((a) => a.id === s.account_id) ?? ACCOUNTS[0]).display_name.toLowerCase();
        const fixed = bodyWords();
        if (!terms.every((t) => hay.includes(t) || owner.includes(t) || fixed.includes(t) || /[\d\s]/.test(t)))
          return false;
        const all = `${hay} ${bodyText(openMessage(s.account_id, s.id, f)).toLowerCase()}`;
        if (!terms.every((t) => all.includes(t))) return false;
      }
      return true;
    };
    const searched = FOLDERS.filter(
      (d) =>
        (q.account_id == null || d.account === q.account_id) &&
        (q.folder_id == null || d.id === q.folder_id) &&
        d.kind !== "calendar" &&
        d.kind !== "contacts" &&
        d.kind !== "tasks",
    );
    let batch: MessageSummary[] = [];
    let total = 0;
    let batchAccount = 0;
    const send = (done: boolean) => {
      emit("search://batch", {
        type: "search_batch",
        request_id: rid,
        source: "local",
        items: batch,
        total,
        account_id: Math.max(0, batchAccount),
        done,
      });
      batch = [];
    };
    const deliveredArchive = new Set<number>();
    let walked = 0;
    let lastPause = performance.now();
    let stop = false;
    outer: for (const d of searched) {
      const f = folders.get(d.id)!;
      if (batch.length && d.account !== batchAccount) send(false);
      batchAccount = d.account;
      const list = folderList(f);
      const perm = permutation(list, "date");
      for (let k = perm.length - 1; k >= 0; k--) {
        if (++walked % 256 === 0 && performance.now() - lastPause > 2) {
          if (batch.length) send(false);
          await yieldTurn();
          lastPause = performance.now();
          if (isCancelled(rid)) {
            stop = true;
            break outer;
          }
        }
        // The folder may have changed while the walk paused.
        if (list.codes !== f.codes) break;
        const s = summaryOf(list.codes[perm[k]], f);
        if (!matches(s, f)) continue;
        if (d.id === ARCHIVE_FOLDER) deliveredArchive.add(s.id);
        batch.push(s);
        total++;
        if (batch.length >= SEARCH_BATCH) send(false);
        if (total >= limit) break outer;
      }
    }
    if (stop || isCancelled(rid)) {
      cancelled.delete(rid);
      return;
    }
    if (!q.server || terms.length === 0) {
      send(true);
      return;
    }
    if (batch.length) send(false);
    await sleep(300);
    if (isCancelled(rid)) {
      cancelled.delete(rid);
      return;
    }
    // The server holds the Archive's older part: it answers with up to three of those messages
    // that match the query and were not delivered locally, and with nothing when none does.
    const items: MessageSummary[] = [];
    if (searched.some((d) => d.id === ARCHIVE_FOLDER)) {
      const archive = folders.get(ARCHIVE_FOLDER)!;
      const first = 600000 + (draw(terms[0].length, 0, 30) % 300000);
      for (let n = 0; n < SERVER_SCAN && items.length < SERVER_HITS; n++) {
        const index = 600000 + ((first - 600000 + n) % 400000);
        const s = summaryOf(makeCode(7, index), archive);
        if (!deliveredArchive.has(s.id) && matches(s, archive)) items.push(s);
      }
    }
    emit("search://batch", {
      type: "search_batch",
      request_id: rid,
      source: "server",
      items,
      total: null,
      account_id: 1,
      done: true,
    });
  }

  // ---- transfers -------------------------------------------------------------------------

  async function runTransfer(id: number, req: TransferReq, target: FolderState): Promise<void> {
    const base = {
      transfer_id: id,
      total: req.items.length,
      target_account_id: req.target_account_id,
      target_folder_id: req.target_folder_id,
      mode: req.mode,
    };
    let done = 0;
    let bytes_done = 0;
    for (let start = 0; start < req.items.length; start += 25) {
      await sleep(40);
      if (cancelledTransfers.delete(id)) {
        emit("transfer://status", { ...base, state: "cancelled", done, bytes_done });
        return;
      }
      const chunk = req.items.slice(start, start + 25);
      const touched: number[] = [];
      if (req.mode === "move") {
        const bySource = new Map<number, Set<number>>();
        for (const it of chunk) {
          if (it.folder_id === target.def.id) continue;
          if (!bySource.has(it.folder_id)) bySource.set(it.folder_id, new Set());
          bySource.get(it.folder_id)!.add(it.id);
        }
        const moved: number[] = [];
        for (const [fid, ids] of bySource) {
          const f = folders.get(fid);
          if (!f) continue;
          const hit = removeCodes(f, ids);
          if (hit.length) {
            moved.push(...hit);
            touched.push(fid);
          }
        }
        if (moved.length) prepend(target, moved);
        for (const code of moved) bytes_done += summaryOf(code, target).size;
      } else {
        const copies: number[] = [];
        for (const it of chunk) {
          const f = folders.get(it.folder_id);
          if (!f || f.codes.indexOf(it.id) < 0) continue;
          const copy = summaryOf(it.id, f);
          bytes_done += copy.size;
          copies.push(newRuntimeMessage(copy));
        }
        if (copies.length) prepend(target, copies);
      }
      touched.push(target.def.id);
      changed(touched);
      done += chunk.length;
      emit("transfer://status", { ...base, state: "running", done, bytes_done });
    }
    emit("transfer://status", { ...base, state: "verifying", done, bytes_done });
    await sleep(120);
    emit("transfer://status", { ...base, state: "done", done, bytes_done });
  }

  // ---- simulated activity ----------------------------------------------------------------

  function deliverNewMail(count = 1, folderId = 1): void {
    const inbox = folders.get(folderId);
    if (!inbox) throw appError("notfound", `no folder ${folderId}`);
    const account = inbox.def.account;
    const ids: number[] = [];
    for (let k = 0; k < count; k++) {
      const n = newMailCount++;
      const code = newRuntimeMessage({
        id: 0,
        account_id: account,
        folder_id: folderId,
        from: { ...SENDERS[n % 16] },
        to_preview: "Demo User",
        subject: `New message ${n + 1} — push via Ping`,
        preview: NEW_MAIL_PREVIEW,
        date: Date.now(),
        read: false,
        flagged: false,
        has_attachments: false,
        importance: "normal",
        size: 4096,
        conversation_id: null,
        last_verb: null,
        keywords: [],
        key: "",
      });
      ids.push(code);
    }
    prepend(inbox, ids);
    changed([folderId]);
    emit("mail://new", { type: "mail_new", account_id: account, folder_id: folderId, ids });
  }

  async function syncCycle(accountId: number, end: "idle" | "error" | "offline" = "idle"): Promise<void> {
    const st = syncState.get(accountId);
    if (!st) return;
    const set = (state: string, message: string | null) => {
      st.state = state;
      st.message = message;
      if (state === "idle") st.last_sync = Date.now();
      emit("account://state", { type: "account_state", account_id: accountId, state, message });
    };
    set("syncing", null);
    await sleep(1500);
    if (end === "error") set("error", "Password rejected by the server (401)");
    else if (end === "offline") set("offline", "Server unreachable");
    else set("idle", null);
  }

  // The generator's sort tables are built once the page's start-up requests are answered (no
  // request for a moment), rather than on the first re-sort or in front of the start-up answers.
  let warmTimer: ReturnType<typeof setTimeout> | null = null;
  let warmed = false;
  function warmWhenIdle(): void {
    if (warmed) return;
    if (warmTimer) clearTimeout(warmTimer);
    warmTimer = setTimeout(() => {
      warmed = true;
      subjectRankTable();
      senderRankTable();
    }, WARM_IDLE_MS);
  }
  warmWhenIdle();

  if (options.newMailEvery && options.newMailEvery > 0)
    timers.push(setInterval(() => deliverNewMail(), options.newMailEvery * 1000));
  if (options.syncCycleEvery && options.syncCycleEvery > 0)
    timers.push(setInterval(() => void syncCycle(2), options.syncCycleEvery * 1000));

  // ---- operations ------------------------------------------------------------------------

  const notInPreview = (): never => {
    throw appError("policy", "Not available in the browser preview.");
  };

  const ops = {
    async account_add(): Promise<Account> {
      throw appError(
        "policy",
        "The browser preview has two fixed accounts; adding accounts needs the desktop app.",
      );
    },
    async account_update(): Promise<Account> {
      return notInPreview();
    },
    async account_remove(): Promise<null> {
      return notInPreview();
    },
    async account_rebuild(): Promise<string> {
      return notInPreview();
    },
    async account_list(): Promise<Account[]> {
      await wait();
      return ACCOUNTS.map((a) => ({ ...a }));
    },
    async folders_list(accountId: number): Promise<Folder[]> {
      await wait();
      return accountFolders(accountId).map(folderRecord);
    },
    async messages_page(req: MessagesPageReq): Promise<Page<MessageSummary>> {
      await wait();
      const f = folderOrFail(req.account_id, req.folder_id);
      const drafts = draftRowsOf(f);
      if (!drafts.length) return pageOf(folderList(f), req.sort, req.offset, req.limit);
      // Saved drafts first, in every order, then the folder's own messages.
      const offset = Math.max(0, req.offset);
      const head = drafts.slice(offset, offset + Math.max(0, req.limit));
      const rest = pageOf(folderList(f), req.sort, Math.max(0, offset - drafts.length), req.limit - head.length);
      return { total: rest.total + drafts.length, items: [...head, ...rest.items] };
    },
    async unified_page(req: UnifiedPageReq): Promise<Page<MessageSummary>> {
      await wait();
      return pageOf(unifiedList(req.view), req.sort, req.offset, req.limit);
    },
    async message_get(accountId: number, id: number, requestId?: number | null): Promise<MessageContent> {
      await wait();
      if (isCancelled(requestId)) throw appError("cancelled", "cancelled");
      if (id < 0) {
        const draft = draftContent(accountId, id);
        if (draft) return draft;
      }
      const f = locate(accountId, id);
      if (!f) throw appError("notfound", "message not found");
      return openMessage(accountId, id, f);
    },
    /** A compose of the preview saved a draft, or dropped or queued it (the Drafts folder lists it meanwhile). */
    async mock_draft_saved(draft: Draft): Promise<null> {
      draftSaved(draft);
      return null;
    },
    async mock_draft_removed(accountId: number, draftId: number): Promise<null> {
      draftRemoved(accountId, draftId);
      return null;
    },
    /** A compose of the preview sent a message. */
    async mock_sent(draft: Draft): Promise<null> {
      fileSent(draft);
      return null;
    },
    async attachment_save(
      _accountId: number,
      _messageId: number,
      _attachmentId: number,
      _path: string,
      requestId?: number | null,
    ): Promise<null> {
      const total = 4_000_000;
      for (let step = 1; step <= 10; step++) {
        await sleep(60);
        if (isCancelled(requestId)) throw appError("cancelled", "cancelled");
        emit("fetch://progress", { type: "fetch_progress", request_id: requestId ?? null, done: (total / 10) * step, total });
      }
      return null;
    },
    async attachment_path(accountId: number, messageId: number, attachmentId: number): Promise<string> {
      return `/tmp/morvane-mock/${accountId}/${messageId}/${attachmentId}`;
    },
    async attachment_open(accountId: number, messageId: number, attachmentId: number, confirmed?: boolean): Promise<null> {
      await wait();
      const f = locate(accountId, messageId);
      const a = f ? openMessage(accountId, messageId, f).attachments.find((x) => x.id === attachmentId) : undefined;
      if (!a) throw appError("notfound", "attachment not found");
      // As the core does: programs and scripts open only after the user agreed.
      if (!confirmed && EXECUTABLE_NAME.test(a.name)) throw appError("policy", `executable: ${a.name}`);
      return null;
    },
    async messages_set_flags(req: SetFlagsReq): Promise<null> {
      await wait();
      const touched: number[] = [];
      const ids = new Set(req.ids);
      for (const f of accountFolders(req.account_id)) {
        let hit = false;
        for (const c of f.codes) if (ids.has(c)) hit = true;
        if (hit) touched.push(f.def.id);
      }
      for (const id of ids) {
        const o = overlay.get(id) ?? {};
        if (req.read != null) o.read = req.read;
        if (req.flagged != null) o.flagged = req.flagged;
        overlay.set(id, o);
      }
      changed(touched);
      return null;
    },
    async messages_move(req: MoveReq): Promise<null> {
      await wait();
      const target = folderOrFail(req.account_id, req.target_folder_id);
      changed(moveIds(req.account_id, req.ids, target));
      return null;
    },
    async messages_delete(req: DeleteReq): Promise<null> {
      await wait();
      const ids = new Set(req.ids);
      const trash = specialFolder(req.account_id, "trash");
      const touched: number[] = [];
      const toTrash: number[] = [];
      for (const f of accountFolders(req.account_id)) {
        const hit = removeCodes(f, ids);
        if (!hit.length) continue;
        touched.push(f.def.id);
        if (!req.permanent && f.def.kind !== "trash" && f.def.account !== 0) toTrash.push(...hit);
      }
      if (trash && toTrash.length) {
        prepend(trash, toTrash);
        touched.push(trash.def.id);
      }
      changed(touched);
      return null;
    },
    async messages_junk(req: JunkReq): Promise<null> {
      await wait();
      const target = specialFolder(req.account_id, req.junk ? "junk" : "inbox");
      if (!target) throw appError("notfound", `no ${req.junk ? "junk" : "inbox"} folder for account ${req.account_id}`);
      changed(moveIds(req.account_id, req.ids, target));
      return null;
    },
    async remote_content_allow(_accountId: number, req: RemoteContentAllow): Promise<null> {
      const sender = req.sender.toLowerCase();
      if (req.allow) allowedSenders.add(sender);
      else allowedSenders.delete(sender);
      return null;
    },
    async search(query: SearchQuery): Promise<number> {
      void runSearch(query).catch((e) => emit("app://error", { kind: "io", message: String(e) }));
      return query.request_id;
    },
    async request_cancel(requestId: number): Promise<boolean> {
      cancelled.set(requestId, Date.now() + CANCEL_MARK_MS);
      return true;
    },
    async transfer(req: TransferReq): Promise<{ transfer_id: number }> {
      await wait();
      const target = folders.get(req.target_folder_id);
      if (!target || target.def.account !== req.target_account_id)
        throw appError("notfound", `no folder ${req.target_account_id}:${req.target_folder_id}`);
      if (!target.def.local && target.def.account === 2 && req.items.some((it) => it.account_id !== 2)) {
        throw appError(
          "policy",
          "The server of Ops Team has no Morvane server agent and IMAP is not enabled for that account, " +
            "so Morvane can't put messages into its folders. Choose a folder on this computer instead.",
        );
      }
      const transfer_id = ++transferCounter;
      emit("transfer://status", {
        transfer_id,
        total: req.items.length,
        target_account_id: req.target_account_id,
        target_folder_id: req.target_folder_id,
        mode: req.mode,
        state: "queued",
        done: 0,
      });
      void runTransfer(transfer_id, req, target);
      return { transfer_id };
    },

    // Calendar, contacts, imports, exports, PIM drafts and the preview's file table.
    ...pimOperations(ACCOUNTS, (account_id, folder_id) =>
      emit("folder://changed", { type: "folder_changed", account_id, folder_id }),
    ),
    /** New mail now, as the simulated push delivers it (tests). */
    async mock_new_mail(folderId: number, count = 1): Promise<null> {
      deliverNewMail(count, folderId);
      return null;
    },
    async mock_transfer_cancel(transferId: number): Promise<null> {
      cancelledTransfers.add(transferId);
      return null;
    },
    async sync_now(accountId: number | null): Promise<null> {
      const ids = accountId == null ? ACCOUNTS.map((a) => a.id) : [accountId];
      for (const id of ids) void syncCycle(id);
      return null;
    },
    async sync_status(): Promise<SyncStatus> {
      return {
        accounts: [...syncState.values()].map((s) => ({ ...s })),
        cache_bytes: 734003200,
        cache_budget: settings.cache_budget_bytes,
      };
    },
    async settings_get(): Promise<Settings> {
      await wait();
      return { ...settings };
    },
    async settings_set(s: Settings): Promise<null> {
      settings = { ...s };
      if (options.persist) {
        try {
          localStorage.setItem(SETTINGS_STORAGE_KEY, JSON.stringify(settings));
        } catch {
          // storage failures are ignored
        }
      }
      return null;
    },
    async app_about(): Promise<AboutInfo> {
      const nav = typeof navigator === "undefined" ? undefined : navigator;
      return {
        app_version: PREVIEW_APP_VERSION,
        // The preview's backend is part of the front-end's bundle.
        git_commit: UI_COMMIT,
        build_date: "2026-10-30T01:01:37.889Z",
        shell_version: "— (browser preview)",
        webview_version: nav?.userAgent || "unknown",
        os: (nav as { platform?: string } | undefined)?.platform || "unknown",
        eas_protocol_version: "14.1",
        server: { url: ACCOUNTS[0].server_url, version: "SOGo 5 (mock)" },
        // The browser's sandbox is not the program's to tell.
        web_sandbox: null,
      };
    },
    async licences_list() {
      return LICENCES.map((l) => ({ ...l }));
    },
  };

  function openMessage(accountId: number, id: number, f: FolderState): MessageContent {
    const summary = summaryOf(id, f);
    const seed = seedOf(id);
    const index = indexOf(id);
    const r = draw(seed, index, 21);
    const owner = ACCOUNTS.find((a) => a.id === accountId) ?? ACCOUNTS[0];
    const sender = summary.from.email.toLowerCase();
    const domain = sender.slice(sender.indexOf("@"));
    const hasRemote = r % 3 === 0;
    const allowed =
      settings.remote_content === "allow_all" || allowedSenders.has(sender) || allowedSenders.has(domain);
    const plain = r % 5 === 1;
    const text = plain ? plainBody(summary.preview, summary.from.name ?? summary.from.email) : summary.preview;
    const written = sentContent.get(id);
    if (written)
      return { summary, reply_to: [], remote_content_blocked: false, remote_content_allowed: false, meeting: null, body_pending: false, ...written };
    return {
      summary,
      // Mail the owner wrote went to the party the list names; other mail came to the owner.
      to: isOutgoingSeed(seed) ? [{ ...generatedFrom(seed, index) }] : [{ name: owner.display_name, email: owner.email }],
      cc: r % 4 === 0 ? [{ ...SENDERS[(r >>> 3) % 16] }] : [],
      bcc: [],
      reply_to: [],
      html: plain ? null : mockHtml(seed, index, summary, owner, hasRemote && allowed),
      text,
      attachments: demoAttachments(summary.has_attachments, r),
      remote_content_blocked: hasRemote && !allowed && !plain,
      remote_content_allowed: allowed,
      meeting: null,
      body_pending: false,
    };
  }

  const table = ops as unknown as Record<string, (...args: unknown[]) => Promise<unknown>>;

  const backend = {
    ...ops,
    kind: "mock",
    listen(event: string, cb: Listener): () => void {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      const entry: Listener = (p) => cb(p);
      set.add(entry);
      return () => void listeners.get(event)?.delete(entry);
    },
    async call(method: string, ...args: unknown[]): Promise<unknown> {
      const op = Object.prototype.hasOwnProperty.call(table, method) ? table[method] : undefined;
      if (!op) throw appError("invalid", `no method ${method}`);
      return op(...args);
    },
    dispose(): void {
      if (warmTimer) clearTimeout(warmTimer);
      warmed = true;
      for (const t of timers) {
        clearInterval(t);
        clearTimeout(t);
      }
      timers.length = 0;
    },
    /** Simulated activity on demand (tests and the preview's console). */
    simulateNewMail: deliverNewMail,
    simulateSync: syncCycle,
  };
  return backend as unknown as MockBackend;
}

/** A plain-text demo body. */
function plainBody(preview: string, signature: string): string {
  return ["Hi,", "", preview, "", "Details: https://status.northwind.example/incidents/current", "Phone: +1 555 0100", "", "-- ", signature].join("\n");
}

let fixedBodyWords: string | null = null;

/** The wording every demo body shares (HTML in each of its forms, and plain), in lower case. */
function bodyWords(): string {
  if (fixedBodyWords == null) {
    const html = ["someone@example.ae", "someone@example.jp"].map((email) =>
      bodyText({ html: mockHtml(1, 1, { preview: "", from: { name: null, email } } as unknown as MessageSummary, ACCOUNTS[0], true) }),
    );
    fixedBodyWords = [...html, plainBody("", "")].join(" ").toLowerCase();
  }
  return fixedBodyWords;
}

function loadSettings(persist: boolean): Settings {
  if (persist) {
    try {
      const text = localStorage.getItem(SETTINGS_STORAGE_KEY);
      if (text) return { ...DEFAULT_SETTINGS, ...(JSON.parse(text) as Partial<Settings>) };
    } catch {
      // storage failures are ignored
    }
  }
  return { ...DEFAULT_SETTINGS };
}

export type { AppError };
