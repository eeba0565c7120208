// @vitest-environment happy-dom
// A message opened while its server is out of reach: what is stored, a plain notice, and the
// body once the server answers again.
import { createElement } from "react";
import { afterEach, describe, expect, test, vi } from "vitest";
import { resetBackend } from "../../src/backend/holder";
import type { MessageContent, MessageSummary } from "../../src/backend/types";
import { BODY_PENDING_TEXT, ReaderView } from "../../src/reader/ReaderView";
import { clearReader, EMPTY_READER, openInReader, PENDING_RETRY_MS, readerState } from "../../src/reader/reader";
import { CommandBar } from "../../src/mail/CommandBar";
import { selectionState } from "../../src/mail/selection";
import { installFakeMail, settle, summary } from "./fakeMail";
import { cleanup, render, until } from "./rules/render";

afterEach(async () => {
  clearReader();
  await cleanup();
  readerState.set({ ...EMPTY_READER });
  selectionState.set({ selected: new Set(), selRows: new Map() });
  resetBackend();
  vi.useRealTimers();
});

function content(s: MessageSummary, extra: Partial<MessageContent>): MessageContent {
  return {
    summary: s,
    to: [{ name: "Me", email: "me@example.org" }],
    cc: [],
    bcc: [],
    reply_to: [],
    html: null,
    text: null,
    attachments: [],
    remote_content_blocked: false,
    remote_content_allowed: false,
    meeting: null,
    ...extra,
  };
}

describe("a body that waits for the server", () => {
  test("shows the preview and the notice, and is opened again when the account is back or after a while", async () => {
    // Timers that run on by themselves too, so that the waits below go on.
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const fake = installFakeMail({ 1: 1 });
    const row = summary(7, { read: true, preview: "See you at three" });
    let reachable = false;
    fake.impl.message_get = () => (reachable ? content(row, { text: "See you at three, in room 4." }) : content(row, { body_pending: true }));
    const gets = () => fake.calls.filter((c) => c.name === "message_get").length;

    const host = await render(createElement(ReaderView, { inWindow: false }));
    openInReader(row, { immediate: true });
    await until(() => readerState.get().msg?.body_pending === true, "the pending message");
    await until(() => host.textContent?.includes(BODY_PENDING_TEXT) === true, "the notice");
    expect(host.textContent).toContain("See you at three");
    expect(host.querySelector("iframe")).toBeNull();
    // The selected row's commands do not wait for its body.
    selectionState.set({ selected: new Set([row.key]), selRows: new Map([[row.key, row]]) });
    const bar = await render(createElement(CommandBar));
    for (const label of ["Delete", "Move to", "Flag", "Mark unread"])
      expect(bar.querySelector<HTMLButtonElement>(`button[aria-label="${label}"]`)?.disabled, label).toBe(false);

    // Still offline, or another account: nothing is asked.
    fake.emit("account://state", { type: "account_state", account_id: 1, state: "offline" });
    fake.emit("account://state", { type: "account_state", account_id: 2, state: "pushing" });
    await settle();
    expect(gets()).toBe(1);
    // Back in touch, but the body still could not come: it stays pending and is asked again.
    fake.emit("account://state", { type: "account_state", account_id: 1, state: "pushing" });
    await settle();
    expect(gets()).toBe(2);
    expect(readerState.get().msg?.body_pending).toBe(true);

    reachable = true;
    await vi.advanceTimersByTimeAsync(PENDING_RETRY_MS);
    await until(() => readerState.get().msg?.text === "See you at three, in room 4.", "the body");
    expect(gets()).toBe(3);
    await until(() => !host.textContent?.includes(BODY_PENDING_TEXT), "the notice gone");
    // Once the body is there, nothing more is asked.
    fake.emit("account://state", { type: "account_state", account_id: 1, state: "pushing" });
    await settle();
    expect(gets()).toBe(3);
  });
});
