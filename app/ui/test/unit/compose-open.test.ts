// @vitest-environment happy-dom
// Opening a compose: the page address and back, the window it opens in, the restore of open
// drafts, the in-page tab host outside the shell, and the bridge the other views open through.
import { afterEach, describe, expect, test, vi } from "vitest";
import { setComposeBackend } from "../../src/backend/holder";
import { COMPOSE_UNAVAILABLE, openCompose as bridgeOpen, registerCompose, requestToOptions, setComposeFallback } from "../../src/compose/composeBridge";
import { composeUrl, expectComposeTabHost, NO_TAB_HOST, openCompose, parseComposeHash, restoreComposeWindows, setComposeTabHost } from "../../src/compose/open";
import type { ComposeOptions, Draft, DraftWindow } from "../../src/compose/types";
import { FakeCompose } from "./fakeCompose";
import { installBridge } from "./support";

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
  setComposeBackend(null);
  setComposeTabHost(null);
  registerCompose(null);
  setComposeFallback();
});

// A reply: its draft is made (the message read and quoted) before its window opens.
const REPLY: ComposeOptions = { mode: "reply", sourceMessageId: 101 };

const created = (calls: { cmd: string; body: unknown }[]) =>
  calls
    .filter((c) => c.cmd === "plugin:webview|create_webview_window")
    .map((c) => (c.body as { options: Record<string, unknown> }).options);

describe("the compose page address", () => {
  test("options survive the round trip, odd characters included", () => {
    const options: ComposeOptions = {
      accountId: 2,
      mode: "reply_all",
      sourceMessageId: 77,
      to: [{ name: 'Ann "A" #1 & co', email: "ann@x.example" }],
      subject: "50% off? #hash / ü 😀",
      body: "line\nnext",
      attachments: [{ path: "/tmp/a b#c.pdf", inline: false }, { message_id: 3, attachment_id: 4 }],
    };
    const url = composeUrl(options);
    expect(url.startsWith("compose.html#")).toBe(true);
    expect(url.slice("compose.html#".length)).not.toMatch(/[#\s"{}]/);
    expect(parseComposeHash(new URL(url, "morvane-app://localhost/").hash)).toEqual(options);
    // Without the leading "#" as well.
    expect(parseComposeHash(url.slice("compose.html#".length))).toEqual(options);
  });

  test.each([
    ["empty", ""],
    ["just the mark", "#"],
    ["not JSON", "#hello"],
    ["bad percent escape", "#%E0%A4%A"],
    ["a JSON array", "#" + encodeURIComponent("[1,2]")],
    ["JSON null", "#null"],
    ["a JSON string", "#" + encodeURIComponent('"x"')],
  ])("%s gives a new blank message", (_, hash) => {
    expect(parseComposeHash(hash)).toEqual({});
  });
});

describe("compose windows in the shell", () => {
  // Windows as the shell keeps them: a label that exists already is refused.
  function windowsBridge() {
    const open = new Set<string>();
    const bridge = installBridge({
      "plugin:window|get_all_windows": () => [...open],
      "plugin:webview|create_webview_window": (body) => {
        const { label } = (body as { options: { label: string } }).options;
        if (open.has(label)) throw new Error(`a window with label \`${label}\` already exists`);
        open.add(label);
        return null;
      },
      "plugin:window|unminimize": () => null,
      "plugin:window|show": () => null,
      "plugin:window|set_focus": () => null,
    });
    const focused = () => bridge.calls.filter((c) => c.cmd === "plugin:window|set_focus").map((c) => (c.body as { label: string }).label);
    return { bridge, focused };
  }

  test.each<[string, ComposeOptions, string[], string | null]>([
    ["files of this page are attached here and the window opens on the draft", { subject: "Ann", attachments: [{ path: "/run/x/Ann Lee.vcf", inline: false }] }, ["Ann Lee.vcf"], null],
    [
      "a file the core refuses: the window still opens on the draft, the failure is reported",
      { subject: "Ann", attachments: [{ path: "/etc/shadow", inline: false }, { path: "/run/x/b.ics", inline: false }] },
      ["b.ics"],
      "Couldn't attach shadow: /etc/shadow: not a path this window may use",
    ],
  ])("%s", async (_what, options, attached, failure) => {
    const bridge = installBridge({ "plugin:window|get_all_windows": () => [], "plugin:webview|create_webview_window": () => null });
    const core = new FakeCompose();
    core.refusePaths.add("/etc/shadow");
    setComposeBackend(core);
    const opening = openCompose(options);
    if (failure) await expect(opening).rejects.toThrow(failure);
    else await opening;
    expect(core.drafts.size).toBe(1);
    const [draft] = [...core.drafts.values()];
    expect(draft.subject).toBe("Ann");
    expect(draft.attachments.map((a) => a.name.split("/").pop())).toEqual(attached);
    expect(created(bridge.calls).map((w) => w.url)).toEqual([composeUrl({ draftId: draft.id!, accountId: draft.account_id })]);
  });

  test("a forward's draft, made before its window opens, has the quote and the message's attachments", async () => {
    const bridge = installBridge({ "plugin:window|get_all_windows": () => [], "plugin:webview|create_webview_window": () => null });
    const core = new FakeCompose();
    setComposeBackend(core);
    await openCompose({ mode: "forward", sourceMessageId: 101, attachments: [{ message_id: 101, attachment_id: 1 }] });
    expect(core.drafts.size).toBe(1);
    const [draft] = [...core.drafts.values()];
    expect(draft).toMatchObject({ mode: "forward", source_message_id: 101, subject: "Fw: Plan" });
    expect(draft.html).toContain('data-morvane-quote="forward"');
    // The quoted picture loads from the draft's own copy, not from the message.
    expect(draft.html).not.toContain("blob/1/101/100");
    const source = core.messages.get(101)!.attachments;
    expect(draft.attachments.map((a) => a.name).sort()).toEqual(source.map((a) => a.name).sort());
    expect(created(bridge.calls).map((w) => w.url)).toEqual([composeUrl({ draftId: draft.id!, accountId: draft.account_id })]);
  });

  test("without a geometry: 900 × 720 centred, at least 560 × 420, drops handled natively", async () => {
    const bridge = installBridge({ "plugin:window|get_all_windows": () => [], "plugin:webview|create_webview_window": () => null });
    await openCompose({ draftId: 5, accountId: 1 });
    const [w] = created(bridge.calls);
    expect(w).toMatchObject({
      url: composeUrl({ draftId: 5, accountId: 1 }),
      title: "New message",
      width: 900,
      height: 720,
      minWidth: 560,
      minHeight: 420,
      center: true,
      maximized: false,
      dragDropEnabled: true,
    });
    expect(w).not.toHaveProperty("x");
    expect(w).not.toHaveProperty("y");
    expect(w.label).toBe("compose-draft-1-5");
  });

  test("a draft opens in one window: opened again, at once or later, that window comes forward", async () => {
    const { bridge, focused } = windowsBridge();
    await Promise.all([openCompose({ draftId: 5, accountId: 1 }), openCompose({ draftId: 5, accountId: 1 })]);
    await openCompose({ draftId: 5, accountId: 1 });
    await openCompose({ draftId: 5, accountId: 2 });
    expect(created(bridge.calls).map((w) => w.label)).toEqual(["compose-draft-1-5", "compose-draft-2-5"]);
    expect(focused()).toEqual(["compose-draft-1-5"]);
  });

  test.each<[string, ComposeOptions]>([
    ["a new message", {}],
    ["a mailto link", { mode: "new", to: [{ name: "", email: "bob@example.com" }], subject: "Hi" }],
    ["a new message from another account", { accountId: 2 }],
    ["a reply", REPLY],
    ["a reply to all", { mode: "reply_all", sourceMessageId: 101 }],
    ["a forward", { mode: "forward", sourceMessageId: 101 }],
  ])("%s opens in its draft's window: opened from the Drafts folder, that window comes forward", async (_, options) => {
    const { bridge, focused } = windowsBridge();
    const core = new FakeCompose();
    setComposeBackend(core);
    await openCompose(options);
    expect(core.drafts.size).toBe(1);
    const [draft] = [...core.drafts.values()];
    const label = `compose-draft-${draft.account_id}-${draft.id}`;
    expect(created(bridge.calls)).toMatchObject([{ label, url: composeUrl({ draftId: draft.id!, accountId: draft.account_id }) }]);
    await openCompose({ accountId: draft.account_id, draftId: draft.id! });
    expect(created(bridge.calls)).toHaveLength(1);
    expect(focused()).toEqual([label]);
    expect(core.drafts.size).toBe(1);
  });

  test("two replies to one message, opened at once, are two drafts in two windows", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(1_765_000_000_000);
    const { bridge } = windowsBridge();
    const core = new FakeCompose();
    setComposeBackend(core);
    await Promise.all([openCompose(REPLY), openCompose(REPLY)]);
    const ids = [...core.drafts.values()].map((d) => d.id);
    expect(ids).toHaveLength(2);
    expect(created(bridge.calls).map((w) => w.label).sort()).toEqual(ids.map((id) => `compose-draft-1-${id}`).sort());
  });

  test.each<[string, DraftWindow, Record<string, unknown>, string[]]>([
    ["a stored place", { x: 40, y: 60.4, width: 700.6, height: 500, maximized: true }, { x: 40, y: 60, width: 701, height: 500, maximized: true }, ["center"]],
    ["no position (Wayland)", { x: null, y: null, width: 640, height: 480, maximized: false }, { width: 640, height: 480, center: true }, ["x", "y"]],
    ["half a position", { x: 10, y: null, width: 640, height: 480, maximized: false }, { center: true }, ["x", "y"]],
  ])("with %s", async (_, geometry, expected, absent) => {
    const bridge = installBridge({ "plugin:window|get_all_windows": () => [], "plugin:webview|create_webview_window": () => null });
    setComposeBackend(new FakeCompose());
    await openCompose(REPLY, geometry);
    const [w] = created(bridge.calls);
    expect(w).toMatchObject(expected);
    for (const k of absent) expect(w).not.toHaveProperty(k);
  });

  test("a window that cannot be made fails with the shell's text", async () => {
    installBridge({
      "plugin:window|get_all_windows": () => [],
      "plugin:webview|create_webview_window": () => {
        throw "a window may only show a page of the program";
      },
    });
    setComposeBackend(new FakeCompose());
    await expect(openCompose(REPLY)).rejects.toThrow("a window may only show a page of the program");
  });
});

function openDraft(id: number, saved_at: number, window: DraftWindow | null, account_id = 1, blank: Partial<Draft> = {}): Draft {
  return {
    id, account_id, to: [], cc: [], bcc: [], subject: `Draft ${id}`, html: "<p></p>", text: null, attachments: [], mode: "new",
    source_message_id: null, importance: "normal", read_receipt: false,
    ui: { open: true, selection_start: 0, selection_end: 0, focus: null, window }, revision: 1, saved_at,
    ...blank,
  };
}

describe("restoring open drafts", () => {
  test("oldest save first, each where it was; a draft without geometry is centred", async () => {
    const bridge = installBridge({ "plugin:window|get_all_windows": () => [], "plugin:webview|create_webview_window": () => null });
    const fake = new FakeCompose();
    const g30 = { x: 300, y: 30, width: 800, height: 600, maximized: false };
    const g10 = { x: 100, y: 10, width: 700, height: 500, maximized: true };
    for (const d of [openDraft(1, 30, g30), openDraft(2, 10, g10, 2), openDraft(3, 20, null)]) fake.drafts.set(`${d.account_id}/${d.id}`, d);
    setComposeBackend(fake);
    expect(await restoreComposeWindows()).toBe(3);
    const ws = created(bridge.calls);
    expect(ws.map((w) => parseComposeHash(new URL(w.url as string, "morvane-app://localhost/").hash))).toEqual([
      { draftId: 2, accountId: 2 },
      { draftId: 3, accountId: 1 },
      { draftId: 1, accountId: 1 },
    ]);
    expect(ws[0]).toMatchObject({ x: 100, y: 10, width: 700, height: 500, maximized: true });
    expect(ws[1]).toMatchObject({ width: 900, height: 720, center: true, maximized: false });
    expect(ws[2]).toMatchObject({ x: 300, y: 30, width: 800, height: 600, maximized: false });
  });

  test("a blank new message is dropped, anything written in is reopened", async () => {
    const bridge = installBridge({ "plugin:window|get_all_windows": () => [], "plugin:webview|create_webview_window": () => null });
    const fake = new FakeCompose();
    const sig = '<p></p><div data-morvane-signature=""><p>-- Ann</p></div>';
    const cases: [number, Partial<Draft>, boolean][] = [
      [1, { subject: "" }, false],
      [2, { subject: "  ", html: sig }, false],
      [3, { subject: "", html: null, text: " \n" }, false],
      [4, { subject: "", html: "<p>hi</p>" }, true],
      [5, { subject: "", html: null, text: "hi" }, true],
      [6, { subject: "", to: [{ name: "", email: "b@x.example" }] }, true],
      [7, { subject: "", mode: "reply", source_message_id: 9 }, true],
      [8, { subject: "", attachments: [{ id: 1, name: "a.txt", mime: "text/plain", size: 1, inline: false, content_id: null }] }, true],
    ];
    for (const [id, blank] of cases) fake.drafts.set(`1/${id}`, openDraft(id, id, null, 1, blank));
    setComposeBackend(fake);
    expect(await restoreComposeWindows()).toBe(5);
    const reopened = created(bridge.calls).map((w) => parseComposeHash(new URL(w.url as string, "morvane-app://localhost/").hash).draftId);
    expect(reopened).toEqual(cases.filter((c) => c[2]).map((c) => c[0]));
    expect(fake.log.filter((l) => l[0] === "draft_close")).toEqual([
      ["draft_close", 1, 1, false],
      ["draft_close", 1, 2, false],
      ["draft_close", 1, 3, false],
    ]);
  });

  test("a window that fails stops the restore there", async () => {
    let n = 0;
    const bridge = installBridge({
      "plugin:window|get_all_windows": () => [],
      "plugin:webview|create_webview_window": () => {
        if (++n === 2) throw "out of windows";
        return null;
      },
    });
    const fake = new FakeCompose();
    for (const d of [openDraft(1, 10, null), openDraft(2, 20, null), openDraft(3, 30, null)]) fake.drafts.set(`1/${d.id}`, d);
    setComposeBackend(fake);
    await expect(restoreComposeWindows()).rejects.toThrow("out of windows");
    expect(created(bridge.calls)).toHaveLength(2);
  });
});

describe("composes in a plain browser", () => {
  test("need a tab host, then open there", async () => {
    await expect(openCompose({ subject: "x" })).rejects.toThrow(NO_TAB_HOST);
    const opened: ComposeOptions[] = [];
    setComposeTabHost({ open: (o) => void opened.push(o) });
    await openCompose({ subject: "x" });
    expect(opened).toEqual([{ subject: "x" }]);
    setComposeTabHost(null);
  });

  test("asked for while the tab host is being made, open there once it is, or fail if it is not", async () => {
    const opened: ComposeOptions[] = [];
    expectComposeTabHost();
    const early = openCompose({ subject: "early" });
    setComposeTabHost({ open: (o) => void opened.push(o) });
    await early;
    expect(opened).toEqual([{ subject: "early" }]);
    setComposeTabHost(null);

    expectComposeTabHost();
    const lost = openCompose({ subject: "lost" });
    setComposeTabHost(null);
    await expect(lost).rejects.toThrow(NO_TAB_HOST);
    await expect(openCompose({ subject: "after" })).rejects.toThrow(NO_TAB_HOST);
  });
});

describe("the compose bridge", () => {
  test("the registered opener wins over the fallback; without either it fails", async () => {
    const seen: string[] = [];
    await expect(bridgeOpen({ subject: "a" })).rejects.toThrow(COMPOSE_UNAVAILABLE);
    setComposeFallback((r) => void seen.push(`fallback ${r.subject}`));
    await bridgeOpen({ subject: "b" });
    registerCompose((r) => void seen.push(`main ${r.subject}`));
    await bridgeOpen({ subject: "c" });
    registerCompose(null);
    setComposeFallback(null);
    await expect(bridgeOpen({ subject: "d" })).rejects.toThrow(COMPOSE_UNAVAILABLE);
    expect(seen).toEqual(["fallback b", "main c"]);
  });

  test("a request becomes the options of a new message", () => {
    expect(
      requestToOptions({
        account_id: 3,
        to: ["ann@x.example", '"Bo, B" <bo@x.example>', "not an address"],
        subject: "Meeting",
        body_text: "Hello",
        attachments: [
          { path: "/tmp/morvane-event-1-7.ics", name: "Team lunch.ics", mime: "text/calendar" },
          { path: "/tmp/morvane-contact-1-9.vcf" },
        ],
      }),
    ).toEqual({
      mode: "new",
      accountId: 3,
      to: [
        { name: null, email: "ann@x.example" },
        { name: "Bo, B", email: "bo@x.example" },
      ],
      subject: "Meeting",
      body: "Hello",
      // The file keeps the name asked for, not its temporary one.
      attachments: [
        { path: "/tmp/morvane-event-1-7.ics", inline: false, name: "Team lunch.ics" },
        { path: "/tmp/morvane-contact-1-9.vcf", inline: false },
      ],
    });
    expect(requestToOptions({ account_id: null })).toEqual({ mode: "new", to: [] });
  });
});

describe("drafts are reopened once per program start", () => {
  function sessionStore() {
    const m = new Map<string, string>();
    return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, String(v)) };
  }
  // Each load is the main page started afresh (new modules), mounted twice; the session storage
  // is the view's, kept across loads of one run.
  test.each([
    { where: "inside the shell, a reloaded main page reopens nothing", desktop: true, perLoad: [[2, 2], [0, 0]], opened: 2 },
    { where: "in a plain browser, each page reopens its tabs", desktop: false, perLoad: [[2, 2], [2, 2]], opened: 4 },
  ])("$where", async ({ desktop, perLoad, opened }) => {
    const session = sessionStore();
    const tabs: ComposeOptions[] = [];
    const fake = new FakeCompose();
    for (const d of [openDraft(1, 10, null), openDraft(2, 20, null)]) fake.drafts.set(`1/${d.id}`, d);
    const bridge = desktop ? installBridge({ "plugin:window|get_all_windows": () => [], "plugin:webview|create_webview_window": () => null }) : null;
    vi.stubGlobal("sessionStorage", session);
    const counts: number[][] = [];
    for (let load = 0; load < perLoad.length; load++) {
      vi.resetModules();
      const open = await import("../../src/compose/open");
      (await import("../../src/backend/holder")).setComposeBackend(fake);
      if (!desktop) open.setComposeTabHost({ open: (o) => tabs.push(o) });
      const first = open.restoreComposeWindowsOnce();
      const again = open.restoreComposeWindowsOnce();
      expect(again).toBe(first);
      counts.push([await first, await again]);
    }
    expect(counts).toEqual(perLoad);
    expect(desktop ? created(bridge!.calls).length : tabs.length).toBe(opened);
  });
});

describe("a saved draft's row", () => {
  test("opens in compose on its draft, not in a message window", async () => {
    // Fresh instances: a test above resets the module registry.
    const { openMessageWindow } = await import("../../src/reader/messageWindow");
    const open = await import("../../src/compose/open");
    const opened: ComposeOptions[] = [];
    open.setComposeTabHost({ open: (o) => opened.push(o) });
    const row = {
      id: -1001, account_id: 2, folder_id: 22, from: { name: null, email: "" }, to_preview: "Bob", subject: "Re: x", preview: "",
      date: 0, read: true, flagged: false, has_attachments: false, importance: "normal" as const, size: 0,
      conversation_id: null, last_verb: null, keywords: [], key: "draft:1001",
    };
    await openMessageWindow(row);
    expect(opened).toEqual([{ accountId: 2, draftId: 1001 }]);
    open.setComposeTabHost(null);
  });
});
