// The compose backend inside the shell: command names and argument keys, the chunked staging of
// files, blob addresses, the early-unsubscribe idiom and the one-time choice of the backend.
import { readFileSync } from "node:fs";
import { afterEach, describe, expect, test, vi } from "vitest";
import { composeBackend, setComposeBackend } from "../../src/backend/holder";
import { draftBlobUrl, parseBlobUrl } from "../../src/compose/blobUrls";
import { IpcComposeBackend, STAGE_IN_FLIGHT } from "../../src/compose/ipcBackend";
import type { ComposeBackend } from "../../src/compose/types";
import { flush, installBridge } from "./support";

afterEach(() => {
  vi.unstubAllGlobals();
  setComposeBackend(null);
});

const CORE_COMMANDS = new Set(readFileSync(new URL("../fixtures/commands.txt", import.meta.url), "utf8").split("\n").filter(Boolean));
const LINUX_UA = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)";
const WINDOWS_UA = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Edg/130.0";

describe("commands of the compose backend", () => {
  const draft = { id: 5, account_id: 1 };
  const table: [keyof ComposeBackend, unknown[], string, Record<string, unknown>][] = [
    ["account_list", [], "account_list", {}],
    ["message_get", [1, 42], "message_get", { account_id: 1, id: 42 }],
    ["draft_save", [draft], "draft_save", { draft }],
    ["draft_get", [1, 5], "draft_get", { account_id: 1, draft_id: 5 }],
    ["drafts_open", [], "drafts_open", {}],
    ["draft_attach", [1, 5, { path: "/s/a.pdf", inline: false }], "draft_attach", { account_id: 1, draft_id: 5, source: { path: "/s/a.pdf", inline: false } }],
    ["draft_detach", [1, 5, 7], "draft_detach", { account_id: 1, draft_id: 5, attachment_id: 7 }],
    ["draft_close", [1, 5, true], "draft_close", { account_id: 1, draft_id: 5, keep: true }],
    ["draft_delete", [1, 5], "draft_delete", { account_id: 1, draft_id: 5 }],
    ["compose_send", [draft], "compose_send", { draft }],
    ["outbox_list", [null], "outbox_list", { account_id: null }],
    ["recipients_suggest", [{ query: "a", account_id: 1, limit: 8 }], "recipients_suggest", { req: { query: "a", account_id: 1, limit: 8 } }],
    ["attachment_path", [1, -5, 7], "attachment_path", { account_id: 1, message_id: -5, attachment_id: 7 }],
  ];
  test.each(table)("%s", async (op, args, cmd, body) => {
    const bridge = installBridge({ [cmd]: () => "answer" });
    const b = new IpcComposeBackend(LINUX_UA);
    await (b[op] as (...a: unknown[]) => Promise<unknown>)(...args);
    expect(bridge.calls).toEqual([{ cmd, body, headers: undefined }]);
    expect(CORE_COMMANDS.has(cmd)).toBe(true);
  });

  test("a refusal comes back as the core sent it, unwrapped", async () => {
    installBridge({
      draft_save: () => {
        throw { kind: "io", message: "disk full" };
      },
      draft_get: () => {
        throw "invalid args `draftId` for command `draft_get`: missing field";
      },
    });
    const b = new IpcComposeBackend(LINUX_UA);
    await expect(b.draft_save(draft as never)).rejects.toEqual({ kind: "io", message: "disk full" });
    await expect(b.draft_get(1, 5)).rejects.toBe("invalid args `draftId` for command `draft_get`: missing field");
  });
});

describe("staging a file in chunks", () => {
  const MIB = 1_048_576;
  const stage = async (size: number, name = "a.bin", refuseAt?: number) => {
    const bridge = installBridge({
      compose_stage_bytes: (body) => {
        const offset = Number(bridge.calls[bridge.calls.length - 1].headers?.["x-offset"]);
        if (offset === refuseAt) throw { kind: "io", message: "no space" };
        return `/staging/${name}#${offset + (body as Uint8Array).byteLength}`;
      },
    });
    const progress: [number, number][] = [];
    const b = new IpcComposeBackend(LINUX_UA);
    const result = b.stage_bytes(name, new Blob([new Uint8Array(size)]), (d, t) => progress.push([d, t]));
    return { bridge, progress, result };
  };

  test.each([
    [0, [0], [[0, 0]]],
    [MIB, [0], [[MIB, MIB]]],
    [MIB + 1, [0, MIB], [[MIB, MIB + 1], [MIB + 1, MIB + 1]]],
    [3 * MIB + 5, [0, MIB, 2 * MIB, 3 * MIB], [[MIB, 3 * MIB + 5], [2 * MIB, 3 * MIB + 5], [3 * MIB, 3 * MIB + 5], [3 * MIB + 5, 3 * MIB + 5]]],
  ])("%i bytes", async (size, offsets, steps) => {
    const { bridge, progress, result } = await stage(size);
    expect(await result).toBe(`/staging/a.bin#${size}`);
    expect(bridge.calls.map((c) => c.headers?.["x-offset"])).toEqual(offsets.map(String));
    expect(bridge.calls.map((c) => (c.body as Uint8Array).byteLength)).toEqual(offsets.map((o) => Math.min(MIB, size - o)));
    expect(bridge.calls.every((c) => c.cmd === "compose_stage_bytes" && c.body instanceof Uint8Array)).toBe(true);
    expect(progress).toEqual(steps);
  });

  test("the chunks carry the file's bytes in order", async () => {
    const bytes = new Uint8Array(MIB + 3).map((_, i) => (i * 7) & 0xff);
    const bridge = installBridge({ compose_stage_bytes: () => "/staging/x" });
    await new IpcComposeBackend(LINUX_UA).stage_bytes("x", new Blob([bytes]));
    const sent = new Uint8Array(MIB + 3);
    let at = 0;
    for (const c of bridge.calls) {
      sent.set(c.body as Uint8Array, at);
      at += (c.body as Uint8Array).byteLength;
    }
    expect(Buffer.from(sent).equals(Buffer.from(bytes))).toBe(true);
  });

  test.each([
    ["my report.pdf", "my%20report.pdf"],
    ["Übersicht 50%.xlsx", "%C3%9Cbersicht%2050%25.xlsx"],
    ["a/b\\c.txt", "a%2Fb%5Cc.txt"],
  ])("the name %s travels as %s", async (name, sent) => {
    const { bridge, result } = await stage(10, name);
    await result;
    expect(bridge.calls[0].headers?.["x-name"]).toBe(sent);
  });

  test("each upload's chunks carry one id of its own, so two files of one name stay apart", async () => {
    const bridge = installBridge({ compose_stage_bytes: () => "/staging/x" });
    const b = new IpcComposeBackend(LINUX_UA);
    await Promise.all([b.stage_bytes("same.bin", new Blob([new Uint8Array(MIB + 1)])), b.stage_bytes("same.bin", new Blob([new Uint8Array(2 * MIB + 1)]))]);
    const byId = new Map<string, string[]>();
    for (const c of bridge.calls) {
      const id = c.headers?.["x-upload-id"] ?? "";
      expect(id).toMatch(/^[\x21-\x7e]{1,64}$/);
      byId.set(id, [...(byId.get(id) ?? []), c.headers?.["x-offset"] ?? ""]);
    }
    expect([...byId.values()].sort((x, y) => x.length - y.length)).toEqual([["0", String(MIB)], ["0", String(MIB), String(2 * MIB)]]);
  });

  test("a refused chunk stops the upload without its progress step", async () => {
    // The refusal is seen once the window of chunks in flight is full: nothing is sent after it.
    const { bridge, progress, result } = await stage(8 * MIB + 1, "a.bin", MIB);
    await expect(result).rejects.toEqual({ kind: "io", message: "no space" });
    expect(bridge.calls.map((c) => c.headers?.["x-offset"])).toEqual([0, 1, 2, 3, 4].map((k) => String(k * MIB)));
    expect(progress).toEqual([[MIB, 8 * MIB + 1]]);
  });

  test("the first chunk goes alone, then several are in flight, answered in file order", async () => {
    const size = 6 * MIB + 1;
    const chunks = 7;
    const waiting: (() => void)[] = [];
    const inFlightAtCall: number[] = [];
    const bridge = installBridge({
      compose_stage_bytes: () => {
        inFlightAtCall.push(waiting.length);
        const offset = bridge.calls[bridge.calls.length - 1].headers?.["x-offset"];
        return new Promise((resolve) => waiting.push(() => resolve(`/staging/x#${offset}`)));
      },
    });
    const progress: number[] = [];
    const result = new IpcComposeBackend(LINUX_UA).stage_bytes("x", new Blob([new Uint8Array(size)]), (d) => progress.push(d));
    for (let answered = 0; answered < chunks; answered++) {
      const sent = answered === 0 ? 1 : Math.min(answered + STAGE_IN_FLIGHT, chunks);
      await vi.waitFor(() => expect(bridge.calls.length).toBe(sent));
      waiting.shift()!();
    }
    expect(await result).toBe(`/staging/x#${6 * MIB}`);
    expect(inFlightAtCall).toEqual([0, 1, 2, 3, 4, 5, 6].map((i) => (i === 0 ? 0 : Math.min(i - 1, STAGE_IN_FLIGHT - 1))));
    expect(bridge.calls.map((c) => c.headers?.["x-offset"])).toEqual([0, 1, 2, 3, 4, 5, 6].map((k) => String(k * MIB)));
    expect(progress).toEqual([1, 2, 3, 4, 5, 6].map((k) => k * MIB).concat(size));
  });
});

describe("blob addresses", () => {
  test.each([
    ["morvane://localhost/blob/1/-42/7?v=2", { account_id: 1, message_id: -42, attachment_id: 7 }],
    ["http://morvane.localhost/blob/3/9/11#x", { account_id: 3, message_id: 9, attachment_id: 11 }],
    ["morvane://localhost/blob/1/2/3/extra", { account_id: 1, message_id: 2, attachment_id: 3 }],
    ["morvane://localhost/blob/1//3", { account_id: 1, message_id: 0, attachment_id: 3 }],
    ["morvane://localhost/blob/1/2", null],
    ["morvane://localhost/blob/a/2/3", null],
    ["morvane://localhost/blob/1/2.5/3", null],
    ["morvane://localhost/blob/1/0x10/3", null],
    ["morvane://localhost/contact/1", null],
    ["https://example.org/blob/1/2/3", null],
    ["data:image/png;base64,AAAA", null],
  ])("%s", (url, ref) => {
    expect(parseBlobUrl(url)).toEqual(ref);
  });

  test("a draft attachment's address carries the negated draft id and reads back", () => {
    const url = draftBlobUrl(1, 42, 7);
    expect(url).toBe("morvane://localhost/blob/1/-42/7");
    expect(parseBlobUrl(url)).toEqual({ account_id: 1, message_id: -42, attachment_id: 7 });
  });

  test.each([
    [WINDOWS_UA, "morvane://localhost/blob/1/-42/7", "http://morvane.localhost/blob/1/-42/7"],
    [WINDOWS_UA, "morvane://localhost/emoji/1f600", "morvane://localhost/emoji/1f600"],
    [WINDOWS_UA, "data:image/png;base64,AAAA", "data:image/png;base64,AAAA"],
    [LINUX_UA, "morvane://localhost/blob/1/-42/7", "morvane://localhost/blob/1/-42/7"],
    [LINUX_UA, "http://morvane.localhost/blob/1/2/3", "http://morvane.localhost/blob/1/2/3"],
  ])("resolve_blob_url under %s", (ua, url, resolved) => {
    expect(new IpcComposeBackend(ua).resolve_blob_url(url)).toBe(resolved);
  });
});

describe("window events", () => {
  test("the handler gets the payload of the mapped event", async () => {
    const bridge = installBridge();
    const seen: unknown[] = [];
    new IpcComposeBackend(LINUX_UA).listen("draft_conflict", (p) => seen.push(p));
    await flush();
    expect(bridge.listening()).toEqual(["draft://conflict"]);
    bridge.emit("draft://conflict", { account_id: 1, draft_id: 5, copy_id: 9 });
    expect(seen).toEqual([{ account_id: 1, draft_id: 5, copy_id: 9 }]);
  });

  test("unsubscribing before the subscription completes, and twice, leaves none behind", async () => {
    const bridge = installBridge();
    bridge.hold();
    const off = new IpcComposeBackend(LINUX_UA).listen("outbox_changed", () => {});
    off();
    off();
    bridge.release();
    await flush();
    await flush();
    expect(bridge.listening()).toEqual([]);
    expect(bridge.callbackCount()).toBe(0);
  });
});

describe("choosing the backend", () => {
  test("inside the shell the IPC backend, and the same object on every later call", async () => {
    installBridge();
    const [a, b] = await Promise.all([composeBackend(), composeBackend()]);
    expect(a).toBeInstanceOf(IpcComposeBackend);
    expect(b).toBe(a);
    expect(await composeBackend()).toBe(a);
  });

  test("an installed backend comes first", async () => {
    installBridge();
    const mine = {} as ComposeBackend;
    setComposeBackend(mine);
    expect(await composeBackend()).toBe(mine);
  });
});
