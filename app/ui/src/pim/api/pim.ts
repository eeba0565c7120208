// The one service module through which the calendar and contacts views reach the backend: it
// converts the core's records to the views' forms and back, and adapts imports and exports to
// what the dialogs show. Every call rejects with an AppError.
import type { Backend } from "../../backend/backend";
import { toAppError as normalise } from "../../backend/errors";
import { getBackend, isDesktop } from "../../backend/holder";
import type { Account, AppError, Folder, Page, SyncStatus } from "../../backend/types";
import { readJson, writeLocal } from "../../main/storage";
import {
  addDays,
  contactFromCore,
  contactToCore,
  dayDiff,
  eventFromCore,
  eventToCore,
  folderRef,
  inputTime,
  itemKey,
  localDay,
  localToUtc,
  now,
  parseItemKey,
  parseYmd,
  utcDate,
  wallClock,
} from "../tz";
import type {
  CoreContact,
  CoreEvent,
  DuplicatePolicy,
  EditScope,
  ImportOutcome,
  ImportPreview,
  ImportRow,
  ImportSummary,
  ItemRef,
  PimContact,
  PimContactForm,
  PimDraft,
  PimDraftKind,
  PimEvent,
  PimEventInput,
} from "../types";

export { isDesktop };

export function toAppError(e: unknown): AppError {
  return normalise(e);
}

async function call<T>(fn: (b: Backend) => Promise<unknown>): Promise<T> {
  try {
    return (await fn(getBackend())) as T;
  } catch (e) {
    throw toAppError(e);
  }
}

// ---- module state --------------------------------------------------------------------------

const accountEmails = new Map<number, string>();
const previews = new Map<string, ImportPreview>();

/** Forgets the page's caches (tests). */
export function resetPimState(): void {
  accountEmails.clear();
  previews.clear();
}

// ---- accounts, folders, status -------------------------------------------------------------

export async function accountList(): Promise<Account[]> {
  const accounts = await call<Account[]>((b) => b.account_list());
  accountEmails.clear();
  for (const a of accounts) accountEmails.set(a.id, a.email);
  return accounts;
}

export function accountEmail(accountId: number): string | undefined {
  return accountEmails.get(accountId);
}

export function foldersList(accountId: number): Promise<Folder[]> {
  return call<Folder[]>((b) => b.folders_list(accountId));
}

export function syncStatus(): Promise<SyncStatus> {
  return call<SyncStatus>((b) => b.sync_status());
}

async function fillAccounts(): Promise<void> {
  if (accountEmails.size === 0) await accountList();
}

// ---- calendar ------------------------------------------------------------------------------

async function rangeCore(accountId: number | null, folderId: number | null, start: number, end: number): Promise<CoreEvent[]> {
  return call<CoreEvent[]>((b) => b.calendar_range({ account_id: accountId, folder_id: folderId, start, end }));
}

const fromCore = (ev: CoreEvent) => eventFromCore(ev, accountEmails.get(ev.account_id));

export async function calendarRange(folderKey: string | null, start: string, end: string): Promise<PimEvent[]> {
  const folder = folderKey == null ? null : folderRef(folderKey);
  await fillAccounts();
  const list = await rangeCore(folder?.account_id ?? null, folder?.folder_id ?? null, Date.parse(start), Date.parse(end));
  return list.map(fromCore);
}

export async function eventCreate(folderKey: string, input: PimEventInput): Promise<PimEvent> {
  const folder = folderRef(folderKey);
  await fillAccounts();
  return fromCore(await call<CoreEvent>((b) => b.event_create(eventToCore(folder, input))));
}

export interface EventUpdateArgs {
  id: string;
  scope: EditScope | null;
  event: PimEventInput;
  base_rev: number | null;
  folder_key: string;
  /** The item's occurrence start when its key carries none (a changed occurrence). */
  occurrence_start?: number | null;
  /** Saves a series edit even when it leaves cancelled or changed occurrences off its schedule. */
  confirm_orphans?: boolean;
}


const DAY_MS = 86_400_000;
const PERIOD_DAYS = { daily: 1, weekly: 7, monthly: 31, yearly: 366 } as const;

/**
 * The editor shows the clicked occurrence; the core expects the series' own start. Finds the
 * series' first occurrence and applies the editor's day shift and time of day to it.
 */
export async function rebaseOntoFirst(accountId: number, eventId: number, clicked: number, input: PimEventInput): Promise<PimEventInput> {
  const rule = input.recurrence;
  if (!rule) return input;
  const period = PERIOD_DAYS[rule.freq] * Math.max(1, rule.interval) * DAY_MS;
  let earliest = clicked;
  for (let w = Math.max(400 * DAY_MS, 3 * period); w <= 64 * 366 * DAY_MS; w *= 4) {
    const from = clicked - w;
    for (const ev of await rangeCore(accountId, null, from, clicked + 1)) {
      if (ev.id === eventId && ev.occurrence_start != null && ev.occurrence_start < earliest) earliest = ev.occurrence_start;
    }
    if (earliest > from + period + DAY_MS) break;
  }
  if (earliest === clicked) return input;
  if (input.all_day) {
    const shift = dayDiff(utcDate(clicked), input.start);
    const start = addDays(utcDate(earliest), shift);
    return { ...input, start, end: addDays(start, dayDiff(input.start, input.end)) };
  }
  const zone = input.tz || "UTC";
  const s = inputTime(input.start, false);
  const e = inputTime(input.end, false);
  const shift = dayDiff(localDay(clicked, zone), localDay(s, zone));
  const day = parseYmd(addDays(localDay(earliest, zone), shift));
  const time = wallClock(s, zone);
  const start = localToUtc(day.year, day.month, day.day, time.hour, time.minute, zone);
  return { ...input, start: new Date(start).toISOString(), end: new Date(start + (e - s)).toISOString() };
}

/**
 * An item that carries an occurrence start is written as that one occurrence unless the user
 * chose the whole series, whether or not it still has a rule (a changed occurrence, or an
 * occurrence of a series made only of extra dates).
 */
export async function eventUpdate(args: EventUpdateArgs): Promise<PimEvent> {
  await fillAccounts();
  const key = parseItemKey(args.id);
  const folder = folderRef(args.folder_key);
  const occurrence = key.occurrence_start ?? args.occurrence_start ?? null;
  let ev;
  if (occurrence != null && args.scope !== "series") {
    ev = eventToCore(folder, args.event, { id: key.id, scope: "occurrence", occurrence_start: occurrence, base_rev: args.base_rev });
  } else {
    let input = args.event;
    if (key.occurrence_start != null && input.recurrence) input = await rebaseOntoFirst(key.account_id, key.id, key.occurrence_start, input);
    ev = eventToCore(folder, input, { id: key.id, scope: "series", base_rev: args.base_rev, confirm_orphans: args.confirm_orphans });
  }
  return fromCore(await call<CoreEvent>((b) => b.event_update(ev)));
}

export async function eventDelete(key: string, scope: EditScope | null, occurrenceStart?: number | null): Promise<void> {
  const k = parseItemKey(key);
  const occurrence = k.occurrence_start ?? occurrenceStart ?? null;
  if (occurrence != null && scope !== "series") {
    await call((b) => b.occurrence_delete(k.account_id, k.id, occurrence));
  } else {
    await call((b) => b.event_delete(k.account_id, k.id));
  }
}

// ---- contacts ------------------------------------------------------------------------------

export interface ContactsPageArgs {
  folder_keys?: string[] | null;
  query?: string | null;
  offset: number;
  limit: number;
}

export async function contactsPage(args: ContactsPageArgs): Promise<Page<PimContact>> {
  if (args.folder_keys && args.folder_keys.length === 0) return { total: 0, items: [] };
  const req = {
    account_id: null,
    folder_id: null,
    folder_ids: (args.folder_keys ?? []).map(folderRef),
    query: args.query ? args.query : null,
    offset: args.offset,
    limit: args.limit,
  };
  const page = await call<Page<CoreContact>>((b) => b.contacts_page(req));
  return { total: page.total, items: page.items.map(contactFromCore) };
}

export async function contactCreate(folderKey: string, form: PimContactForm): Promise<PimContact> {
  return contactFromCore(await call<CoreContact>((b) => b.contact_create(contactToCore(folderRef(folderKey), form, 0))));
}

export interface ContactUpdateArgs {
  id: string;
  contact: PimContactForm;
  base_rev: number | null;
  folder_key: string;
  /** The stored contact as the editor opened it; helps find it again for the move's check. */
  original?: PimContact | null;
}

const CONTACT_CONFLICT: AppError = { kind: "conflict", message: "this contact was changed elsewhere since you opened it" };
const CONTACT_GONE: AppError = { kind: "notfound", message: "The contact no longer exists" };

/** The stored revision of a contact, read from its address book's pages. */
async function currentRev(accountId: number, folderId: number, id: number, hints: string[]): Promise<number | null> {
  const folder_ids = [{ account_id: accountId, folder_id: folderId }];
  for (const query of [...hints.filter(Boolean), null]) {
    const limit = 500;
    for (let offset = 0; ; offset += limit) {
      const page = await call<Page<CoreContact>>((b) =>
        b.contacts_page({ account_id: null, folder_id: null, folder_ids, query, offset, limit }),
      );
      const found = page.items.find((c) => c.id === id && c.account_id === accountId);
      if (found) return found.rev;
      if (offset + limit >= page.total || query !== null) break;
    }
  }
  return null;
}

/**
 * A move to another account's address book checks the revision first, creates the copy, and
 * deletes the original only when it is still at that revision; a contact changed meanwhile
 * loses its copy again and the caller gets the conflict.
 */
export async function contactUpdate(args: ContactUpdateArgs): Promise<PimContact> {
  const key = parseItemKey(args.id);
  const target = folderRef(args.folder_key);
  if (target.account_id === key.account_id) {
    const c = contactToCore(target, args.contact, key.id, args.base_rev);
    return contactFromCore(await call<CoreContact>((b) => b.contact_update(c)));
  }
  const sourceFolder = args.original?.folder_id ?? null;
  const hints = [args.original?.display_name ?? "", args.original?.emails[0] ?? "", args.contact.display_name];
  const check = async () => {
    if (args.base_rev == null || sourceFolder == null) return;
    const rev = await currentRev(key.account_id, sourceFolder, key.id, hints);
    if (rev === null) throw CONTACT_GONE;
    if (rev !== args.base_rev) throw CONTACT_CONFLICT;
  };
  await check();
  const created = await contactCreate(args.folder_key, args.contact);
  try {
    await check();
  } catch (e) {
    await call((b) => b.contact_delete(created.account_id, created.contact_id)).catch(() => undefined);
    throw e;
  }
  await call((b) => b.contact_delete(key.account_id, key.id));
  return created;
}

export async function contactDelete(key: string): Promise<void> {
  const k = parseItemKey(key);
  await call((b) => b.contact_delete(k.account_id, k.id));
}

// ---- import and export ---------------------------------------------------------------------

export const IMPORT_ROWS = 200;
export const IMPORT_WARNINGS = 20;

const lastSegment = (path: string) => path.split(/[\\/]/).pop() ?? path;

export function summarise(preview: ImportPreview, path: string): ImportSummary {
  const rows: ImportRow[] =
    preview.kind === "ics"
      ? preview.events.map((ev, i) => ({
          title: ev.subject,
          subtitle: ev.all_day ? `${utcDate(ev.start)} (all day)` : new Date(ev.start).toLocaleString(),
          duplicate: !!preview.event_duplicates[i],
          invalid: null,
        }))
      : preview.contacts.map((c, i) => ({
          title: c.display_name,
          subtitle: [c.emails[0], c.company].filter(Boolean).join(" · "),
          duplicate: !!preview.contact_duplicates[i],
          invalid: null,
        }));
  const duplicates = rows.filter((r) => r.duplicate).length;
  return {
    preview_id: preview.preview_id,
    kind: preview.kind,
    file_name: lastSegment(path),
    total: rows.length + preview.warnings.length,
    new_count: rows.length - duplicates,
    duplicate_count: duplicates,
    invalid_count: preview.warnings.length,
    items: [
      ...rows.slice(0, IMPORT_ROWS),
      ...preview.warnings.slice(0, IMPORT_WARNINGS).map((w) => ({ title: w, subtitle: "", duplicate: false, invalid: "Skipped" })),
    ],
    target_folder_key:
      preview.target_account_id != null && preview.target_folder_id != null
        ? itemKey(preview.target_account_id, preview.target_folder_id)
        : null,
  };
}

export async function importFile(path: string, targetFolderKey?: string | null): Promise<ImportSummary> {
  const target = targetFolderKey ? folderRef(targetFolderKey) : null;
  const preview = await call<ImportPreview>((b) => b.import_file(path));
  if (target) {
    preview.target_account_id = target.account_id;
    preview.target_folder_id = target.folder_id;
  }
  previews.set(preview.preview_id, preview);
  return summarise(preview, path);
}

export async function importCommit(previewId: string, folderKey: string, policy: DuplicatePolicy): Promise<ImportOutcome> {
  const preview = previews.get(previewId);
  if (!preview) throw { kind: "notfound", message: "Import preview expired" } satisfies AppError;
  const target = folderRef(folderKey);
  const written = await call<number>((b) =>
    b.import_commit({ ...preview, target_account_id: target.account_id, target_folder_id: target.folder_id, duplicate_policy: policy }),
  );
  previews.delete(previewId);
  const parsed = preview.kind === "ics" ? preview.events.length : preview.contacts.length;
  return { written, skipped: Math.max(0, parsed - written) + preview.warnings.length };
}

/** Distinct items by their item part: every occurrence of a series is the one series. */
export function distinctItems(keys: string[]): ItemRef[] {
  const seen = new Set<string>();
  const items: ItemRef[] = [];
  for (const key of keys) {
    const k = parseItemKey(key);
    const id = itemKey(k.account_id, k.id);
    if (seen.has(id)) continue;
    seen.add(id);
    items.push({ account_id: k.account_id, id: k.id });
  }
  return items;
}

async function exportItems(keys: string[], dest: string | null | undefined, kind: "events" | "contacts"): Promise<string[]> {
  const items = distinctItems(keys);
  if (dest) {
    const req = { items, dest_path: dest };
    return [await call<string>((b) => (kind === "events" ? b.export_events(req) : b.export_contacts(req)))];
  }
  return Promise.all(
    items.map((it) => call<string>((b) => (kind === "events" ? b.export_event(it.account_id, it.id) : b.export_contact(it.account_id, it.id)))),
  );
}

export const exportEvents = (keys: string[], dest?: string | null) => exportItems(keys, dest, "events");
export const exportContacts = (keys: string[], dest?: string | null) => exportItems(keys, dest, "contacts");

export function onFolderChanged(cb: (folderKey: string) => void): () => void {
  return getBackend().listen("folder://changed", (p) => {
    const e = p as { account_id?: number; folder_id?: number } | null;
    if (e && typeof e.account_id === "number" && typeof e.folder_id === "number") cb(itemKey(e.account_id, e.folder_id));
  });
}

// ---- files of the browser preview ----------------------------------------------------------

type MockFiles = {
  pim_mock_register_file(name: string, text: string): Promise<string>;
  pim_mock_read_file(path: string): Promise<{ name: string; text: string } | null>;
};

export function mockRegisterFile(name: string, text: string): Promise<string> {
  return call<string>((b) => (b as unknown as MockFiles).pim_mock_register_file(name, text));
}

export function mockReadFile(path: string): Promise<{ name: string; text: string } | null> {
  return call((b) => (b as unknown as MockFiles).pim_mock_read_file(path));
}

// ---- drafts --------------------------------------------------------------------------------

export interface PimDraftRecord {
  key: string;
  kind: PimDraftKind;
  item_id: string | null;
  base_rev: number | null;
  folder_key: string | null;
  scope: EditScope | null;
  data: unknown;
  updated_at: string;
}

export const DRAFTS_STORAGE_KEY = "morvane.pim.drafts";

const inCore = () => getBackend().kind === "desktop";

function readDrafts(): Record<string, PimDraftRecord> {
  const v = readJson(DRAFTS_STORAGE_KEY);
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, PimDraftRecord>) : {};
}

function draftAccount(d: PimDraftRecord): number | null {
  for (const key of [d.item_id, d.folder_key]) {
    if (!key) continue;
    try {
      return parseItemKey(key).account_id;
    } catch {
      // not a key: try the next
    }
  }
  return null;
}

export function newDraftKey(kind: PimDraftKind): string {
  const random = Array.from({ length: 4 }, () => Math.floor(Math.random() * 36).toString(36)).join("");
  return `${kind}:new:${now().toString(36)}${random}`;
}

export async function draftSave(record: PimDraftRecord): Promise<void> {
  if (inCore()) {
    const { key, kind, ...rest } = record;
    const draft: PimDraft = { key, kind, account_id: draftAccount(record), payload: JSON.stringify(rest), saved_at: 0 };
    await call((b) => b.pim_draft_save(draft));
    return;
  }
  const all = readDrafts();
  all[record.key] = record;
  writeLocal(DRAFTS_STORAGE_KEY, JSON.stringify(all));
}

export async function draftList(): Promise<PimDraftRecord[]> {
  if (!inCore()) return Object.values(readDrafts()).filter((d) => d && typeof d.key === "string");
  const list = await call<PimDraft[]>((b) => b.pim_draft_list());
  const out: PimDraftRecord[] = [];
  for (const d of list) {
    try {
      const payload = JSON.parse(d.payload) as Omit<PimDraftRecord, "key" | "kind">;
      if (!payload || typeof payload !== "object") continue;
      out.push({
        ...payload,
        key: d.key,
        kind: d.kind,
        updated_at: d.saved_at ? new Date(d.saved_at).toISOString() : payload.updated_at,
      });
    } catch {
      // an unreadable payload is not offered
    }
  }
  return out;
}

export async function draftDelete(key: string): Promise<void> {
  if (inCore()) {
    await call((b) => b.pim_draft_delete(key));
    return;
  }
  const all = readDrafts();
  delete all[key];
  writeLocal(DRAFTS_STORAGE_KEY, JSON.stringify(all));
}

// ---- meeting responses ---------------------------------------------------------------------

export interface MeetingRespondArgs {
  ev: PimEvent;
  response: "accept" | "tentative" | "decline";
  send: boolean;
  comment: string | null;
  scope: EditScope;
}

const ANSWERED = { accept: "accepted", tentative: "tentative", decline: "declined" } as const;
const ANSWER_SHOW_AS = { accept: "busy", tentative: "tentative", decline: "free" } as const;

/** Answers an invitation; the answer is the event as it now stands for this account. */
export async function meetingRespond(args: MeetingRespondArgs): Promise<PimEvent> {
  const { ev, response } = args;
  await fillAccounts();
  const comment = args.send && args.comment != null && args.comment.trim() ? args.comment.trim() : null;
  await call((b) =>
    b.meeting_respond({
      account_id: ev.account_id,
      id: ev.event_id,
      response,
      from_message: false,
      occurrence_start: args.scope === "occurrence" ? ev.occurrence_start : null,
      send: args.send,
      comment,
    }),
  );
  const status = ANSWERED[response];
  const mine = accountEmails.get(ev.account_id)?.toLowerCase();
  return {
    ...ev,
    my_response: status,
    show_as: ANSWER_SHOW_AS[response],
    attendees: ev.attendees.map((a) => (mine && a.email.toLowerCase() === mine ? { ...a, status } : a)),
  };
}
