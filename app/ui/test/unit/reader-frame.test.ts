// @vitest-environment happy-dom
// The reading pane's body frame across copies of the shown message.
import { act, createElement } from "react";
import { afterEach, describe, expect, test, vi } from "vitest";
import { createMockBackend } from "../../src/demo/mockBackend";
import type { MessageContent } from "../../src/backend/types";
import { readerState, EMPTY_READER } from "../../src/reader/reader";
import { ReaderView } from "../../src/reader/ReaderView";
import { asFrameDocument } from "../../src/reader/frameChannel";
import { cleanup, render } from "./rules/render";

const built = vi.hoisted(() => ({ docs: [] as string[] }));
vi.mock("../../src/reader/displayDocument", async (original) => {
  const m = await original<typeof import("../../src/reader/displayDocument")>();
  return {
    ...m,
    buildDisplayDocument: (o: Parameters<typeof m.buildDisplayDocument>[0]) => {
      const d = m.buildDisplayDocument(o);
      built.docs.push(d);
      return d;
    },
  };
});

afterEach(async () => {
  await cleanup();
  readerState.set({ ...EMPTY_READER });
  built.docs.length = 0;
});

async function shownMessage(): Promise<MessageContent> {
  const mock = createMockBackend({ latency: 0 });
  const [row] = (await mock.messages_page({ account_id: 1, folder_id: 1, sort: { field: "date", dir: "desc" }, offset: 0, limit: 1 })).items;
  const msg = await mock.message_get(row.account_id, row.id);
  return { ...msg, html: "<p>Quarterly figures</p>", text: null, remote_content_allowed: false };
}

describe("the body frame", () => {
  // A copy that changes only the summary keeps the frame and its document: a large body is not
  // made into its display document again when the message is marked read or flagged.
  test.each<[string, (m: MessageContent) => MessageContent, boolean]>([
    ["marked read: the same frame and document", (m) => ({ ...m, summary: { ...m.summary, read: !m.summary.read } }), false],
    ["flagged: the same frame and document", (m) => ({ ...m, summary: { ...m.summary, flagged: !m.summary.flagged } }), false],
    ["a new body: a new frame and document", (m) => ({ ...m, html: "<p>Revised figures</p>" }), true],
    ["remote content allowed: a new frame and document", (m) => ({ ...m, remote_content_allowed: true }), true],
  ])("%s", async (_what, change, again) => {
    const msg = await shownMessage();
    readerState.set({ key: msg.summary.key, msg, loading: false, error: null });
    const host = await render(createElement(ReaderView));
    const frame = host.querySelector("iframe.mv-body-frame");
    expect(frame?.getAttribute("srcdoc")).toContain("Quarterly figures");
    await act(async () => readerState.set({ msg: change(msg) }));
    expect(built.docs.length).toBe(again ? 2 : 1);
    const now = host.querySelector("iframe.mv-body-frame");
    expect(now?.getAttribute("srcdoc")).toBe(asFrameDocument(built.docs[built.docs.length - 1]));
    expect(now === frame).toBe(!again);
  });
});
