// The core's calendar, contact and import records (snake_case, as the core writes them) and the
// calendar and contacts views' own forms of them.
import type { Addr } from "../backend/types";

export type Freq = "daily" | "weekly" | "monthly" | "monthly_nth" | "yearly" | "yearly_nth";
export type Weekday = "sun" | "mon" | "tue" | "wed" | "thu" | "fri" | "sat";
export type AttendeeStatus = "unknown" | "accepted" | "tentative" | "declined" | "not_responded";
export type AttendeeKind = "required" | "optional" | "resource";
export type BusyStatus = "free" | "tentative" | "busy" | "out_of_office" | "working_elsewhere";
export type Sensitivity = "normal" | "personal" | "private" | "confidential";
export type EventStatus = "confirmed" | "tentative" | "cancelled";
export type MeetingResponse = "accept" | "tentative" | "decline";
export type EditScope = "occurrence" | "series";

export interface Recurrence {
  freq: Freq;
  interval: number;
  count: number | null;
  until: number | null;
  by_day: Weekday[];
  month_day: number | null;
  week_of_month: number | null;
  month: number | null;
}

export interface Attendee {
  addr: Addr;
  status: AttendeeStatus;
  kind: AttendeeKind;
}

export interface CoreEvent {
  id: number;
  account_id: number;
  folder_id: number;
  uid: string;
  subject: string;
  location: string | null;
  start: number;
  end: number;
  all_day: boolean;
  timezone: string | null;
  organizer: Addr | null;
  attendees: Attendee[];
  recurrence: Recurrence | null;
  reminder_minutes: number | null;
  busy_status: BusyStatus;
  body_text: string | null;
  is_meeting: boolean;
  response: MeetingResponse | null;
  occurrence_start: number | null;
  sensitivity: Sensitivity;
  status: EventStatus | null;
  rev: number;
  body_html: string | null;
}

export interface EventInput {
  account_id: number;
  id: number | null;
  folder_id: number;
  subject: string;
  location: string | null;
  start: number;
  end: number;
  all_day: boolean;
  timezone: string | null;
  attendees: Attendee[];
  recurrence: Recurrence | null;
  reminder_minutes: number | null;
  busy_status: BusyStatus;
  body_text: string | null;
  sensitivity: Sensitivity;
  occurrence_start: number | null;
  scope: EditScope | null;
  base_rev: number | null;
  body_html: string | null;
  /** Saves a series edit even when cancelled or changed occurrences fall off its new schedule. */
  confirm_orphans: boolean;
}

export interface CalendarRangeReq {
  account_id: number | null;
  folder_id: number | null;
  start: number;
  end: number;
}

/** The core's phone kinds; the front-end uses the same words. */
export const PHONE_KINDS = [
  "mobile",
  "work",
  "work2",
  "home",
  "home2",
  "work_fax",
  "home_fax",
  "car",
  "pager",
  "assistant",
  "company",
  "radio",
  "other",
] as const;
export type PhoneKind = (typeof PHONE_KINDS)[number];

export interface Phone {
  kind: string;
  number: string;
}

export interface PostalAddress {
  kind: string;
  street: string | null;
  city: string | null;
  region: string | null;
  postal_code: string | null;
  country: string | null;
}

export interface CoreContact {
  id: number;
  account_id: number;
  folder_id: number;
  display_name: string;
  first_name: string | null;
  last_name: string | null;
  company: string | null;
  job_title: string | null;
  emails: string[];
  phones: Phone[];
  addresses: PostalAddress[];
  birthday: string | null;
  notes: string | null;
  photo_url: string | null;
  middle_name: string | null;
  name_prefix: string | null;
  name_suffix: string | null;
  nickname: string | null;
  department: string | null;
  office: string | null;
  website: string | null;
  im: string[];
  anniversary: string | null;
  categories: string[];
  file_as: string | null;
  rev: number;
  base_rev: number | null;
}

export interface FolderRef {
  account_id: number;
  folder_id: number;
}

export interface ContactsPageReq {
  account_id: number | null;
  folder_id: number | null;
  folder_ids: FolderRef[];
  query: string | null;
  offset: number;
  limit: number;
}

export interface MeetingRespondReq {
  account_id: number;
  id: number;
  response: MeetingResponse;
  from_message: boolean;
  occurrence_start: number | null;
  send: boolean;
  comment: string | null;
}

export type ImportKind = "ics" | "vcf";
export type DuplicatePolicy = "skip" | "update" | "copy";

export interface ImportPreview {
  preview_id: string;
  kind: ImportKind;
  events: CoreEvent[];
  contacts: CoreContact[];
  warnings: string[];
  event_duplicates: boolean[];
  contact_duplicates: boolean[];
  duplicate_policy: DuplicatePolicy;
  target_account_id: number | null;
  target_folder_id: number | null;
}

export interface ItemRef {
  account_id: number;
  id: number;
}

export interface ExportReq {
  items: ItemRef[];
  dest_path: string;
}

export type PimDraftKind = "event" | "contact";

export interface PimDraft {
  key: string;
  kind: PimDraftKind;
  account_id: number | null;
  payload: string;
  saved_at: number;
}

// ---- the views' forms ----------------------------------------------------------------------

export type RuleFreq = "daily" | "weekly" | "monthly" | "yearly";
export type DayCode = "SU" | "MO" | "TU" | "WE" | "TH" | "FR" | "SA";

export interface PimRecurrence {
  freq: RuleFreq;
  interval: number;
  by_day: DayCode[];
  by_month_day: number | null;
  by_month: number | null;
  by_set_pos: number | null;
  /** Inclusive last day, YYYY-MM-DD. */
  until: string | null;
  count: number | null;
}

export type PimAttendeeStatus = "none" | "accepted" | "tentative" | "declined" | "not_responded" | "organizer";
export type MyResponse = "none" | "organizer" | "accepted" | "tentative" | "declined" | "not_responded";
export type ShowAs = "free" | "tentative" | "busy" | "oof" | "elsewhere";

export interface PimAttendee {
  name: string;
  email: string;
  type: AttendeeKind;
  status: PimAttendeeStatus;
}

export interface PimEvent {
  id: string;
  account_id: number;
  folder_id: number;
  folder_key: string;
  event_id: number;
  occurrence_start: number | null;
  uid: string;
  rev: number;
  series_id: string | null;
  instance_start: string | null;
  subject: string;
  location: string;
  start: string;
  end: string;
  all_day: boolean;
  tz: string;
  body_html: string | null;
  organizer: { name: string; email: string } | null;
  attendees: PimAttendee[];
  is_meeting: boolean;
  my_response: MyResponse;
  show_as: ShowAs;
  private: boolean;
  reminder_minutes: number | null;
  recurrence: PimRecurrence | null;
  is_exception: boolean;
  cancelled: boolean;
  categories: string[];
}

export interface PimEventInput {
  subject: string;
  location: string;
  start: string;
  end: string;
  all_day: boolean;
  tz: string;
  body_html: string | null;
  attendees: PimAttendee[];
  recurrence: PimRecurrence | null;
  reminder_minutes: number | null;
  show_as: ShowAs;
  private: boolean;
  organizer?: { name: string; email: string } | null;
  is_meeting?: boolean;
  categories?: string[];
}

export interface PimPhone {
  kind: string;
  number: string;
}

export interface PimAddress {
  kind: string;
  street: string;
  city: string;
  region: string;
  postal_code: string;
  country: string;
}

export interface PimContactForm {
  display_name: string;
  file_as: string;
  prefix: string;
  first_name: string;
  middle_name: string;
  last_name: string;
  suffix: string;
  nickname: string;
  company: string;
  department: string;
  job_title: string;
  office: string;
  emails: string[];
  phones: PimPhone[];
  addresses: PimAddress[];
  website: string;
  im: string[];
  birthday: string | null;
  anniversary: string | null;
  notes: string;
  photo: string | null;
  categories: string[];
}

export interface PimContact extends PimContactForm {
  id: string;
  account_id: number;
  folder_id: number;
  folder_key: string;
  contact_id: number;
  rev: number;
}

export interface ImportRow {
  title: string;
  subtitle: string;
  duplicate: boolean;
  invalid: string | null;
}

export interface ImportSummary {
  preview_id: string;
  kind: ImportKind;
  file_name: string;
  total: number;
  new_count: number;
  duplicate_count: number;
  invalid_count: number;
  items: ImportRow[];
  target_folder_key: string | null;
}

export interface ImportOutcome {
  written: number;
  skipped: number;
}
