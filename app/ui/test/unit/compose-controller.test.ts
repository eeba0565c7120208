// @vitest-environment happy-dom
// The compose controller against an in-memory core: opening, autosave, attachments and uploads,
// account changes, sending and the ways a message ends.
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { ComposeController, NO_ACCOUNT, type EditorHandle } from "../../src/compose/controller";
import { signatureBlock } from "../../src/compose/reply";
import { checkAttachmentSizes, formatSize, isImageMime } from "../../src/compose/sizes";
import type { ComposeOptions, Draft } from "../../src/compose/types";
import { FakeCompose } from "./fakeCompose";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const settle = () => vi.advanceTimersByTimeAsync(0);

async function open(options: ComposeOptions = {}, core = new FakeCompose()) {
  const c = new ComposeController(core, options);
  await c.init();
  return { c, core };
}

/** An editor that keeps its document as text and reports changes like the real one. */
function fakeEditor(c: ComposeController): EditorHandle & { html: string } {
  const e = {
    html: c.initialHtml,
    getHTML: () => e.html,
    getSelection: () => ({ from: 3, to: 5 }),
    setContent(html: string) {
      e.html = html;
      c.bodyChanged();
    },
    replaceSignature(sig: string) {
      const doc = new DOMParser().parseFromString(e.html, "text/html");
      const old = doc.querySelector("[data-morvane-signature]");
      if (old) old.outerHTML = signatureBlock(sig);
      e.html = doc.body.innerHTML;
    },
    insertImage(src: string, alt: string) {
      e.html += `<p><img src="${src}" alt="${alt}"></p>`;
    },
  };
  c.setEditor(e);
  return e;
}

const lastSave = (core: FakeCompose) => core.calls("draft_save").at(-1)![1] as Draft;
const file = (name: string, size: number) => new File([new Uint8Array(size)], name);

/** A picture inserted into the body, its upload done: its attachment. */
async function insertShot(c: ComposeController, core: FakeCompose) {
  const p = c.insertImages([file("shot.png", 20)]);
  await settle();
  core.stages[0].resolve("/staging/shot.png");
  return (await p)[0];
}

describe("opening", () => {
  test("a new message creates its draft at once, with the account's signature and the caret at the start", async () => {
    const { c, core } = await open({ to: [{ name: null, email: "bob@x.example" }], subject: "Hi" });
    expect(c.state.ready).toBe(true);
    expect(core.drafts.size).toBe(1);
    const d = lastSave(core);
    expect(d).toMatchObject({ id: null, account_id: 1, subject: "Hi", mode: "new", revision: 0, saved_at: 0 });
    expect(d.html).toBe('<p></p><div data-morvane-signature=""><div><p>Me 1</p><div>Orvix</div></div></div>');
    expect(d.ui).toEqual({ open: true, selection_start: 1, selection_end: 1, focus: "body", window: null });
    expect(c.state.save.state).toBe("saved");
  });

  test("a mailto body becomes one escaped paragraph per line before the signature", async () => {
    const { core } = await open({ accountId: 2, body: "a<b\n\nc" });
    expect(lastSave(core).html).toBe('<p>a&lt;b</p><p></p><p>c</p><div data-morvane-signature=""><p>-- lab</p></div>');
    expect(lastSave(core).account_id).toBe(2);
  });

  test("a stored draft is loaded as it was, plain text with its selection", async () => {
    const core = new FakeCompose();
    const saved = await core.draft_save({
      id: null, account_id: 2, to: [], cc: [], bcc: [{ name: null, email: "b@x.example" }], subject: "S", html: null, text: "body",
      attachments: [], mode: "reply", source_message_id: 101, importance: "high", read_receipt: true,
      ui: { open: true, selection_start: 2, selection_end: 4, focus: "subject", window: { x: 1, y: 2, width: 600, height: 500, maximized: false } },
      revision: 0, saved_at: 0,
    });
    const { c } = await open({ accountId: 2, draftId: saved.id }, core);
    expect(c.state).toMatchObject({ ready: true, account_id: 2, plain: true, text: "body", showBcc: true, importance: "high", read_receipt: true });
    expect(core.calls("draft_save")).toHaveLength(1);
    expect(c.buildDraft()).toMatchObject({ id: saved.id, revision: 1, mode: "reply", source_message_id: 101, html: null, text: "body" });
    expect(c.buildDraft().ui).toMatchObject({ selection_start: 2, selection_end: 4, focus: "subject", window: { width: 600 } });
    expect(c.isEmpty()).toBe(false);
  });

  test.each([
    ["account_list", { kind: "network", message: "core unreachable" }, "core unreachable"],
    ["draft_save", { kind: "io", message: "disk full" }, "disk full"],
  ] as const)("a failed %s lands in loadError", async (op, error, text) => {
    const core = new FakeCompose();
    core.fail[op] = error;
    const { c } = await open({ attachments: [{ path: "/tmp/x", inline: false }] }, core);
    expect(c.state).toMatchObject({ ready: false, loadError: text });
  });

  test("with no account opening fails the same way", async () => {
    const core = new FakeCompose();
    core.accounts = [];
    const { c } = await open({}, core);
    expect(c.state).toMatchObject({ ready: false, loadError: NO_ACCOUNT });
  });
});

describe("replies and forwards", () => {
  test("a reply's inline picture ends up pointing at the draft's own copy", async () => {
    const { c, core } = await open({ mode: "reply", sourceMessageId: 101 });
    const att = c.state.attachments;
    expect(att.map((a) => a.name)).toEqual(["logo.png"]);
    const url = `morvane://localhost/blob/1/-${c.draft.id}/${att[0].id}`;
    expect(c.initialHtml).toContain(`src="${url}"`);
    expect(c.initialHtml).not.toContain("blob/1/101/100");
    expect(lastSave(core).html).toContain(`src="${url}"`);
    expect(c.state.to.map((a) => a.email)).toEqual(["ann@x.example"]);
    expect(c.state.subject).toBe("Re: Plan");
  });

  test("forwarding while the request also lists the message's attachments attaches each once", async () => {
    const { c, core } = await open({
      mode: "forward",
      sourceMessageId: 101,
      attachments: [{ message_id: 101, attachment_id: 1 }, { path: "/home/u/extra.txt", inline: false }],
    });
    expect(core.calls("draft_attach").map((l) => l[3])).toEqual([
      { message_id: 101, attachment_id: 1 },
      { message_id: 101, attachment_id: 100 },
      { path: "/home/u/extra.txt", inline: false },
    ]);
    expect(c.state.attachments.map((a) => a.name)).toEqual(["plan.pdf", "logo.png", "extra.txt"]);
    expect(c.state.to).toEqual([]);
    expect(c.state.subject).toBe("Fw: Plan");
  });

  test("a reply is written from the source message's own account", async () => {
    const core = new FakeCompose();
    core.messages.set(7, { ...core.messages.get(101)!, summary: { ...core.messages.get(101)!.summary, id: 7, account_id: 2 }, html: "<p>x</p>", attachments: [] });
    const { c } = await open({ accountId: 1, mode: "reply_all", sourceMessageId: 7, subject: "Own subject" }, core);
    expect(c.state.account_id).toBe(2);
    expect(c.state.subject).toBe("Own subject");
  });
});

test("reply all leaves out only the replying account's address, not the user's other accounts", async () => {
  const core = new FakeCompose();
  const source = core.messages.get(101)!;
  core.messages.set(8, { ...source, summary: { ...source.summary, id: 8 }, cc: [{ name: null, email: "me2@orvix.example" }], attachments: [] });
  const { c } = await open({ accountId: 1, mode: "reply_all", sourceMessageId: 8 }, core);
  expect(c.state.to.map((a) => a.email)).toEqual(["ann@x.example"]);
  expect(c.state.cc.map((a) => a.email)).toEqual(["me2@orvix.example"]);
});

describe("autosave through the controller", () => {
  test("an edit reaches the core within 800 ms, marked open", async () => {
    const { c, core } = await open();
    c.setSubject("Budget");
    await vi.advanceTimersByTimeAsync(799);
    expect(core.calls("draft_save")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(lastSave(core)).toMatchObject({ id: c.draft.id, subject: "Budget", revision: 1, ui: { open: true } });
    expect(core.drafts.get(`1/${c.draft.id}`)!.subject).toBe("Budget");
  });

  test("the editor's document and selection are what is saved", async () => {
    const { c, core } = await open();
    const e = fakeEditor(c);
    e.setContent("<p>typed</p>");
    await vi.advanceTimersByTimeAsync(800);
    expect(lastSave(core)).toMatchObject({ html: "<p>typed</p>", ui: { selection_start: 3, selection_end: 5 } });
  });

  test("a conflict copy reported by a save is shown", async () => {
    const { c, core } = await open();
    const save = core.draft_save.bind(core);
    core.draft_save = async (d) => ({ ...(await save(d)), conflict_copy_id: 77 });
    await c.save();
    expect(c.state.conflict).toEqual({ copy_id: 77 });
  });

  test("a save the core kept as a draft of its own goes on there, with that draft's attachments and pictures", async () => {
    const { c, core } = await open();
    const e = fakeEditor(c);
    const att = await insertShot(c, core);
    await c.save();
    const first = c.draft.id!;
    // Another editor saved the draft meanwhile: as the core does, this save becomes a new draft
    // with copies of the attachments, and the first draft keeps the other version.
    const save = core.draft_save.bind(core);
    core.draft_save = async (d) => {
      core.draft_save = save;
      const mine = await save({ ...d, id: null });
      const copies = core.drafts.get(`1/${first}`)!.attachments.map((a) => ({ ...a, id: a.id + 500 }));
      core.drafts.get(`1/${mine.id}`)!.attachments = copies;
      return { ...mine, conflict_copy_id: first };
    };
    e.setContent(e.html + "<p>more</p>");
    await c.save();
    const copy = c.draft.id!;
    expect(copy).not.toBe(first);
    expect(c.state.conflict).toEqual({ copy_id: first });
    expect(c.state.attachments.map((a) => a.id)).toEqual([att.id + 500]);
    expect(e.html).toContain(`morvane://localhost/blob/1/-${copy}/${att.id + 500}`);
    expect(e.html).not.toContain(`blob/1/-${first}/`);
    // Later saves go to the new draft.
    await c.save();
    expect(lastSave(core)).toMatchObject({ id: copy });
    expect(core.drafts.get(`1/${first}`)!.html).not.toContain("more");
  });
});

describe("conflict events", () => {
  test("only an event for this draft of this account sets the conflict", async () => {
    const { c, core } = await open();
    const id = c.draft.id!;
    core.emit("draft_conflict", { account_id: 1, draft_id: id + 1, copy_id: 9 });
    core.emit("draft_conflict", { account_id: 2, draft_id: id, copy_id: 9 });
    expect(c.state.conflict).toBeNull();
    core.emit("draft_conflict", { account_id: 1, draft_id: id, copy_id: 9 });
    expect(c.state.conflict).toEqual({ copy_id: 9 });
    c.dismissConflict();
    expect(c.state.conflict).toBeNull();
    c.dispose();
    core.emit("draft_conflict", { account_id: 1, draft_id: id, copy_id: 10 });
    expect(c.state.conflict).toBeNull();
  });
});

describe("attachments", () => {
  test("uploads report progress; send waits for a running one, not for a failed one", async () => {
    const { c, core } = await open({ to: [{ name: null, email: "bob@x.example" }] });
    const done = c.attach([file("big.bin", 1000), file("bad.bin", 10)]);
    await settle();
    expect(c.state.pending.map((p) => [p.key, p.name, p.size])).toEqual([["p1", "big.bin", 1000], ["p2", "bad.bin", 10]]);
    core.stages[0].progress!(500, 1000);
    core.stages[1].reject({ kind: "io", message: "staging folder is full" });
    await settle();
    expect(c.state.pending).toEqual([
      { key: "p1", name: "big.bin", size: 1000, done: 500, error: null },
      { key: "p2", name: "bad.bin", size: 10, done: 0, error: "staging folder is full" },
    ]);
    expect(await c.send()).toBe(false);
    expect(c.state.sendError).toBe("Wait for the attachments to finish copying.");
    expect(core.calls("compose_send")).toHaveLength(0);
    core.stages[0].resolve("/staging/big.bin");
    expect((await done).map((a) => a.name)).toEqual(["big.bin"]);
    expect(core.calls("draft_attach").at(-1)![3]).toEqual({ path: "/staging/big.bin", inline: false });
    expect(c.state.pending.map((p) => p.key)).toEqual(["p2"]);
    expect(await c.send()).toBe(true);
  });

  test("a file asked for at opening that the core refuses leaves the message open with the others attached, in one draft", async () => {
    const core = new FakeCompose();
    core.refusePaths.add("mock://9/Zoë Ünlü-Test.vcf");
    const { c } = await open({ attachments: [{ path: "mock://9/Zoë Ünlü-Test.vcf", inline: false }, { path: "/tmp/b.vcf", inline: false }] }, core);
    expect(c.state.ready).toBe(true);
    expect(c.state.loadError).toBeFalsy();
    expect(core.drafts.size).toBe(1);
    expect(c.state.attachments.map((a) => a.name)).toEqual(["b.vcf"]);
    expect(c.state.pending).toEqual([{ key: "p1", name: "Zoë Ünlü-Test.vcf", size: 0, done: 0, error: "mock://9/Zoë Ünlü-Test.vcf: not a path this window may use" }]);
  });

  test("a path the core refuses shows as a failed upload, and can be dismissed", async () => {
    const { c, core } = await open();
    core.refusePaths.add("/etc/shadow");
    const added = await c.attach([{ path: "/etc/shadow" }, { path: "C:\\Users\\u\\ok.txt" }]);
    expect(added.map((a) => a.name)).toEqual(["C:\\Users\\u\\ok.txt"]);
    expect(c.state.pending).toEqual([{ key: "p1", name: "shadow", size: 0, done: 0, error: "/etc/shadow: not a path this window may use" }]);
    c.dismissPending("p1");
    expect(c.state.pending).toEqual([]);
  });

  test("inserted images are inline attachments placed in the body by their draft address", async () => {
    const { c, core } = await open();
    const e = fakeEditor(c);
    const att = await insertShot(c, core);
    expect(core.calls("draft_attach").at(-1)![3]).toEqual({ path: "/staging/shot.png", inline: true });
    expect(e.html).toContain(`<img src="morvane://localhost/blob/1/-${c.draft.id}/${att.id}" alt="shot.png">`);
    expect(c.autosave.dirty).toBe(true);
  });

  test("detach removes it from the core and the list, and the size check follows", async () => {
    const { c, core } = await open({ mode: "forward", sourceMessageId: 101 });
    expect(c.state.sizes.encoded).toBe(Math.ceil(((1160 * 4) / 3) * (78 / 76)));
    await c.detach(c.state.attachments[0].id);
    expect(core.calls("draft_detach")).toHaveLength(1);
    expect(c.state.attachments.map((a) => a.name)).toEqual(["logo.png"]);
    expect(c.state.sizes.encoded).toBe(Math.ceil(((160 * 4) / 3) * (78 / 76)));
  });
});

describe("changing the account", () => {
  test("moves the message to a new draft with copies of its attachments, then deletes the old one", async () => {
    const { c, core } = await open({ mode: "reply", sourceMessageId: 101 });
    const e = fakeEditor(c);
    const oldId = c.draft.id!;
    const oldAtt = c.state.attachments[0];
    await c.changeAccount(2);
    const newId = c.draft.id!;
    expect(newId).not.toBe(oldId);
    expect(core.calls("attachment_path")).toEqual([["attachment_path", 1, -oldId, oldAtt.id]]);
    expect(core.calls("draft_attach").at(-1)!.slice(1)).toEqual([2, newId, { path: `/data/1/${-oldId}/${oldAtt.id}`, inline: true }]);
    const newAtt = c.state.attachments[0];
    expect(e.html).toContain(`morvane://localhost/blob/2/-${newId}/${newAtt.id}`);
    expect(e.html).not.toContain(`blob/1/-${oldId}/`);
    expect(e.html).toContain('<div data-morvane-signature=""><p>-- lab</p></div>');
    expect(core.calls("draft_delete")).toEqual([["draft_delete", 1, oldId]]);
    expect(core.openDrafts().map((d) => [d.account_id, d.id])).toEqual([[2, newId]]);
    expect(core.drafts.get(`2/${newId}`)!.html).toContain(`blob/2/-${newId}/${newAtt.id}`);
    expect(c.state.account_id).toBe(2);
  });

  test("failing at the attachment step leaves exactly one draft, the old one", async () => {
    const { c, core } = await open({ mode: "reply", sourceMessageId: 101 });
    const e = fakeEditor(c);
    const before = e.html;
    const oldId = c.draft.id!;
    core.fail.attachment_path = { kind: "notfound", message: "attachment" };
    await expect(c.changeAccount(2)).rejects.toEqual({ kind: "notfound", message: "attachment" });
    const created = (core.calls("draft_save").at(-1)![1] as Draft).account_id === 2;
    expect(created).toBe(true);
    expect(core.calls("draft_delete").map((l) => l[1])).toEqual([2]);
    expect(core.openDrafts().map((d) => [d.account_id, d.id])).toEqual([[1, oldId]]);
    expect(c.draft).toEqual({ account_id: 1, id: oldId });
    expect(c.state.attachments).toHaveLength(1);
    expect(e.html).toBe(before);
    // Later saves go to the old draft again.
    c.setSubject("still here");
    await vi.advanceTimersByTimeAsync(800);
    expect(lastSave(core)).toMatchObject({ id: oldId, account_id: 1, subject: "still here" });
    expect(core.drafts.size).toBe(1);
  });

  test("a failed flush stops the change before anything happens", async () => {
    const { c, core } = await open();
    c.setSubject("x");
    core.fail.draft_save = { kind: "io", message: "disk full" };
    await expect(c.changeAccount(2)).rejects.toThrow("disk full");
    expect(c.state.account_id).toBe(1);
    expect(core.calls("draft_delete")).toEqual([]);
  });

  test("an edit during the change is saved to the new draft, never to a third one", async () => {
    const { c, core } = await open();
    await c.attach([{ path: "/home/u/a.txt" }]);
    const gates: (() => void)[] = [];
    const gate = () => new Promise<void>((r) => gates.push(r));
    const save = core.draft_save.bind(core);
    core.draft_save = async (d) => {
      if (d.id === null) await gate();
      return save(d);
    };
    const path = core.attachment_path.bind(core);
    core.attachment_path = async (...a) => {
      await gate();
      return path(...a);
    };
    const change = c.changeAccount(2);
    await settle();
    c.setSubject("typed while the new draft is made");
    await vi.advanceTimersByTimeAsync(2000);
    gates.shift()!();
    await settle();
    c.setSubject("typed while the attachments are copied");
    await vi.advanceTimersByTimeAsync(2000);
    gates.shift()!();
    await change;
    await vi.advanceTimersByTimeAsync(2000);
    expect(core.openDrafts().map((d) => [d.account_id, d.subject])).toEqual([[2, "typed while the attachments are copied"]]);
    expect(core.calls("draft_save").filter((l) => (l[1] as Draft).id === null && (l[1] as Draft).account_id === 2)).toHaveLength(1);
  });
});

describe("sending", () => {
  test("without recipients it refuses before calling the core", async () => {
    const { c, core } = await open();
    expect(await c.send()).toBe(false);
    expect(c.state.sendError).toBe("Add at least one recipient.");
    expect(core.calls("compose_send")).toHaveLength(0);
  });

  test("hands the latest content to the outbox, closed, with the text form of the HTML", async () => {
    const { c, core } = await open({ to: [{ name: null, email: "bob@x.example" }] });
    const e = fakeEditor(c);
    e.setContent("<p>Hello</p><ul><li>one</li></ul>");
    expect(await c.send()).toBe(true);
    const sent = core.calls("compose_send")[0][1] as Draft;
    expect(sent).toMatchObject({ id: c.draft.id, html: "<p>Hello</p><ul><li>one</li></ul>", text: "Hello\n- one", ui: { open: false } });
    expect(c.state).toMatchObject({ closed: true, sending: false, sendError: null });
    const saves = core.calls("draft_save").length;
    c.setSubject("after");
    await vi.advanceTimersByTimeAsync(5000);
    expect(core.calls("draft_save").length).toBe(saves);
  });

  test("an edit while the send is under way is not saved over the queued draft", async () => {
    const { c, core } = await open({ to: [{ name: null, email: "bob@x.example" }] });
    let release!: () => void;
    const send = core.compose_send.bind(core);
    core.compose_send = async (d) => {
      await new Promise<void>((r) => (release = r));
      return send(d);
    };
    const sending = c.send();
    await settle();
    c.setSubject("late edit");
    await vi.advanceTimersByTimeAsync(2000);
    release();
    expect(await sending).toBe(true);
    await vi.advanceTimersByTimeAsync(2000);
    // The one save after the hand-over is the core's own inside compose_send.
    const handedOver = core.log.findIndex((l) => l[0] === "compose_send");
    expect(core.log.slice(handedOver + 1).filter((l) => l[0] === "draft_save")).toHaveLength(1);
    expect(core.openDrafts().filter((d) => d.ui.open)).toEqual([]);
  });

  test("a refusal is shown and the compose stays as it was", async () => {
    const { c, core } = await open({ to: [{ name: null, email: "bob@x.example" }] });
    core.fail.compose_send = { kind: "invalid", message: "add at least one recipient" };
    expect(await c.send()).toBe(false);
    expect(c.state).toMatchObject({ closed: false, sending: false, sendError: "add at least one recipient" });
    c.setSubject("more");
    await vi.advanceTimersByTimeAsync(800);
    expect(lastSave(core).subject).toBe("more");
  });
});

describe("closing", () => {
  test("an untouched new message with a nested signature deletes its draft", async () => {
    const { c, core } = await open();
    fakeEditor(c);
    expect(c.isEmpty()).toBe(true);
    await c.close();
    expect(core.calls("draft_close")).toEqual([["draft_close", 1, c.draft.id, false]]);
    expect(core.drafts.size).toBe(0);
  });

  test.each([
    ["a subject", (c: ComposeController) => c.setSubject("x")],
    ["a recipient", (c: ComposeController) => c.setRecipients("bcc", [{ name: null, email: "a@b.co" }])],
    ["body text", (c: ComposeController) => c.setPlainText("x", { from: 1, to: 1 })],
  ])("with %s the draft is kept, saved and no longer open", async (_what, edit) => {
    const { c, core } = await open();
    if (_what === "body text") c.setPlain(true);
    edit(c);
    await c.close();
    expect(core.calls("draft_close")).toEqual([["draft_close", 1, c.draft.id, true]]);
    expect(core.openDrafts()).toHaveLength(1);
    expect(core.openDrafts()[0].ui.open).toBe(false);
  });

  test("after a save error the draft is kept; while the core still refuses the close fails, and a second close lets the view go", async () => {
    const { c, core } = await open();
    core.fail.draft_save = { kind: "io", message: "disk full" };
    c.bodyChanged();
    await vi.advanceTimersByTimeAsync(800);
    expect(c.state.save.state).toBe("error");
    expect(c.isEmpty()).toBe(true);
    await expect(c.close()).rejects.toThrow("disk full");
    expect(core.calls("draft_close")).toEqual([]);
    expect(core.openDrafts()[0].ui.open).toBe(true);
    await c.close();
    expect(core.calls("draft_close")).toEqual([]);
  });

  test("after a save error that has cleared, the draft is kept, not deleted", async () => {
    const { c, core } = await open();
    core.fail.draft_save = { kind: "io", message: "disk full" };
    c.bodyChanged();
    await vi.advanceTimersByTimeAsync(800);
    delete core.fail.draft_save;
    await c.close();
    expect(core.calls("draft_close")).toEqual([["draft_close", 1, c.draft.id, true]]);
    expect(core.drafts.size).toBe(1);
  });

  test("a file still being copied keeps the message from counting as empty", async () => {
    const { c } = await open();
    void c.attach([file("a.bin", 5)]);
    await settle();
    expect(c.isEmpty()).toBe(false);
  });

  test("discard deletes the draft", async () => {
    const { c, core } = await open({ subject: "x" });
    await c.discard();
    expect(core.drafts.size).toBe(0);
    expect(c.state.closed).toBe(true);
  });
});

describe("plain text", () => {
  test("switching to text and back gives one paragraph per line", async () => {
    const { c, core } = await open({ accountId: 2 });
    const e = fakeEditor(c);
    e.setContent("<p>Hi</p><ul><li>a</li></ul><p></p><p>b</p>");
    c.setPlain(true);
    expect(c.state).toMatchObject({ plain: true, text: "Hi\n- a\n\nb" });
    expect(c.currentHtml()).toBeNull();
    await vi.advanceTimersByTimeAsync(800);
    expect(lastSave(core)).toMatchObject({ html: null, text: "Hi\n- a\n\nb" });
    c.setPlain(false);
    expect(c.initialHtml).toBe("<p>Hi</p><p>- a</p><p></p><p>b</p>");
    expect(c.pendingSelection).toEqual({ from: 1, to: 1 });
    await vi.advanceTimersByTimeAsync(800);
    expect(lastSave(core)).toMatchObject({ html: "<p>Hi</p><p>- a</p><p></p><p>b</p>", text: null });
  });
});

describe("attachment sizes", () => {
  const MB = 1024 * 1024;
  test.each([
    [[], "ok", null],
    [[5 * MB], "ok", null],
    [[9 * MB], "ok", null],
    // No server told a limit: none is named, the size alone is flagged.
    [[6 * MB, 6 * MB], "warn", "Attachments total 12.0 MB (about 16.4 MB when sent); servers on the way may refuse a message this large."],
  ])("%j", (sizes, level, message) => {
    expect(checkAttachmentSizes(sizes)).toMatchObject({ level, message });
  });

  test("a limit a server told is named with where it came from", () => {
    const limit = { bytes: 15 * MB, source: "the server announced" };
    expect(checkAttachmentSizes([9 * MB], 0, limit)).toMatchObject({
      level: "warn",
      message: "Close to the 15.0 MB message size limit the server announced (about 12.3 MB when sent).",
    });
    expect(checkAttachmentSizes([6 * MB, 6 * MB], 0, limit)).toMatchObject({
      level: "over",
      message:
        "Attachments total 12.0 MB (about 16.4 MB when sent), over the 15.0 MB limit the server announced. The server will probably reject it; consider sharing a link instead.",
    });
  });

  test("a file over 10 MB is flagged when the limit leaves room for it", () => {
    expect(checkAttachmentSizes([MB, 11 * MB], 0, { bytes: 50 * MB, source: "the server announced" })).toMatchObject({
      level: "warn",
      message: "A 11.0 MB file is large for email; recipients' servers may refuse it.",
    });
  });

  test.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [10239, "10.0 KB"],
    [10240, "10 KB"],
    [1048576, "1.0 MB"],
    [15728640, "15.0 MB"],
    [1073741824, "1.00 GB"],
  ])("formatSize(%i) = %s", (n, text) => {
    expect(formatSize(n)).toBe(text);
  });
});

test.each([
  ["image/png", true],
  ["IMAGE/JPEG", true],
  ["image/svg+xml", true],
  ["image/bmp", true],
  ["image/tiff", false],
  ["image/png; name=x", false],
  ["application/pdf", false],
  ["png", false],
])("isImageMime(%s) = %s", (mime, image) => {
  expect(isImageMime(mime)).toBe(image);
});
