// @vitest-environment happy-dom
// The event editor's closing message: "Invitation sent" and "Update sent" come from the event the
// core answered, once it has answered, and only when the core mails its attendees.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createElement } from "react";
import type { PimAttendee, PimEvent, PimEventInput } from "../../../src/pim/types";
import { ev } from "./events";
import { button, cleanup, click, render, until } from "../rules/render";

const api = vi.hoisted(() => ({
  eventCreate: vi.fn<(folder: string, input: PimEventInput) => Promise<PimEvent>>(),
  eventUpdate: vi.fn<(args: unknown) => Promise<PimEvent>>(),
}));

vi.mock("../../../src/pim/api/pim", async (original) => ({
  ...(await original<typeof import("../../../src/pim/api/pim")>()),
  eventCreate: api.eventCreate,
  eventUpdate: api.eventUpdate,
  draftSave: async () => undefined,
  draftDelete: async () => undefined,
  contactsPage: async () => ({ total: 0, items: [] }),
}));

const { EventEditor } = await import("../../../src/views/calendar/EventEditor");
const { formForSlot } = await import("../../../src/views/calendar/form");

const ME = "ann@example.com";
const organizer: PimAttendee = { name: "Ann", email: ME, type: "required", status: "organizer" };
const bob: PimAttendee = { name: "Bob", email: "bob@example.com", type: "required", status: "not_responded" };
const source = {
  key: "1:16",
  folder: { id: 16, account_id: 1, name: "Calendar", kind: "calendar" },
  account: { id: 1, email: ME, display_name: "Ann" },
  color: "#336699",
  visible: true,
} as never;

// A meeting as the core answers a save: organised by the account, or someone else's.
const meeting = (mine: boolean, attendees: PimAttendee[]): PimEvent =>
  ev("1:7", "2026-03-10T09:00:00Z", "2026-03-10T10:00:00Z", {
    is_meeting: true,
    organizer: mine ? { name: "Ann", email: ME } : { name: "Boss", email: "boss@example.com" },
    my_response: mine ? "organizer" : "accepted",
    attendees,
  });

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

async function openNew(attendees: PimAttendee[]) {
  const saved = vi.fn<(message: string) => void>();
  const form = {
    ...formForSlot({ start: Date.parse("2026-03-10T09:00:00Z"), end: Date.parse("2026-03-10T10:00:00Z"), allDay: false }, "1:16", "UTC"),
    subject: "Planning",
    attendees,
  };
  await render(createElement(EventEditor, { mode: { kind: "new", form }, sources: [source], zone: "UTC", onClose: () => undefined, onSaved: saved }));
  return { saved };
}

beforeEach(() => {
  api.eventCreate.mockReset();
  api.eventUpdate.mockReset();
});
afterEach(cleanup);

describe("the message after saving an event", () => {
  it("says Invitation sent only once the core has answered the save", async () => {
    const pending = deferred<PimEvent>();
    api.eventCreate.mockReturnValue(pending.promise);
    const { saved } = await openNew([bob]);
    await click(button(document.body, "Send"));
    await until(() => api.eventCreate.mock.calls.length === 1, "the create");
    await new Promise((r) => setTimeout(r, 20));
    expect(saved).not.toHaveBeenCalled();
    pending.resolve(meeting(true, [organizer, bob]));
    await until(() => saved.mock.calls.length === 1, "the message");
    expect(saved).toHaveBeenCalledWith("Invitation sent");
  });

  it("says nothing was sent when the save fails", async () => {
    api.eventCreate.mockRejectedValue({ kind: "io", message: "disk full" });
    const { saved } = await openNew([bob]);
    await click(button(document.body, "Send"));
    await until(() => document.body.textContent?.includes("disk full") ?? false, "the error");
    expect(saved).not.toHaveBeenCalled();
  });

  it.each<[string, string, PimEvent]>([
    ["a meeting the user organises with Bob on it", "Invitation sent", meeting(true, [organizer, bob])],
    ["the user alone on it", "Saved", meeting(true, [organizer])],
    ["a meeting someone else organises", "Saved", meeting(false, [bob])],
  ])("a new event answered as %s says %s", async (_what, message, answer) => {
    api.eventCreate.mockResolvedValue(answer);
    const { saved } = await openNew([{ ...bob, email: ME, status: "accepted" }]);
    await click(button(document.body, "Send"));
    await until(() => saved.mock.calls.length === 1, "the message");
    expect(saved).toHaveBeenCalledWith(message);
  });

  it("says Update sent for an edited meeting the user organises", async () => {
    const existing = meeting(true, [organizer, bob]);
    api.eventUpdate.mockResolvedValue(existing);
    const saved = vi.fn<(message: string) => void>();
    await render(
      createElement(EventEditor, {
        mode: { kind: "edit", event: existing, scope: "series" },
        sources: [source],
        zone: "UTC",
        onClose: () => undefined,
        onSaved: saved,
      }),
    );
    await click(button(document.body, "Send update"));
    await until(() => saved.mock.calls.length === 1, "the message");
    expect(saved).toHaveBeenCalledWith("Update sent");
  });
});
