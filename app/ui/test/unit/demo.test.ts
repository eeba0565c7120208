import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { afterEach, describe, expect, test, vi } from "vitest";
import { createMockBackend, type MockBackend } from "../../src/demo/mockBackend";
import { FOLDERS } from "../../src/demo/data";
import { draw, makeCode, mix } from "../../src/demo/gen";
import type { MessageSummary, SearchBatch, Sort, SortField } from "../../src/backend/types";
import type { Draft } from "../../src/compose/types";

const made: MockBackend[] = [];
function demo(): MockBackend {
  const b = createMockBackend({ latency: 0 });
  made.push(b);
  return b;
}
afterEach(() => {
  for (const b of made.splice(0)) b.dispose();
});

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const fixture = (name: string) => JSON.parse(readFileSync(new URL(`../fixtures/${name}`, import.meta.url), "utf8"));
const keys = (o: object) => Object.keys(o).sort();
const FIELDS: SortField[] = ["date", "from", "subject", "size", "flag", "importance"];
const page = (b: MockBackend, account: number, folder: number, sort: Sort, offset = 0, limit = 50) =>
  b.messages_page({ account_id: account, folder_id: folder, sort, offset, limit });

// The mixing function again, in exact integer arithmetic.
function mixBig(v: number): number {
  const M = 0xffffffffn;
  let x = BigInt(v) & M;
  x ^= x >> 16n;
  x = (x * 0x7feb352dn) & M;
  x ^= x >> 15n;
  x = (x * 0x846ca68bn) & M;
  x ^= x >> 16n;
  return Number(x);
}

describe("demo generation", () => {
  test.each([0, 1, 7, 0x9e3779b1, 0xffffffff, 123456789, 2 ** 31])("mix(%d) is exact in 32 bits", (x) => {
    expect(mix(x)).toBe(mixBig(x));
  });

  test("draws combine seed, index and salt modulo 2^32", () => {
    const s = 7,
      i = 999_999,
      k = 30;
    const combined = Number(
      ((BigInt(s) * 0x9e3779b1n) & 0xffffffffn) ^ BigInt(i) ^ ((BigInt(k) * 0x85ebca6bn) & 0xffffffffn),
    );
    expect(draw(s, i, k)).toBe(mixBig(combined));
  });

  test("two starts give identical pages in every folder and sort", async () => {
    const digest = async (b: MockBackend) => {
      const h = createHash("sha256");
      for (const f of FOLDERS) {
        for (const field of FIELDS) {
          for (const dir of ["asc", "desc"] as const) {
            h.update(JSON.stringify(await page(b, f.account, f.id, { field, dir })));
          }
        }
      }
      h.update(JSON.stringify(await b.message_get(1, makeCode(1, 3))));
      return h.digest("hex");
    };
    expect(await digest(demo())).toBe(await digest(demo()));
    // Every folder in every order twice: a loaded two-core machine needs minutes.
  }, 240_000);

  test("the Archive holds 1,000,000 messages, 100,000 of them counted unread", async () => {
    const archive = (await demo().folders_list(1)).find((f) => f.id === 7)!;
    expect(archive).toMatchObject({ name: "Archive", total: 1_000_000, unread: 100_000, local: false });
  });

  test("folders carry the table's counts; small folders count unread exactly", async () => {
    const b = demo();
    const inbox = (await b.folders_list(1)).find((f) => f.id === 1)!;
    const all = await page(b, 1, 1, { field: "date", dir: "desc" }, 0, 5000);
    expect(inbox.total).toBe(2500);
    expect(inbox.unread).toBe(all.items.filter((m) => !m.read).length);
    expect((await b.folders_list(0)).map((f) => [f.id, f.parent_id, f.local])).toEqual([
      [19, null, true],
      [20, 19, true],
    ]);
  });

  test("summaries follow the generation rules", async () => {
    const items = (await page(demo(), 1, 1, { field: "date", dir: "desc" }, 0, 40)).items;
    const [first, commentary, next] = [items[0], items[16], items[17]];
    expect(first.id).toBe(makeCode(1, 0));
    expect(first.date).toBe((1793188800 - (draw(1, 0, 10) % 900)) * 1000);
    expect(first.to_preview).toBe("Demo User");
    expect(commentary.keywords).toEqual(["$ORV_Companion"]);
    expect(commentary.subject).toBe(`Commentary: ${next.subject}`);
    expect(commentary.conversation_id).toBe(next.conversation_id);
    for (const m of items) {
      expect(m.subject).not.toContain("{n}");
      if (!m.has_attachments) expect(m.size).toBeLessThan(2048 + 60000);
    }
  });
});

describe("demo records have the core's keys", () => {
  test("summary, opened message, about, account, folder, settings, status, licences", async () => {
    const b = demo();
    const summary = (await page(b, 1, 1, { field: "date", dir: "desc" }, 0, 1)).items[0];
    expect(keys(summary)).toEqual(keys(fixture("message_summary.json")));
    expect(keys(summary)).toHaveLength(17);
    const content = await b.message_get(1, summary.id);
    expect(keys(content)).toEqual(keys(fixture("message_content.json")));
    expect(keys(await b.app_about())).toEqual(keys(fixture("about_info.json")));
    expect(Object.keys(await b.app_about())[3]).toBe("shell_version");
    expect(keys((await b.account_list())[0])).toEqual(keys(fixture("account.json")));
    expect(keys((await b.folders_list(1))[0])).toEqual(keys({ ...fixture("folder.json"), local: false }));
    expect(keys(await b.settings_get())).toEqual(keys(fixture("settings.json")));
    const status = await b.sync_status();
    const core = fixture("sync_status.json");
    expect(keys(status)).toEqual(keys(core));
    expect(keys(status.accounts[0])).toEqual(keys(core.accounts[0]));
    expect(keys((await b.licences_list())[0])).toEqual(keys(fixture("licences.json")[0]));
    expect(await b.licences_list()).toHaveLength(10);
    const p = await page(b, 1, 1, { field: "date", dir: "desc" }, 0, 1);
    expect(keys(p)).toEqual(keys(fixture("page.json")));
  });

  test("a search batch has the core's keys plus the event type", async () => {
    const b = demo();
    const batches: SearchBatch[] = [];
    b.listen("search://batch", (p) => batches.push(p as SearchBatch));
    await b.search({ ...query, request_id: 1, text: "invoice", limit: 5 });
    await vi.waitFor(() => expect(batches.length).toBeGreaterThan(0), { timeout: 30_000 });
    expect(keys(batches[0])).toEqual(keys({ ...fixture("search_batch.json"), type: "" }));
  });
});

describe("demo sort orders", () => {
  test.each(FIELDS)("%s pages follow the field, then date, then position", async (field) => {
    const b = demo();
    const all = (await page(b, 1, 3, { field, dir: "asc" }, 0, 1000)).items;
    // Sent Items: the From column names the recipients, and sorts by them.
    const key = (m: MessageSummary): number | string =>
      field === "from"
        ? m.to_preview.toLowerCase()
        : field === "subject"
          ? m.subject.toLowerCase()
          : field === "size"
            ? m.size
            : field === "flag"
              ? Number(m.flagged)
              : field === "importance"
                ? { high: 2, normal: 1, low: 0 }[m.importance]
                : m.date;
    for (let k = 1; k < all.length; k++) {
      const [a, c] = [key(all[k - 1]), key(all[k])];
      expect(a <= c).toBe(true);
      if (a === c) expect(all[k - 1].date <= all[k].date).toBe(true);
    }
    const desc = (await page(b, 1, 3, { field, dir: "desc" }, 0, 1000)).items;
    expect(desc.map((m) => m.id)).toEqual(all.map((m) => m.id).reverse());
    // Pages are windows of the same order.
    const window = (await page(b, 1, 3, { field, dir: "asc" }, 100, 25)).items;
    expect(window.map((m) => m.id)).toEqual(all.slice(100, 125).map((m) => m.id));
  });

  test("unified views gather inboxes, flagged and unread messages with their folders", async () => {
    const b = demo();
    const sort: Sort = { field: "date", dir: "desc" };
    const inboxes = await b.unified_page({ view: "all_inboxes", sort, offset: 0, limit: 100 });
    expect(inboxes.total).toBe(2500 + 300);
    expect(new Set(inboxes.items.map((m) => m.folder_id))).toEqual(new Set([1, 21]));
    const flagged = await b.unified_page({ view: "flagged", sort, offset: 0, limit: 100 });
    expect(flagged.items.every((m) => m.flagged)).toBe(true);
    expect(flagged.items.some((m) => [4, 5, 18, 19, 20, 24, 25].includes(m.folder_id))).toBe(false);
    const unread = await b.unified_page({ view: "unread", sort, offset: 0, limit: 100 });
    expect(unread.items.every((m) => !m.read)).toBe(true);
    for (let k = 1; k < unread.items.length; k++) expect(unread.items[k - 1].date >= unread.items[k].date).toBe(true);
  }, 120_000);

  test("an unknown folder fails with notfound", async () => {
    await expect(page(demo(), 1, 99, { field: "date", dir: "desc" })).rejects.toEqual({
      kind: "notfound",
      message: "no folder 1:99",
    });
    await expect(page(demo(), 2, 1, { field: "date", dir: "desc" })).rejects.toEqual({
      kind: "notfound",
      message: "no folder 2:1",
    });
  });
});

const query = {
  request_id: 0,
  text: "",
  account_id: null,
  folder_id: null,
  from: null,
  date_from: null,
  date_to: null,
  has_attachments: false,
  offset: 0,
  limit: 0,
  server: false,
};

describe("demo changes", () => {
  const sort: Sort = { field: "date", dir: "desc" };

  test("moving from the Inbox to Projects keeps the message; both folders change", async () => {
    const b = demo();
    const changed: unknown[] = [];
    b.listen("folder://changed", (p) => changed.push(p));
    const msg = (await page(b, 1, 1, sort, 0, 1)).items[0];
    await b.messages_move({ account_id: 1, ids: [msg.id], target_folder_id: 8 });
    expect((await page(b, 1, 1, sort, 0, 1)).total).toBe(2499);
    const moved = (await page(b, 1, 8, sort, 0, 100)).items.find((m) => m.id === msg.id)!;
    expect(moved).toMatchObject({ id: msg.id, subject: msg.subject, date: msg.date, folder_id: 8 });
    expect(changed).toEqual([
      { type: "folder_changed", account_id: 1, folder_id: 1 },
      { type: "folder_changed", account_id: 1, folder_id: 8 },
    ]);
  });

  test("deleting goes to the trash, except from the local pseudo-account or when permanent", async () => {
    const b = demo();
    const inboxMsg = (await page(b, 1, 1, sort, 0, 1)).items[0];
    await b.messages_delete({ account_id: 1, ids: [inboxMsg.id] });
    expect((await page(b, 1, 4, sort, 0, 100)).items.map((m) => m.id)).toContain(inboxMsg.id);
    expect((await page(b, 1, 4, sort, 0, 1)).total).toBe(51);

    const localMsg = (await page(b, 0, 19, sort, 0, 1)).items[0];
    await b.messages_delete({ account_id: 0, ids: [localMsg.id] });
    expect((await page(b, 0, 19, sort, 0, 1)).total).toBe(1199);
    expect((await page(b, 1, 4, sort, 0, 1)).total).toBe(51);

    const other = (await page(b, 1, 1, sort, 0, 1)).items[0];
    await b.messages_delete({ account_id: 1, ids: [other.id], permanent: true });
    expect((await page(b, 1, 4, sort, 0, 1)).total).toBe(51);
    await expect(b.message_get(1, other.id)).rejects.toEqual({ kind: "notfound", message: "message not found" });
  });

  test("sort orders read before a delete or move give the same pages afterwards as a fresh start", async () => {
    const warm = demo();
    const cold = demo();
    const every = (b: MockBackend) => Promise.all(FIELDS.flatMap((field) => (["asc", "desc"] as const).map((dir) => page(b, 1, 1, { field, dir }, 0, 2500))));
    await every(warm);
    const ids = (await page(warm, 1, 1, { field: "subject", dir: "asc" }, 0, 2500)).items.filter((_m, k) => k % 7 === 3).map((m) => m.id);
    for (const b of [warm, cold]) {
      await b.messages_delete({ account_id: 1, ids: ids.slice(0, 200) });
      await b.messages_move({ account_id: 1, ids: ids.slice(200), target_folder_id: 8 });
    }
    const [a, c] = await Promise.all([every(warm), every(cold)]);
    expect(a[0].total).toBe(2500 - ids.length);
    expect(a.map((p) => p.items.map((m) => m.id))).toEqual(c.map((p) => p.items.map((m) => m.id)));
    expect((await page(warm, 1, 8, sort, 0, 500)).items.map((m) => m.id)).toEqual((await page(cold, 1, 8, sort, 0, 500)).items.map((m) => m.id));
  });

  test("junk and back", async () => {
    const b = demo();
    const msg = (await page(b, 2, 21, sort, 0, 1)).items[0];
    await b.messages_junk({ account_id: 2, ids: [msg.id], junk: true });
    expect((await page(b, 2, 25, sort, 0, 100)).total).toBe(10);
    await b.messages_junk({ account_id: 2, ids: [msg.id], junk: false });
    expect((await page(b, 2, 21, sort, 0, 1)).total).toBe(300);
  });

  test("flags overlay the generated values and change unread counts", async () => {
    const b = demo();
    const before = (await b.folders_list(1)).find((f) => f.id === 1)!.unread;
    const unreadMsg = (await page(b, 1, 1, sort, 0, 100)).items.find((m) => !m.read)!;
    await b.messages_set_flags({ account_id: 1, ids: [unreadMsg.id], read: true, flagged: true });
    const after = (await b.folders_list(1)).find((f) => f.id === 1)!.unread;
    expect(after).toBe(before - 1);
    const m = (await b.message_get(1, unreadMsg.id)).summary;
    expect([m.read, m.flagged]).toEqual([true, true]);
    await b.messages_set_flags({ account_id: 1, ids: [unreadMsg.id], read: null, flagged: false });
    expect((await b.message_get(1, unreadMsg.id)).summary).toMatchObject({ read: true, flagged: false });
  });

  test("remote images are blocked until the sender's domain is allowed", async () => {
    const b = demo();
    // A message whose body has remote images and is not plain text.
    let index = 0;
    while (!(draw(7, index, 21) % 3 === 0 && draw(7, index, 21) % 5 !== 1)) index++;
    const id = makeCode(7, index);
    const blocked = await b.message_get(1, id);
    expect(blocked.remote_content_blocked).toBe(true);
    expect(blocked.remote_content_allowed).toBe(false);
    expect(blocked.html).not.toContain("banner-");
    const email = blocked.summary.from.email;
    await b.remote_content_allow(1, { sender: email.slice(email.indexOf("@")), allow: true });
    const allowed = await b.message_get(1, id);
    expect(allowed.remote_content_blocked).toBe(false);
    expect(allowed.remote_content_allowed).toBe(true);
    expect(allowed.html).toContain(`banner-${draw(7, index, 20) % 9}.png`);
    await b.remote_content_allow(1, { sender: email.slice(email.indexOf("@")), allow: false });
    expect((await b.message_get(1, id)).remote_content_blocked).toBe(true);
  });

  test("a cancelled message_get request fails with cancelled", async () => {
    const b = demo();
    const id = makeCode(1, 0);
    await expect(b.request_cancel(41)).resolves.toBe(true);
    await expect(b.message_get(1, id, 41)).rejects.toEqual({ kind: "cancelled", message: "cancelled" });
    await expect(b.message_get(1, id, 42)).resolves.toMatchObject({ summary: { id } });
  });

  test("account changes are refused in the preview", async () => {
    const b = demo();
    await expect(b.account_add({})).rejects.toEqual({
      kind: "policy",
      message: "The browser preview has two fixed accounts; adding accounts needs the desktop app.",
    });
    await expect(b.account_remove(1)).rejects.toEqual({ kind: "policy", message: "Not available in the browser preview." });
    await expect(b.call("no_such_thing")).rejects.toEqual({ kind: "invalid", message: "no method no_such_thing" });
    await expect(b.call("toString")).rejects.toEqual({ kind: "invalid", message: "no method toString" });
  });
});

describe("demo search", () => {
  test("local batches of at most 50, then one server batch of three 300 ms later", async () => {
    const b = demo();
    const got: { at: number; batch: SearchBatch }[] = [];
    b.listen("search://batch", (p) => got.push({ at: performance.now(), batch: p as SearchBatch }));
    await expect(b.search({ ...query, request_id: 5, text: "build", server: true })).resolves.toBe(5);
    await vi.waitFor(() => expect(got.some((g) => g.batch.source === "server")).toBe(true), { timeout: 30_000 });
    // Time for a wrong second server batch.
    await sleep(100);
    const local = got.filter((g) => g.batch.source === "local");
    const server = got.filter((g) => g.batch.source === "server");
    expect(local.length).toBeGreaterThan(0);
    for (const { batch } of local) {
      expect(batch.items.length).toBeLessThanOrEqual(50);
      expect(batch.done).toBe(false);
      for (const m of batch.items) expect(`${m.subject} ${m.from.name} ${m.from.email} ${m.preview}`.toLowerCase()).toContain("build");
    }
    expect(local.at(-1)!.batch.total).toBe(200);
    expect(server).toHaveLength(1);
    expect(server[0].batch).toMatchObject({ total: null, account_id: 1, done: true, request_id: 5 });
    expect(server[0].batch.items.map((m) => m.folder_id)).toEqual([7, 7, 7]);
    for (const m of server[0].batch.items) expect(`${m.subject} ${m.from.name} ${m.from.email} ${m.preview}`.toLowerCase()).toContain("build");
    expect(server[0].at - local.at(-1)!.at).toBeGreaterThanOrEqual(295);
    expect(got.at(-1)!.batch.source).toBe("server");
  });

  test("without the server flag the last local batch is done", async () => {
    const b = demo();
    const got: SearchBatch[] = [];
    b.listen("search://batch", (p) => got.push(p as SearchBatch));
    await b.search({ ...query, request_id: 6, text: "rack 14", account_id: 2, limit: 10 });
    await vi.waitFor(() => expect(got.at(-1)?.done).toBe(true), { timeout: 30_000 });
    expect(got.at(-1)!.done).toBe(true);
    expect(got.flatMap((g) => g.items).every((m) => m.account_id === 2)).toBe(true);
    expect(got.every((g) => g.source === "local")).toBe(true);
  });

  test("a quoted phrase matches only as a whole, words apart in any order", async () => {
    const b = demo();
    const run = async (id: number, text: string) => {
      const got: SearchBatch[] = [];
      const off = b.listen("search://batch", (p) => got.push(p as SearchBatch));
      await b.search({ ...query, request_id: id, text, account_id: 2, limit: 50 });
      await vi.waitFor(() => expect(got.at(-1)?.done).toBe(true), { timeout: 30_000 });
      off();
      return got.flatMap((g) => g.items).map((m) => `${m.subject} ${m.from.name ?? ""} ${m.from.email} ${m.preview}`.toLowerCase());
    };
    const words = await run(11, "14 rack");
    expect(words.length).toBeGreaterThan(0);
    const phrase = await run(12, '"rack 14"');
    expect(phrase.length).toBeGreaterThan(0);
    for (const hay of phrase) expect(hay).toContain("rack 14");
    for (const hay of await run(13, '"14 rack"')) expect(hay).toContain("14 rack");
  });

  test("words of a message's body are found, as in the core's index: an English and an Arabic one", async () => {
    const b = demo();
    for (const [id, word] of [[21, "preliminary"], [22, "المتابعة"]] as const) {
      const got: SearchBatch[] = [];
      const off = b.listen("search://batch", (p) => got.push(p as SearchBatch));
      await b.search({ ...query, request_id: id, text: word, account_id: 1, limit: 20 });
      await vi.waitFor(() => expect(got.at(-1)?.done).toBe(true), { timeout: 30_000 });
      off();
      const items = got.flatMap((g) => g.items);
      expect(items.length, word).toBeGreaterThan(0);
      for (const m of items) {
        const c = await b.message_get(m.account_id, m.id);
        expect(`${m.subject} ${m.preview} ${c.html ?? c.text}`, word).toContain(word);
      }
    }
  });

  test("a search that finds nothing locally gets no server hits either", async () => {
    const b = demo();
    const got: SearchBatch[] = [];
    b.listen("search://batch", (p) => got.push(p as SearchBatch));
    await b.search({ ...query, request_id: 10, text: "no-such-word-anywhere", server: true });
    await vi.waitFor(() => expect(got.some((g) => g.source === "server")).toBe(true), { timeout: 60_000 });
    expect(got.flatMap((g) => g.items)).toEqual([]);
  }, 70_000);

  test("server hits pass the query's filters as local ones do", async () => {
    const b = demo();
    const got: SearchBatch[] = [];
    b.listen("search://batch", (p) => got.push(p as SearchBatch));
    await b.search({ ...query, request_id: 14, text: "build is:flagged", account_id: 1, server: true, limit: 20 });
    await vi.waitFor(() => expect(got.some((g) => g.source === "server")).toBe(true), { timeout: 60_000 });
    const server = got.filter((g) => g.source === "server").flatMap((g) => g.items);
    expect(server.length).toBeGreaterThan(0);
    for (const m of server) {
      expect(m.flagged).toBe(true);
      expect(m.subject.toLowerCase()).toContain("build");
    }
  }, 70_000);

  test("a search cancelled during the walk emits no final batch", async () => {
    const b = demo();
    const got: SearchBatch[] = [];
    b.listen("search://batch", (p) => got.push(p as SearchBatch));
    await b.search({ ...query, request_id: 9, text: "no-such-word-anywhere", server: true });
    await sleep(20);
    await b.request_cancel(9);
    await sleep(600);
    expect(got.some((g) => g.done)).toBe(false);
    expect(got.some((g) => g.source === "server")).toBe(false);
  });
});

describe("demo transfers", () => {
  test("sixty messages: queued, 25, 50, 60, verifying, done", async () => {
    const b = demo();
    const states: unknown[] = [];
    b.listen("transfer://status", (p) => states.push(p));
    const rows = (await page(b, 1, 1, { field: "date", dir: "desc" }, 0, 60)).items;
    const ids = rows.map((m) => m.id);
    // The bytes of the messages copied so far, after each batch of 25.
    const bytes = (n: number) => rows.slice(0, n).reduce((sum, m) => sum + m.size, 0);
    expect(bytes(1)).toBeGreaterThan(0);
    const r = await b.transfer({
      items: ids.map((id) => ({ account_id: 1, folder_id: 1, id })),
      target_account_id: 0,
      target_folder_id: 19,
      mode: "move",
    });
    expect(r).toEqual({ transfer_id: 1 });
    await vi.waitFor(() => expect((states.at(-1) as { state: string }).state).toBe("done"), { timeout: 30_000 });
    const seen = states as { state: string; done: number; bytes_done?: number }[];
    expect(seen.map((s) => [s.state, s.done, s.bytes_done ?? 0])).toEqual([
      ["queued", 0, 0],
      ["running", 25, bytes(25)],
      ["running", 50, bytes(50)],
      ["running", 60, bytes(60)],
      ["verifying", 60, bytes(60)],
      ["done", 60, bytes(60)],
    ]);
    expect(states[0]).toEqual({
      transfer_id: 1,
      total: 60,
      target_account_id: 0,
      target_folder_id: 19,
      mode: "move",
      state: "queued",
      done: 0,
    });
    expect((await b.folders_list(0))[0].total).toBe(1260);
    expect((await b.folders_list(1)).find((f) => f.id === 1)!.total).toBe(2440);
  });

  test("a copy creates new messages with the same summaries", async () => {
    const b = demo();
    const src = (await page(b, 1, 1, { field: "date", dir: "desc" }, 0, 2)).items;
    let done = false;
    let last: { bytes_done?: number } | undefined;
    b.listen("transfer://status", (p) => {
      last = p as { bytes_done?: number };
      done ||= (p as { state: string }).state === "done";
    });
    await b.transfer({
      items: src.map((m) => ({ account_id: 1, folder_id: 1, id: m.id })),
      target_account_id: 1,
      target_folder_id: 18,
      mode: "copy",
    });
    await vi.waitFor(() => expect(done).toBe(true), { timeout: 30_000 });
    expect(last?.bytes_done).toBe(src[0].size + src[1].size);
    const copies = (await page(b, 1, 18, { field: "date", dir: "desc" }, 0, 2)).items;
    expect(copies.map((m) => m.subject)).toEqual(src.map((m) => m.subject));
    expect(copies.map((m) => m.id)).not.toEqual(src.map((m) => m.id));
    expect((await page(b, 1, 1, { field: "date", dir: "desc" }, 0, 1)).total).toBe(2500);
  });

  test("into another account's server folder is refused; a cancelled transfer stops", async () => {
    const b = demo();
    const states: { state: string; done: number }[] = [];
    let transferId = 0;
    b.listen("transfer://status", (p) => {
      const st = p as { state: string; done: number };
      states.push(st);
      // Cancelled once the first batch is in, before the next one.
      if (st.state === "running" && st.done === 25) void b.mock_transfer_cancel(transferId);
    });
    const item = { account_id: 1, folder_id: 1, id: makeCode(1, 0) };
    await expect(
      b.transfer({ items: [item], target_account_id: 2, target_folder_id: 21, mode: "copy" }),
    ).rejects.toMatchObject({ kind: "policy" });
    const items = Array.from({ length: 60 }, (_, i) => ({ account_id: 1, folder_id: 7, id: makeCode(7, i) }));
    transferId = (await b.transfer({ items, target_account_id: 0, target_folder_id: 20, mode: "move" })).transfer_id;
    // A cancelled request of the same number is no cancelled transfer.
    await b.request_cancel(transferId);
    await vi.waitFor(() => expect(states.at(-1)).toMatchObject({ state: "cancelled", done: 25 }), { timeout: 20_000 });
  });
});

describe("demo activity", () => {
  test("new mail arrives at the front of the inbox", async () => {
    const b = demo() as MockBackend & { simulateNewMail(n?: number): void };
    const events: unknown[] = [];
    b.listen("mail://new", (p) => events.push(p));
    b.simulateNewMail(2);
    const first = (await page(b, 1, 1, { field: "date", dir: "desc" }, 0, 2)).items;
    expect(first.map((m) => m.subject)).toEqual(["New message 2 — push via Ping", "New message 1 — push via Ping"]);
    expect(events).toEqual([{ type: "mail_new", account_id: 1, folder_id: 1, ids: expect.any(Array) }]);
    expect((await b.folders_list(1)).find((f) => f.id === 1)!.total).toBe(2502);
  });

  test("a sync cycle goes syncing, then idle, and records the time", async () => {
    const b = demo();
    const states: unknown[] = [];
    b.listen("account://state", (p) => states.push(p));
    await b.sync_now(2);
    expect(states).toEqual([{ type: "account_state", account_id: 2, state: "syncing", message: null }]);
    await vi.waitFor(() => expect(states.at(-1)).toEqual({ type: "account_state", account_id: 2, state: "idle", message: null }), { timeout: 30_000 });
    const s = (await b.sync_status()).accounts.find((a) => a.account_id === 2)!;
    expect(s.last_sync).toBeGreaterThan(0);
  });

  test("settings are replaced and read back as copies", async () => {
    const b = demo();
    const s = await b.settings_get();
    expect(s).toMatchObject({ theme: "system", density: "compact", max_server_requests: 4 });
    await b.settings_set({ ...s, theme: "dark" });
    expect((await b.settings_get()).theme).toBe("dark");
    expect((await b.sync_status()).cache_budget).toBe(2147483648);
  });
});

describe("search operators against the demo data", () => {
  // Each operator, typed in the search box over the Inbox, finds exactly the Inbox messages a
  // scan of the folder finds with the same test (the newest SEARCH_LIMIT of them).
  const day = (y: number, m: number, d: number) => new Date(y, m - 1, d).getTime();
  const cases: [string, (m: MessageSummary) => boolean][] = [
    ["is:unread", (m) => !m.read],
    ["is:read", (m) => m.read],
    ["-is:unread", (m) => m.read],
    ["is:flagged", (m) => m.flagged],
    ["is:starred", (m) => m.flagged],
    ["has:attachment", (m) => m.has_attachments],
    ["is:unread has:attachment", (m) => !m.read && m.has_attachments],
    ["from:billing", (m) => `${m.from.email} ${m.from.name}`.toLowerCase().includes("billing")],
    ["from:billing is:unread", (m) => !m.read && m.from.email.startsWith("billing")],
    ["after:2026-10-20", (m) => m.date >= day(2026, 10, 20)],
    ["before:2026-09-20", (m) => m.date < day(2026, 9, 20)],
    ["date:2026-10-01", (m) => m.date >= day(2026, 10, 1) && m.date < day(2026, 10, 2)],
    ["invoice is:unread", (m) => !m.read && `${m.subject} ${m.from.name} ${m.from.email} ${m.preview}`.toLowerCase().includes("invoice")],
    ["is:flagged is:unread", (m) => m.flagged && !m.read],
  ];

  test.each(cases)("%s", async (input, wanted) => {
    const { buildSearchQuery, parseQuery, SEARCH_LIMIT } = await import("../../src/mail/search");
    const b = demo();
    const inbox = await page(b, 1, 1, { field: "date", dir: "desc" }, 0, 5000);
    const expected = inbox.items.filter(wanted).map((m) => m.id);
    expect(expected.length).toBeGreaterThan(0);
    const q = buildSearchQuery(parseQuery(input), 50, "folder", { kind: "folder", account_id: 1, folder_id: 1 });
    const got: SearchBatch[] = [];
    b.listen("search://batch", (p) => got.push(p as SearchBatch));
    await b.search(q);
    await vi.waitFor(() => expect(got.some((g) => g.done)).toBe(true), { timeout: 30_000 });
    const found = got.filter((g) => g.source === "local").flatMap((g) => g.items.map((m) => m.id));
    expect(found).toEqual(expected.slice(0, SEARCH_LIMIT));
    if (input === "is:unread") {
      const counted = (await b.folders_list(1)).find((f) => f.id === 1)!.unread;
      expect(found.length).toBe(counted);
    }
  });
});

describe("what compose wrote, in the demo's lists", () => {
  const written = (over: Partial<Draft> = {}): Draft => ({
    id: 1001,
    account_id: 1,
    to: [{ name: "Alex Morgan", email: "alex.morgan@northwind.example" }],
    cc: [],
    bcc: [{ name: null, email: "audit@northwind.example" }],
    subject: "Re: Quarterly capacity review",
    html: "<p>Looks right to me.</p><p>Demo</p>",
    text: null,
    attachments: [],
    mode: "reply",
    source_message_id: null,
    importance: "normal",
    read_receipt: false,
    ui: { open: true, selection_start: 0, selection_end: 0, focus: null, window: null },
    revision: 1,
    saved_at: Date.UTC(2026, 9, 28, 12, 30),
    ...over,
  });

  test("a saved draft is listed first in Drafts and counted, until it is dropped", async () => {
    const b = demo();
    const changes: unknown[] = [];
    b.listen("folder://changed", (p) => changes.push(p));
    const before = await page(b, 1, 2, { field: "subject", dir: "asc" });
    await b.mock_draft_saved(written());
    expect(changes).toContainEqual({ type: "folder_changed", account_id: 1, folder_id: 2 });
    const drafts = await page(b, 1, 2, { field: "subject", dir: "asc" });
    expect(drafts.total).toBe(before.total + 1);
    expect(drafts.items[0]).toMatchObject({
      id: -1001,
      folder_id: 2,
      subject: "Re: Quarterly capacity review",
      to_preview: "Alex Morgan, audit@northwind.example",
      preview: "Looks right to me. Demo",
    });
    expect(drafts.items.slice(1).map((m) => m.id)).toEqual(before.items.map((m) => m.id));
    expect((await page(b, 1, 2, { field: "subject", dir: "asc" }, 1, 50)).items.map((m) => m.id)).toEqual(before.items.map((m) => m.id));
    expect((await b.folders_list(1)).find((f) => f.id === 2)!.total).toBe(before.total + 1);
    const opened = await b.message_get(1, -1001);
    expect(opened).toMatchObject({ to: written().to, html: written().html });
    await b.mock_draft_removed(1, 1001);
    expect((await page(b, 1, 2, { field: "subject", dir: "asc" })).total).toBe(before.total);
  });

  test("a sent message is filed at the top of Sent Items with its recipients, and search finds it", async () => {
    const b = demo();
    await b.mock_draft_saved(written());
    await b.mock_sent(written({ subject: "Rack 14 sign-off" }));
    expect((await page(b, 1, 2, { field: "date", dir: "desc" })).items.some((m) => m.id === -1001)).toBe(false);
    const sent = await page(b, 1, 3, { field: "date", dir: "desc" });
    expect(sent.total).toBe(401);
    expect(sent.items[0]).toMatchObject({ subject: "Rack 14 sign-off", to_preview: "Alex Morgan, audit@northwind.example", read: true });
    expect(sent.items[0].from.email).toBe("demo.user@northwind.example");
    expect((await b.message_get(1, sent.items[0].id)).to).toEqual(written().to);
    const got: SearchBatch[] = [];
    b.listen("search://batch", (p) => got.push(p as SearchBatch));
    await b.search({ ...query, request_id: 30, text: "sign-off", account_id: 1, folder_id: 3 });
    await vi.waitFor(() => expect(got.some((g) => g.done)).toBe(true), { timeout: 30_000 });
    expect(got.flatMap((g) => g.items.map((m) => m.id))).toContain(sent.items[0].id);
  });

  test("a sent message and a saved draft open with the attachments their rows mark", async () => {
    const b = demo();
    const attachments = [
      { id: 1, name: "rack-14.pdf", mime: "application/pdf", size: 48213, inline: false, content_id: null },
      { id: 2, name: "logo.png", mime: "image/png", size: 512, inline: true, content_id: "logo@x" },
    ];
    await b.mock_draft_saved(written({ id: 1002, attachments }));
    await b.mock_sent(written({ subject: "Rack 14 sign-off", attachments }));
    const sent = (await page(b, 1, 3, { field: "date", dir: "desc" })).items[0];
    const draftRow = (await page(b, 1, 2, { field: "date", dir: "desc" })).items.find((m) => m.id === -1002)!;
    for (const m of [sent, draftRow]) {
      expect(m.has_attachments, m.subject).toBe(true);
      expect((await b.message_get(1, m.id)).attachments, m.subject).toEqual(attachments);
    }
  });

  test("generated Sent Items mail is from the owner to the party the list names", async () => {
    const b = demo();
    const sent = await page(b, 1, 3, { field: "date", dir: "desc" }, 0, 20);
    for (const m of sent.items) {
      expect(m.from.email).toBe("demo.user@northwind.example");
      expect(m.to_preview).not.toBe("Demo User");
      const opened = await b.message_get(1, m.id);
      expect(opened.to.map((a) => a.name)).toEqual([m.to_preview]);
    }
  });
});
