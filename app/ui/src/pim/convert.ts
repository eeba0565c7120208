// The core's calendar and contact records to the views' forms and back, and the item keys.
import type { AppError } from "../backend/types";
import { localDay, localMidnight, addDays, utcDate, utcMidnight } from "./time";
import {
  PHONE_KINDS,
  type AttendeeStatus,
  type BusyStatus,
  type CoreContact,
  type CoreEvent,
  type DayCode,
  type EditScope,
  type EventInput,
  type FolderRef,
  type MeetingResponse,
  type MyResponse,
  type PimAttendeeStatus,
  type PimContact,
  type PimContactForm,
  type PimEvent,
  type PimEventInput,
  type PimRecurrence,
  type Recurrence,
  type ShowAs,
  type Weekday,
} from "./types";

// ---- keys ----------------------------------------------------------------------------------

export interface ParsedKey {
  account_id: number;
  id: number;
  occurrence_start: number | null;
}

export function itemKey(accountId: number, id: number): string {
  return `${accountId}:${id}`;
}

export function eventKey(accountId: number, id: number, occurrenceStart: number | null | undefined): string {
  return occurrenceStart == null ? itemKey(accountId, id) : `${accountId}:${id}@${occurrenceStart}`;
}

const KEY = /^(\d+):(\d+)(?:@(-?\d+))?$/;

/** Item, occurrence and folder keys; anything else is kind "invalid" "bad id {key}". */
export function parseItemKey(key: string): ParsedKey {
  const m = typeof key === "string" ? KEY.exec(key) : null;
  if (!m) throw { kind: "invalid", message: `bad id ${key}` } satisfies AppError;
  return { account_id: Number(m[1]), id: Number(m[2]), occurrence_start: m[3] === undefined ? null : Number(m[3]) };
}

export function folderRef(folderKey: string): FolderRef {
  const k = parseItemKey(folderKey);
  return { account_id: k.account_id, folder_id: k.id };
}

// ---- value mappings ------------------------------------------------------------------------

const SHOW_AS: Record<BusyStatus, ShowAs> = {
  free: "free",
  tentative: "tentative",
  busy: "busy",
  out_of_office: "oof",
  working_elsewhere: "elsewhere",
};
const BUSY: Record<ShowAs, BusyStatus> = {
  free: "free",
  tentative: "tentative",
  busy: "busy",
  oof: "out_of_office",
  elsewhere: "working_elsewhere",
};
export const showAsFromCore = (b: string | null | undefined): ShowAs => SHOW_AS[b as BusyStatus] ?? "busy";
export const showAsToCore = (s: ShowAs): BusyStatus => BUSY[s] ?? "busy";

const DAY_CODES: Record<Weekday, DayCode> = { sun: "SU", mon: "MO", tue: "TU", wed: "WE", thu: "TH", fri: "FR", sat: "SA" };
const WEEKDAY_OF: Record<DayCode, Weekday> = { SU: "sun", MO: "mon", TU: "tue", WE: "wed", TH: "thu", FR: "fri", SA: "sat" };
export const DAY_CODE_ORDER: readonly DayCode[] = ["SU", "MO", "TU", "WE", "TH", "FR", "SA"];

const RESPONSE: Record<MeetingResponse, MyResponse & PimAttendeeStatus> = {
  accept: "accepted",
  tentative: "tentative",
  decline: "declined",
};

function statusFromCore(s: AttendeeStatus): PimAttendeeStatus {
  return s === "accepted" || s === "tentative" || s === "declined" || s === "not_responded" ? s : "none";
}
function statusToCore(s: PimAttendeeStatus): AttendeeStatus {
  return s === "accepted" || s === "tentative" || s === "declined" || s === "not_responded" ? s : "unknown";
}

const PHONE_KIND_SET: ReadonlySet<string> = new Set(PHONE_KINDS);
/** One vocabulary both ways, the core's, so that no phone changes its kind on a round trip. */
export const phoneKind = (k: string | null | undefined): string => (k && PHONE_KIND_SET.has(k) ? k : "other");
const addressKind = (k: string | null | undefined): string => (k === "home" || k === "work" ? k : "other");

const sameAddr = (a: string | null | undefined, b: string | null | undefined) =>
  !!a && !!b && a.toLowerCase() === b.toLowerCase();

// ---- bodies --------------------------------------------------------------------------------

const escapeHtml = (s: string) => s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");

/** A text body as HTML: paragraphs at blank lines, line breaks as br, everything escaped. */
export function textToHtml(text: string | null | undefined): string | null {
  if (!text) return null;
  return text
    .replace(/\r\n?/g, "\n")
    .split(/\n{2,}/)
    .map((piece) => `<p>${escapeHtml(piece).replace(/\n/g, "<br>")}</p>`)
    .join("");
}

export function htmlToText(html: string | null | undefined): string | null {
  if (html == null) return null;
  const text = html
    .replace(/<br\s*\/?\s*>/gi, "\n")
    .replace(/<\/(?:p|div|li|h\d)\s*>/gi, "\n")
    .replace(/<[^>]*>/g, "")
    .replace(/&nbsp;/g, " ")
    .replace(/&lt;/g, "<")
    .replace(/&gt;/g, ">")
    .replace(/&quot;/g, '"')
    .replace(/&#39;/g, "'")
    .replace(/&amp;/g, "&")
    .replace(/\n{3,}/g, "\n\n")
    .trim();
  return text || null;
}

// ---- recurrence ----------------------------------------------------------------------------

/**
 * The core's rule as the editor's. `until` is read as a day of the event's zone (a timed
 * series ending at 20:00 New York time on 30 June has its last instant on 1 July in UTC); an
 * all-day series uses the UTC day.
 */
export function recurrenceFromCore(r: Recurrence | null | undefined, zone?: string | null, allDay = false): PimRecurrence | null {
  if (!r) return null;
  const nth = r.freq === "monthly_nth" || r.freq === "yearly_nth";
  const freq = r.freq === "monthly_nth" ? "monthly" : r.freq === "yearly_nth" ? "yearly" : r.freq;
  return {
    freq,
    interval: r.interval > 0 ? r.interval : 1,
    by_day: (r.by_day ?? []).map((d) => DAY_CODES[d]).filter(Boolean),
    by_month_day: nth ? null : (r.month_day ?? null),
    by_month: r.month ?? null,
    by_set_pos: nth ? (r.week_of_month === 5 ? -1 : (r.week_of_month ?? null)) : null,
    until: r.until == null ? null : allDay || !zone ? utcDate(r.until) : localDay(r.until, zone),
    count: r.count ?? null,
  };
}

/** The last millisecond of the until day: in the event's zone, or the UTC day for all-day series. */
export function untilToCore(until: string, zone?: string | null, allDay = false): number {
  if (allDay || !zone) return utcMidnight(until) + 86_399_999;
  return localMidnight(addDays(until, 1), zone) - 1;
}

export function recurrenceToCore(rule: PimRecurrence | null | undefined, zone?: string | null, allDay = false): Recurrence | null {
  if (!rule) return null;
  const nth = rule.by_set_pos != null && (rule.freq === "monthly" || rule.freq === "yearly");
  return {
    freq: nth ? (rule.freq === "monthly" ? "monthly_nth" : "yearly_nth") : rule.freq,
    interval: rule.interval,
    count: rule.count ?? null,
    until: rule.until ? untilToCore(rule.until, zone, allDay) : null,
    by_day: (rule.by_day ?? []).map((d) => WEEKDAY_OF[d]).filter(Boolean),
    month_day: nth ? null : (rule.by_month_day ?? null),
    week_of_month: nth ? (rule.by_set_pos === -1 ? 5 : rule.by_set_pos) : null,
    month: rule.by_month ?? null,
  };
}

// ---- events --------------------------------------------------------------------------------

export function eventFromCore(ev: CoreEvent, accountEmail?: string | null): PimEvent {
  const organizer = ev.organizer ? { name: ev.organizer.name ?? "", email: ev.organizer.email } : null;
  const iOrganize = !!organizer && sameAddr(organizer.email, accountEmail);
  let my: MyResponse = "none";
  if (ev.is_meeting) my = iOrganize ? "organizer" : ev.response ? RESPONSE[ev.response] : "not_responded";
  const occurrence = ev.recurrence != null && ev.occurrence_start != null;
  const tz = ev.timezone || "UTC";
  const time = (ms: number) => (ev.all_day ? utcDate(ms) : new Date(ms).toISOString());
  return {
    id: occurrence ? eventKey(ev.account_id, ev.id, ev.occurrence_start) : itemKey(ev.account_id, ev.id),
    account_id: ev.account_id,
    folder_id: ev.folder_id,
    folder_key: itemKey(ev.account_id, ev.folder_id),
    event_id: ev.id,
    occurrence_start: ev.occurrence_start ?? null,
    uid: ev.uid,
    rev: ev.rev,
    series_id: occurrence ? itemKey(ev.account_id, ev.id) : null,
    instance_start: ev.occurrence_start == null ? null : new Date(ev.occurrence_start).toISOString(),
    subject: ev.subject,
    location: ev.location ?? "",
    start: time(ev.start),
    end: time(ev.end),
    all_day: ev.all_day,
    tz,
    body_html: ev.body_html || textToHtml(ev.body_text),
    organizer,
    attendees: (ev.attendees ?? []).map((a) => ({
      name: a.addr.name ?? "",
      email: a.addr.email,
      type: a.kind,
      status:
        organizer && sameAddr(a.addr.email, organizer.email)
          ? "organizer"
          : ev.response && sameAddr(a.addr.email, accountEmail)
            ? RESPONSE[ev.response]
            : statusFromCore(a.status),
    })),
    is_meeting: ev.is_meeting,
    my_response: my,
    show_as: showAsFromCore(ev.busy_status),
    private: ev.sensitivity === "private" || ev.sensitivity === "confidential",
    reminder_minutes: ev.reminder_minutes ?? null,
    recurrence: recurrenceFromCore(ev.recurrence, tz, ev.all_day),
    is_exception: ev.recurrence == null && ev.occurrence_start != null,
    cancelled: ev.status === "cancelled",
    categories: [],
  };
}

export interface EventToCoreOptions {
  id?: number | null;
  occurrence_start?: number | null;
  scope?: EditScope | null;
  base_rev?: number | null;
  confirm_orphans?: boolean;
}

/** Instant of an input's start or end: a day text at 00:00 UTC, or an ISO text. */
export function inputTime(text: string, allDay: boolean): number {
  return allDay ? utcMidnight(text) : Date.parse(text);
}

export function eventToCore(folder: FolderRef, input: PimEventInput, options: EventToCoreOptions = {}): EventInput {
  const zone = input.all_day ? null : input.tz || "UTC";
  return {
    account_id: folder.account_id,
    id: options.id ?? null,
    folder_id: folder.folder_id,
    subject: input.subject,
    location: input.location ? input.location : null,
    start: inputTime(input.start, input.all_day),
    end: inputTime(input.end, input.all_day),
    all_day: input.all_day,
    timezone: zone,
    attendees: (input.attendees ?? [])
      .filter((a) => a.status !== "organizer")
      .map((a) => ({ addr: { name: a.name ? a.name : null, email: a.email }, status: statusToCore(a.status), kind: a.type })),
    recurrence: recurrenceToCore(input.recurrence, zone, input.all_day),
    reminder_minutes: input.reminder_minutes ?? null,
    busy_status: showAsToCore(input.show_as),
    body_text: htmlToText(input.body_html),
    sensitivity: input.private ? "private" : "normal",
    occurrence_start: options.occurrence_start ?? null,
    scope: options.scope ?? null,
    base_rev: options.base_rev ?? null,
    body_html: input.body_html ? input.body_html : null,
    confirm_orphans: options.confirm_orphans ?? false,
  };
}

// ---- contacts ------------------------------------------------------------------------------

const text = (v: string | null | undefined) => v ?? "";

export function contactFromCore(c: CoreContact): PimContact {
  const fileAs = c.file_as ? c.file_as : c.last_name && c.first_name ? `${c.last_name}, ${c.first_name}` : c.display_name;
  return {
    id: itemKey(c.account_id, c.id),
    account_id: c.account_id,
    folder_id: c.folder_id,
    folder_key: itemKey(c.account_id, c.folder_id),
    contact_id: c.id,
    rev: c.rev,
    display_name: text(c.display_name),
    file_as: text(fileAs),
    prefix: text(c.name_prefix),
    first_name: text(c.first_name),
    middle_name: text(c.middle_name),
    last_name: text(c.last_name),
    suffix: text(c.name_suffix),
    nickname: text(c.nickname),
    company: text(c.company),
    department: text(c.department),
    job_title: text(c.job_title),
    office: text(c.office),
    emails: [...(c.emails ?? [])],
    phones: (c.phones ?? []).map((p) => ({ kind: phoneKind(p.kind), number: p.number })),
    addresses: (c.addresses ?? []).map((a) => ({
      kind: addressKind(a.kind),
      street: text(a.street),
      city: text(a.city),
      region: text(a.region),
      postal_code: text(a.postal_code),
      country: text(a.country),
    })),
    website: text(c.website),
    im: [...(c.im ?? [])],
    birthday: c.birthday ?? null,
    anniversary: c.anniversary ?? null,
    notes: text(c.notes),
    photo: c.photo_url ?? null,
    categories: [...(c.categories ?? [])],
  };
}

const opt = (v: string | null | undefined): string | null => {
  const t = (v ?? "").trim();
  return t ? t : null;
};

export function contactToCore(folder: FolderRef, form: PimContactForm, id = 0, baseRev: number | null = null): CoreContact {
  return {
    id,
    account_id: folder.account_id,
    folder_id: folder.folder_id,
    display_name: form.display_name,
    first_name: opt(form.first_name),
    last_name: opt(form.last_name),
    company: opt(form.company),
    job_title: opt(form.job_title),
    emails: [...form.emails],
    phones: form.phones.map((p) => ({ kind: phoneKind(p.kind), number: p.number })),
    addresses: form.addresses.map((a) => ({
      kind: a.kind,
      street: opt(a.street),
      city: opt(a.city),
      region: opt(a.region),
      postal_code: opt(a.postal_code),
      country: opt(a.country),
    })),
    birthday: form.birthday,
    notes: opt(form.notes),
    photo_url: form.photo,
    middle_name: opt(form.middle_name),
    name_prefix: opt(form.prefix),
    name_suffix: opt(form.suffix),
    nickname: opt(form.nickname),
    department: opt(form.department),
    office: opt(form.office),
    website: opt(form.website),
    im: form.im.filter((s) => s.trim() !== ""),
    anniversary: form.anniversary,
    categories: [...form.categories],
    file_as: opt(form.file_as),
    rev: 0,
    base_rev: baseRev,
  };
}

/** The blank contact form (the contacts view and the demo store use the same one). */
export function blankContact<T extends Partial<PimContact>>(fields?: T): PimContact & T {
  return {
    id: "",
    account_id: 0,
    folder_id: 0,
    folder_key: "",
    contact_id: 0,
    rev: 0,
    display_name: "",
    file_as: "",
    prefix: "",
    first_name: "",
    middle_name: "",
    last_name: "",
    suffix: "",
    nickname: "",
    company: "",
    department: "",
    job_title: "",
    office: "",
    website: "",
    notes: "",
    emails: [],
    phones: [],
    addresses: [],
    im: [],
    categories: [],
    birthday: null,
    anniversary: null,
    photo: null,
    ...fields,
  } as PimContact & T;
}
