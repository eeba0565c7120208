// The browser demo's compose backend on an in-memory IndexedDB: ids and revisions, attachments
// from messages and uploads, the simulated send loop, suggestions, and what survives a reload.
import { resolveObjectURL } from "node:buffer";
import { IDBFactory } from "fake-indexeddb";
import { afterEach, describe, expect, test } from "vitest";
import type { Addr } from "../../src/backend/types";
import { draftBlobUrl } from "../../src/compose/blobUrls";
import type { Draft, OutboxEntry } from "../../src/compose/types";
import { MOCK_ACCOUNTS, PLACEHOLDER_PNG } from "../../src/demo/composeData";
import { MockComposeBackend, type MockComposeOptions } from "../../src/demo/composeMock";
import { createMockBackend } from "../../src/demo/mockBackend";

const opened: MockComposeBackend[] = [];
afterEach(() => {
  for (const b of opened.splice(0)) b.close();
});

async function open(options: MockComposeOptions = {}) {
  const b = await MockComposeBackend.open({ indexedDB: new IDBFactory(), sendDelayMs: 20, ...options });
  opened.push(b);
  return b;
}

const to = (...emails: string[]): Addr[] => emails.map((email) => ({ name: null, email }));

function draft(p: Partial<Draft> = {}): Draft {
  return {
    id: null, account_id: 1, to: [], cc: [], bcc: [], subject: "S", html: "<p>x</p>", text: null, attachments: [], mode: "new",
    source_message_id: null, importance: "normal", read_receipt: false,
    ui: { open: true, selection_start: 0, selection_end: 0, focus: "body", window: null }, revision: 0, saved_at: 0, ...p,
  };
}

async function bytesAt(url: string): Promise<Uint8Array> {
  // Pictures are data: addresses, other files object URLs.
  if (url.startsWith("data:")) return new Uint8Array(Buffer.from(url.slice(url.indexOf(",") + 1), "base64"));
  const blob = resolveObjectURL(url);
  if (!blob) throw new Error(`no object behind ${url}`);
  return new Uint8Array(await blob.arrayBuffer());
}

/** Waits until `check` holds, polling every 10 ms, for at most `ms`. */
async function until(check: () => boolean | Promise<boolean>, ms = 30_000): Promise<void> {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) throw new Error("timed out");
    await new Promise((r) => setTimeout(r, 10));
  }
}

describe("drafts", () => {
  test("ids of a fresh database start at 1001; saving twice gives revisions 1 and 2 of one draft", async () => {
    const b = await open();
    const first = await b.draft_save(draft());
    expect(first).toMatchObject({ id: 1001, revision: 1, conflict_copy_id: null });
    const second = await b.draft_save(draft({ id: first.id, subject: "T", attachments: [{ id: 5, name: "x", mime: "x/y", size: 1, inline: false, content_id: null }] }));
    expect(second).toMatchObject({ id: 1001, revision: 2 });
    expect(second.saved_at).toBeGreaterThanOrEqual(first.saved_at);
    const stored = await b.draft_get(1, 1001);
    expect(stored).toMatchObject({ subject: "T", revision: 2, attachments: [] });
    expect((await b.draft_save(draft())).id).toBe(1002);
  });

  test("open drafts, closing with and without keeping, and deleting", async () => {
    const b = await open();
    const a = await b.draft_save(draft());
    const c = await b.draft_save(draft({ account_id: 2 }));
    expect((await b.drafts_open()).map((d) => d.id)).toEqual([a.id, c.id]);
    await b.draft_close(1, a.id, true);
    expect((await b.drafts_open()).map((d) => d.id)).toEqual([c.id]);
    expect((await b.draft_get(1, a.id)).ui.open).toBe(false);
    await b.draft_close(2, c.id, false);
    await expect(b.draft_get(2, c.id)).rejects.toEqual({ kind: "notfound", message: "draft" });
    await b.draft_delete(1, a.id);
    await expect(b.draft_get(1, a.id)).rejects.toEqual({ kind: "notfound", message: "draft" });
  });
});

describe("attachments", () => {
  test("logo.png of message 101 is the 24 by 24 placeholder with a content id; rack-plan.pdf a 4,096-character text; both keep their sizes", async () => {
    const b = await open();
    const { id } = await b.draft_save(draft());
    const logo = await b.draft_attach(1, id, { message_id: 101, attachment_id: 100 });
    expect(logo).toMatchObject({ name: "logo.png", mime: "image/png", inline: true, content_id: `att${logo.id}@morvane` });
    const png = await bytesAt(b.resolve_blob_url(draftBlobUrl(1, id, logo.id)));
    expect(logo.size).toBe(160);
    const view = new DataView(png.buffer);
    expect([view.getUint32(16), view.getUint32(20)]).toEqual([24, 24]);
    const pdf = await b.draft_attach(1, id, { message_id: 101, attachment_id: 1 });
    expect(pdf).toMatchObject({ name: "rack-plan.pdf", inline: false, content_id: null, size: 482113 });
    const text = new TextDecoder().decode(await bytesAt(b.resolve_blob_url(draftBlobUrl(1, id, pdf.id))));
    expect(text.length).toBe(4096);
    expect(text).toMatch(/^mock rack-plan\.pdf\n\.+$/);
    expect((await b.draft_get(1, id)).attachments.map((a) => a.id)).toEqual([logo.id, pdf.id]);
  });

  test("unknown sources and drafts fail with their kinds", async () => {
    const b = await open();
    const { id } = await b.draft_save(draft());
    await expect(b.draft_attach(1, id, { message_id: 101, attachment_id: 9 })).rejects.toEqual({ kind: "notfound", message: "attachment" });
    await expect(b.draft_attach(1, id, { path: "/etc/passwd", inline: false })).rejects.toEqual({ kind: "io", message: "/etc/passwd: not found" });
    await expect(b.draft_attach(1, 4242, { message_id: 101, attachment_id: 1 })).rejects.toEqual({ kind: "notfound", message: "draft" });
    await expect(b.message_get(2, 101)).rejects.toEqual({ kind: "notfound", message: "message" });
  });

  test("a contact or event the docked demo exported attaches with its text and type; one it never wrote fails", async () => {
    const main = createMockBackend({ latency: 0 }) as unknown as {
      contacts_page(req: unknown): Promise<{ items: { account_id: number; id: number; display_name: string }[] }>;
      export_contact(accountId: number, id: number): Promise<string>;
      pim_mock_register_file(name: string, text: string): Promise<string>;
    };
    const b = await open({ main: main as unknown as MockComposeOptions["main"] });
    const { id } = await b.draft_save(draft());
    const first = (await main.contacts_page({ account_id: null, folder_id: null, folder_ids: [], query: null, offset: 0, limit: 1 })).items[0];
    const cases: [string, string, string, RegExp][] = [
      [await main.export_contact(first.account_id, first.id), `${first.display_name}.vcf`, "text/vcard", /^BEGIN:VCARD/],
      [await main.pim_mock_register_file("Zoë Ünlü-Test.ics", "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"), "Zoë Ünlü-Test.ics", "text/calendar", /^BEGIN:VCALENDAR/],
    ];
    for (const [path, name, mime, text] of cases) {
      const att = await b.draft_attach(1, id, { path, inline: false });
      expect(att).toMatchObject({ name, mime, inline: false });
      const bytes = await bytesAt(b.resolve_blob_url(draftBlobUrl(1, id, att.id)));
      expect(att.size).toBe(bytes.byteLength);
      expect(new TextDecoder().decode(bytes)).toMatch(text);
    }
    await expect(b.draft_attach(1, id, { path: "mock://999/gone.vcf", inline: false })).rejects.toEqual({ kind: "io", message: "mock://999/gone.vcf: not found" });
  });

  test("detaching and deleting drop the bytes", async () => {
    const b = await open();
    const { id } = await b.draft_save(draft());
    const x = await b.draft_attach(1, id, { message_id: 101, attachment_id: 1 });
    const y = await b.draft_attach(1, id, { message_id: 101, attachment_id: 2 });
    await b.draft_detach(1, id, x.id);
    expect(b.resolve_blob_url(draftBlobUrl(1, id, x.id))).toBe(draftBlobUrl(1, id, x.id));
    expect((await b.draft_get(1, id)).attachments.map((a) => a.id)).toEqual([y.id]);
    await b.draft_delete(1, id);
    expect(b.resolve_blob_url(draftBlobUrl(1, id, y.id))).toBe(draftBlobUrl(1, id, y.id));
    await expect(b.draft_attach(1, id + 100, { path: `1/${-id}/${y.id}`, inline: false })).rejects.toMatchObject({ kind: "io" });
  });

  test("a draft attachment's path attaches its bytes to another draft (the account change)", async () => {
    const b = await open();
    const a = await b.draft_save(draft());
    const logo = await b.draft_attach(1, a.id, { message_id: 101, attachment_id: 100 });
    const c = await b.draft_save(draft({ account_id: 2 }));
    const path = await b.attachment_path(1, -a.id, logo.id);
    const copy = await b.draft_attach(2, c.id, { path, inline: true });
    expect(copy).toMatchObject({ name: "logo.png", size: logo.size, inline: true });
    expect(await bytesAt(b.resolve_blob_url(draftBlobUrl(2, c.id, copy.id)))).toEqual(await bytesAt(b.resolve_blob_url(draftBlobUrl(1, a.id, logo.id))));
  });

  test.each([
    [25_000_000, Array.from({ length: 10 }, (_, i) => (i + 1) * 2_500_000)],
    [300_000, [300_000]],
    [0, [0]],
  ])("a %i-byte upload reports its progress in tenths of at least 1 MiB", async (size, steps) => {
    const b = await open();
    const seen: [number, number][] = [];
    // Only the size drives the steps; the bytes of the large case are not worth copying around.
    const file = size > 1e6 ? ({ size, type: "", arrayBuffer: async () => new ArrayBuffer(8) } as unknown as Blob) : new File([new Uint8Array(size)], "big file.bin");
    const key = await b.stage_bytes("big file.bin", file, (d, t) => seen.push([d, t]));
    expect(seen).toEqual(steps.map((d) => [d, size]));
    expect(key).toMatch(/^stage:\/\/[0-9a-f-]{32,36}\/big file\.bin$/);
  });

  test("received messages' pictures show the placeholder; other addresses stay", async () => {
    const b = await open();
    expect(b.resolve_blob_url("morvane://localhost/blob/1/101/100")).toBe(PLACEHOLDER_PNG);
    expect(b.resolve_blob_url("morvane://localhost/blob/1/-5/1")).toBe("morvane://localhost/blob/1/-5/1");
    expect(b.resolve_blob_url("https://x.example/a.png")).toBe("https://x.example/a.png");
  });
});

describe("after a reload", () => {
  test("drafts, attached and staged blobs are still reachable", async () => {
    const idb = new IDBFactory();
    const b = await open({ indexedDB: idb });
    const { id } = await b.draft_save(draft());
    const staged = await b.stage_bytes("notes.txt", new File(["hello there"], "notes.txt", { type: "text/plain" }));
    const att = await b.draft_attach(1, id, { path: staged, inline: false });
    expect(att).toMatchObject({ name: "notes.txt", mime: "text/plain", size: 11 });
    const staged2 = await b.stage_bytes("later.txt", new File(["later"], "later.txt"));
    b.close();
    const again = await open({ indexedDB: idb });
    const url = again.resolve_blob_url(draftBlobUrl(1, id, att.id));
    expect(url.startsWith("blob:")).toBe(true);
    expect(new TextDecoder().decode(await bytesAt(url))).toBe("hello there");
    expect((await again.drafts_open()).map((d) => d.id)).toEqual([id]);
    const late = await again.draft_attach(1, id, { path: staged2, inline: false });
    expect(late).toMatchObject({ name: "later.txt", mime: "application/octet-stream", size: 5 });
    expect(late.id).toBeGreaterThan(att.id);
  });

  test("an entry still queued when the page went away is sent after it comes back", async () => {
    const idb = new IDBFactory();
    const b = await open({ indexedDB: idb, sendDelayMs: 60_000 });
    await b.compose_send(draft({ to: to("bob@x.example") }));
    b.close();
    const again = await open({ indexedDB: idb });
    await until(async () => (await again.outbox_list(null)).length === 0);
  });
});

describe("sending", () => {
  test("without recipients it refuses", async () => {
    const b = await open();
    await expect(b.compose_send(draft())).rejects.toEqual({ kind: "invalid", message: "Add at least one recipient." });
  });

  test("a sent message leaves drafts and outbox, its bytes go, and its recipients become recent", async () => {
    const b = await open();
    const { id } = await b.draft_save(draft({ to: to("zoe@x.example") }));
    const att = await b.draft_attach(1, id, { message_id: 101, attachment_id: 1 });
    const pending: number[] = [];
    b.listen("outbox_changed", (p) => pending.push((p as { pending: number }).pending));
    expect(await b.compose_send(draft({ id, to: to("zoe@x.example"), cc: [{ name: "Yan", email: "yan@x.example" }] }))).toEqual({ account_id: 1, draft_id: id });
    await expect(b.draft_get(1, id)).rejects.toMatchObject({ kind: "notfound" });
    await until(() => pending.at(-1) === 0);
    expect(await b.outbox_list(null)).toEqual([]);
    expect(b.resolve_blob_url(draftBlobUrl(1, id, att.id))).toBe(draftBlobUrl(1, id, att.id));
    const s = await b.recipients_suggest({ query: "", account_id: 2, limit: 3 });
    expect(s).toEqual([
      { addr: { name: null, email: "zoe@x.example" }, source: "recent", account_id: 2 },
      { addr: { name: "Yan", email: "yan@x.example" }, source: "recent", account_id: 2 },
      { addr: { name: "Sam Oduya", email: "sam.oduya@orvix.example" }, source: "recent", account_id: 2 },
    ]);
  });

  test("a rejecting address fails the entry with the server's text and gives the draft back; pending counts the others", async () => {
    const b = await open({ sendDelayMs: 50 });
    const events: { account_id: number; pending: number }[] = [];
    b.listen("outbox_changed", (p) => events.push(p as { account_id: number; pending: number }));
    const bad = await b.compose_send(draft({ to: to("Reject@x.example"), subject: "bad" }));
    await b.compose_send(draft({ to: to("transient@x.example"), subject: "slow" }));
    await until(async () => (await b.outbox_list(1)).some((e) => e.state === "failed"));
    const failed = (await b.outbox_list(1)).find((e) => e.state === "failed")!;
    expect(failed).toMatchObject({ draft_id: bad.draft_id, subject: "bad", attempts: 1, error: "Recipient rejected by server (550 5.1.1)" });
    expect(events.at(-1)).toEqual({ type: "outbox_changed", account_id: 1, pending: 1 });
    const back = await b.draft_get(1, bad.draft_id);
    expect(back.subject).toBe("bad");
    await until(() => events.at(-1)?.pending === 0);
    expect((await b.outbox_list(1)).map((e) => e.state)).toEqual(["failed"]);
  });

  test("a transient address is retried twice and sent on the third attempt", async () => {
    const b = await open({ sendDelayMs: 40 });
    const seen: string[] = [];
    b.listen("outbox_changed", () => {
      void b.outbox_list(1).then((list: OutboxEntry[]) => {
        const e = list[0];
        seen.push(e ? `${e.state}/${e.attempts}${e.error ? "/" + e.error : ""}` : "gone");
      });
    });
    await b.compose_send(draft({ to: to("transient@x.example") }));
    await until(() => seen.at(-1) === "gone");
    expect(seen).toEqual([
      "queued/0",
      "sending/1",
      "retrying/1/Network unreachable",
      "sending/2/Network unreachable",
      "retrying/2/Network unreachable",
      "sending/3/Network unreachable",
      "gone",
    ]);
  });

  test("a sent reply marks its message and announces the message's folder", async () => {
    const b = await open();
    const changed: unknown[] = [];
    b.listen("folder_changed", (p) => changed.push(p));
    await b.compose_send(draft({ to: to("marek.novak@fabrikam.example"), mode: "reply_all", source_message_id: 101 }));
    await until(() => changed.length > 0);
    expect(changed).toEqual([{ type: "folder_changed", account_id: 1, folder_id: 11 }]);
    expect((await b.message_get(1, 101)).summary.last_verb).toBe("reply_to_all");
  });
});

describe("suggestions and accounts", () => {
  test("recent recipients first, then contacts, matching name or address, without repeats", async () => {
    const b = await open();
    const s = await b.recipients_suggest({ query: "  SAM ", account_id: null, limit: 8 });
    expect(s).toEqual([{ addr: { name: "Sam Oduya", email: "sam.oduya@orvix.example" }, source: "recent", account_id: 1 }]);
    const o = await b.recipients_suggest({ query: "orvix", account_id: 2, limit: 3 });
    expect(o.map((x) => [x.addr.email, x.source])).toEqual([
      ["sam.oduya@orvix.example", "recent"],
      ["priya.raman@orvix.example", "contact"],
      ["aiko.tanaka@orvix.example", "contact"],
    ]);
  });

  test("the sample accounts; docked, the main demo's accounts and messages, falling back to the samples", async () => {
    expect((await (await open()).account_list()).map((a) => [a.id, a.protocol_version])).toEqual([[1, "14.1"], [2, "16.1"]]);
    const mainAccount = { ...MOCK_ACCOUNTS[0], id: 1, display_name: "Main demo" };
    const sample = await (await open()).message_get(1, 101);
    const b = await open({
      main: {
        account_list: async () => [mainAccount],
        message_get: async (_accountId, id) => {
          if (id !== 5) throw { kind: "notfound", message: "message" };
          return { ...sample, summary: { ...sample.summary, id: 5, subject: "from main" } };
        },
      },
    });
    expect(await b.account_list()).toEqual([mainAccount]);
    expect((await b.message_get(1, 5)).summary.subject).toBe("from main");
    expect((await b.message_get(1, 102)).summary.subject).toBe("RE: Re: cross-connect order");
  });
});
