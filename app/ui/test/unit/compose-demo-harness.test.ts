// @vitest-environment happy-dom
// A compose controller on the demo compose backend, end to end: a reply that saves, attaches an
// upload, changes account, sends through the outbox; a closed draft that comes back after a reload.
import { IDBFactory } from "fake-indexeddb";
import { afterEach, expect, test } from "vitest";
import { ComposeController } from "../../src/compose/controller";
import { MockComposeBackend } from "../../src/demo/composeMock";

const opened: MockComposeBackend[] = [];
afterEach(() => {
  for (const b of opened.splice(0)) b.close();
});
async function demo(idb = new IDBFactory()) {
  const b = await MockComposeBackend.open({ indexedDB: idb, sendDelayMs: 10 });
  opened.push(b);
  return b;
}
const until = async (check: () => Promise<boolean>) => {
  const end = Date.now() + 30_000;
  while (Date.now() < end && !(await check())) await new Promise((r) => setTimeout(r, 10));
};

test("a reply saves, attaches, moves to the other account and is sent", async () => {
  const b = await demo();
  const c = new ComposeController(b, { mode: "reply", sourceMessageId: 101, accountId: 1 });
  await c.init();
  expect(c.state.loadError).toBeNull();
  const draftId = c.draft.id!;
  const logo = c.state.attachments.find((a) => a.name === "logo.png")!;
  expect(c.initialHtml).toContain(`morvane://localhost/blob/1/-${draftId}/${logo.id}`);
  expect(b.resolve_blob_url(`morvane://localhost/blob/1/-${draftId}/${logo.id}`)).toMatch(/^data:image\/png;base64,/);

  c.setSubject("Re: Q4 rack plan (numbers)");
  await c.save();
  expect((await b.draft_get(1, draftId)).subject).toBe("Re: Q4 rack plan (numbers)");

  const [notes] = await c.attach([new File(["rack numbers"], "numbers.txt", { type: "text/plain" })]);
  expect(notes).toMatchObject({ name: "numbers.txt", size: 12 });
  expect(c.state.pending).toEqual([]);

  await c.changeAccount(2);
  const moved = c.draft;
  expect(moved.account_id).toBe(2);
  await expect(b.draft_get(1, draftId)).rejects.toMatchObject({ kind: "notfound" });
  const copy = await b.draft_get(2, moved.id!);
  expect(copy.attachments.map((a) => a.name)).toEqual(["logo.png", "numbers.txt"]);
  expect(copy.html).toContain(`morvane://localhost/blob/2/-${moved.id}/${copy.attachments[0].id}`);

  const changed: unknown[] = [];
  b.listen("folder_changed", (p) => changed.push(p));
  expect(await c.send()).toBe(true);
  await until(async () => (await b.outbox_list(null)).length === 0 && changed.length > 0);
  expect(await b.outbox_list(null)).toEqual([]);
  expect(await b.drafts_open()).toEqual([]);
  expect((await b.message_get(1, 101)).summary.last_verb).toBe("reply_to_sender");
});

test("a closed draft with content is kept; an empty one leaves nothing; a kept one reopens after a reload", async () => {
  const idb = new IDBFactory();
  const b = await demo(idb);
  const empty = new ComposeController(b, {});
  await empty.init();
  await empty.close();
  const kept = new ComposeController(b, { to: [{ name: null, email: "bob@x.example" }] });
  await kept.init();
  kept.setSubject("keep me");
  const open = new ComposeController(b, { subject: "still open" });
  await open.init();
  await open.save();
  await kept.close();
  b.close();

  const again = await demo(idb);
  const reopened = await again.drafts_open();
  expect(reopened.map((d) => d.subject)).toEqual(["still open"]);
  const c = new ComposeController(again, { accountId: 1, draftId: reopened[0].id! });
  await c.init();
  expect(c.state).toMatchObject({ ready: true, subject: "still open" });
  await expect(again.draft_get(1, empty.draft.id!)).rejects.toMatchObject({ kind: "notfound" });
  expect((await again.draft_get(1, kept.draft.id!)).subject).toBe("keep me");
});
