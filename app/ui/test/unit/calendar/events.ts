// A timed or all-day event of the test calendar, with the given fields.
import type { PimEvent } from "../../../src/pim/types";

export function ev(id: string, start: string, end: string, fields: Partial<PimEvent> = {}): PimEvent {
  return {
    id,
    account_id: 1,
    folder_id: 16,
    folder_key: "1:16",
    event_id: 1,
    occurrence_start: null,
    uid: id,
    rev: 1,
    series_id: null,
    instance_start: null,
    subject: id,
    location: "",
    start,
    end,
    all_day: false,
    tz: "Europe/Berlin",
    body_html: null,
    organizer: null,
    attendees: [],
    is_meeting: false,
    my_response: "none",
    show_as: "busy",
    private: false,
    reminder_minutes: null,
    recurrence: null,
    is_exception: false,
    cancelled: false,
    categories: [],
    ...fields,
  };
}
