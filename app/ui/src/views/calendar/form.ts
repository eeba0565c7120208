// The event editor's form: its defaults, its conversion into an event input and back.
import { addDays, dayDiff, localDay, localToUtc, minutesOfDay, parseYmd } from "../../pim/tz";
import type { PimAttendee, PimEvent, PimEventInput, PimRecurrence, ShowAs } from "../../pim/types";

export interface EventForm {
  folder_key: string | null;
  subject: string;
  location: string;
  all_day: boolean;
  tz: string;
  startDay: string;
  endDay: string;
  startTime: string;
  endTime: string;
  attendees: PimAttendee[];
  recurrence: PimRecurrence | null;
  reminder: number | null;
  show_as: ShowAs;
  private: boolean;
  body_html: string;
  categories: string[];
}

export interface Slot {
  start: number;
  end: number;
  allDay: boolean;
  firstDay?: string;
  lastDay?: string;
}

export const END_BEFORE_START = "The end time must be after the start time.";
export const END_DAY_BEFORE_START = "The end date must be on or after the start date.";
export const CHOOSE_CALENDAR = "Choose a calendar.";

const pad = (n: number) => String(n).padStart(2, "0");
export const hhmm = (minutes: number) => `${pad(Math.floor(minutes / 60))}:${pad(minutes % 60)}`;
export const minutesOf = (time: string) => {
  const m = /^(\d{1,2}):(\d{2})/.exec(time);
  return m ? Number(m[1]) * 60 + Number(m[2]) : NaN;
};

export function toInstant(day: string, time: string, zone: string): number {
  const p = parseYmd(day);
  const m = minutesOf(time);
  return localToUtc(p.year, p.month, p.day, Math.floor(m / 60), m % 60, zone);
}

export function formFromEvent(ev: PimEvent): EventForm {
  const base = {
    folder_key: ev.folder_key,
    subject: ev.subject,
    location: ev.location,
    all_day: ev.all_day,
    tz: ev.tz,
    attendees: ev.attendees.map((a) => ({ ...a })),
    recurrence: ev.recurrence ? { ...ev.recurrence, by_day: [...ev.recurrence.by_day] } : null,
    reminder: ev.reminder_minutes,
    show_as: ev.show_as,
    private: ev.private,
    body_html: ev.body_html ?? "",
    categories: [...ev.categories],
  };
  if (ev.all_day) {
    const startDay = ev.start.slice(0, 10);
    const last = addDays(ev.end.slice(0, 10), -1);
    return { ...base, startDay, endDay: last < startDay ? startDay : last, startTime: "09:00", endTime: "09:30" };
  }
  const s = Date.parse(ev.start);
  const e = Date.parse(ev.end);
  return {
    ...base,
    startDay: localDay(s, ev.tz),
    startTime: hhmm(minutesOfDay(s, ev.tz)),
    endDay: localDay(e, ev.tz),
    endTime: hhmm(minutesOfDay(e, ev.tz)),
  };
}

export function formForSlot(slot: Slot, folderKey: string | null, zone: string): EventForm {
  const common = {
    folder_key: folderKey,
    subject: "",
    location: "",
    tz: zone,
    attendees: [],
    recurrence: null,
    private: false,
    body_html: "",
    categories: [],
  };
  if (slot.allDay) {
    const first = slot.firstDay ?? localDay(slot.start, zone);
    const last = slot.lastDay ?? addDays(localDay(slot.end, zone), -1);
    return { ...common, all_day: true, startDay: first, endDay: last < first ? first : last, startTime: "09:00", endTime: "09:30", reminder: null, show_as: "free" };
  }
  return {
    ...common,
    all_day: false,
    startDay: localDay(slot.start, zone),
    startTime: hhmm(minutesOfDay(slot.start, zone)),
    endDay: localDay(slot.end, zone),
    endTime: hhmm(minutesOfDay(slot.end, zone)),
    reminder: 15,
    show_as: "busy",
  };
}

/** "New event": now rounded up to the half hour, for 30 minutes. */
export function newEventSlot(instant: number): Slot {
  const half = 30 * 60_000;
  const start = Math.ceil(instant / half) * half;
  return { start, end: start + half, allDay: false };
}

export function formToInput(form: EventForm): { error: string | null; input: PimEventInput } {
  let start: string;
  let end: string;
  let error: string | null = null;
  if (form.all_day) {
    start = form.startDay;
    end = addDays(form.endDay > form.startDay ? form.endDay : form.startDay, 1);
    if (form.endDay < form.startDay) error = END_DAY_BEFORE_START;
  } else {
    const s = toInstant(form.startDay, form.startTime, form.tz);
    const e = toInstant(form.endDay, form.endTime, form.tz);
    start = new Date(s).toISOString();
    end = new Date(e).toISOString();
    if (!(e > s)) error = END_BEFORE_START;
  }
  let rule = form.recurrence;
  if (rule?.until && rule.until < form.startDay) rule = { ...rule, until: form.startDay };
  const body = form.body_html.trim() ? form.body_html : null;
  return {
    error,
    input: {
      subject: form.subject.trim(),
      location: form.location.trim(),
      start,
      end,
      all_day: form.all_day,
      tz: form.tz,
      body_html: body,
      organizer: null,
      attendees: form.attendees,
      is_meeting: form.attendees.length > 0,
      show_as: form.show_as,
      private: form.private,
      reminder_minutes: form.reminder,
      recurrence: rule,
      categories: form.categories,
    },
  };
}

/** A new start day or time; the end follows so that the event keeps its length. */
export function changeStart(form: EventForm, next: { day?: string; time?: string }): EventForm {
  const day = next.day || form.startDay;
  const time = next.time || form.startTime;
  if (form.all_day) {
    const length = Math.max(0, dayDiff(form.startDay, form.endDay));
    return { ...form, startDay: day, startTime: time, endDay: addDays(day, length) };
  }
  if (Number.isNaN(minutesOf(time)) || !/^\d{4}-\d{2}-\d{2}$/.test(day)) return form;
  const oldStart = toInstant(form.startDay, form.startTime, form.tz);
  const oldEnd = toInstant(form.endDay, form.endTime, form.tz);
  const length = Math.max(15 * 60_000, oldEnd - oldStart);
  const end = toInstant(day, time, form.tz) + length;
  return { ...form, startDay: day, startTime: time, endDay: localDay(end, form.tz), endTime: hhmm(minutesOfDay(end, form.tz)) };
}
