// The message window page (message.html), on the demo and against the fake shell bridge.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { serveDist } from "../harness/serve.mjs";
import { guardedPage, launchBrowser, untilInPage, TEST_NOW } from "../harness/browser.mjs";
import { installFakeBridge } from "../harness/fakeBridge.mjs";
import settings from "../fixtures/settings.json" with { type: "json" };
import content from "../fixtures/message_content.json" with { type: "json" };
import page1 from "../fixtures/page.json" with { type: "json" };

let server;
let browser;
before(async () => {
  [server, browser] = await Promise.all([serveDist(), launchBrowser()]);
});
after(async () => {
  await browser?.close();
  await server?.close();
});

// The display document's font sheets are not in the browser build; Playwright's init script is
// refused in the script-less body frame.
// The desktop's morvane: scheme (sender photos) does not exist in a plain Chromium.
const NOISE = /fonts\/[\w-]+\.css|Blocked script execution in 'about:srcdoc'|ERR_UNKNOWN_URL_SCHEME/;
const BAR = "[role=toolbar][aria-label='Message commands']";

async function open(path, setup, context = browser.context) {
  const g = await guardedPage(context);
  const assertClean = g.assertClean;
  g.assertClean = () => {
    for (let i = g.problems.length - 1; i >= 0; i--) if (NOISE.test(g.problems[i])) g.problems.splice(i, 1);
    assertClean();
  };
  await g.page.setViewportSize({ width: 1000, height: 760 });
  if (setup) await setup(g.page);
  await g.page.goto(server.url + path);
  return g;
}

const ACCOUNT = {
  id: 1,
  email: "a@example.org",
  display_name: "A",
  server_url: "https://eas.example.org/Microsoft-Server-ActiveSync",
  protocol_version: "14.1",
  signature_html: null,
  sort_order: 0,
  imap: null,
};
const FOLDERS = [
  { id: 1, account_id: 1, parent_id: null, name: "Inbox", kind: "inbox", unread: 2, total: 5 },
  { id: 4, account_id: 1, parent_id: null, name: "Deleted Items", kind: "trash", unread: 0, total: 1 },
  { id: 8, account_id: 1, parent_id: null, name: "Projects", kind: "user", unread: 0, total: 3 },
];
const MSG_ID = 77;

function message(extra = {}) {
  // The summary's own key is the core's, not "1:77".
  return { ...content, summary: { ...content.summary, id: MSG_ID, folder_id: 1, ...extra } };
}

function answers(extra = {}) {
  return {
    account_list: { ok: [ACCOUNT] },
    folders_list: { ok: FOLDERS },
    settings_get: { ok: settings },
    sync_status: { ok: { accounts: [], cache_bytes: 0, cache_budget: 0 } },
    message_get: { ok: message() },
    request_cancel: { ok: true },
    messages_set_flags: { ok: null },
    messages_delete: { ok: null },
    messages_move: { ok: null },
    transfer: { ok: 9 },
    "plugin:window|set_title": { ok: null },
    "plugin:window|close": { ok: null },
    "plugin:dialog|message": { ok: "Delete" },
    drafts_open: { ok: [] }, // the compose dock reopens the drafts left open
    ...extra,
  };
}

/** The message window of message 1:77 with the fake bridge; resolves once the message shows. */
async function openWindow(extra, { context, clock = false } = {}) {
  const g = await open(
    `/message.html#account=1&id=${MSG_ID}`,
    async (page) => {
      await installFakeBridge(page, { label: `message-1-${MSG_ID}`, answers: answers(extra) });
      if (clock) await page.clock.install({ time: TEST_NOW });
    },
    context,
  );
  await g.page.waitForSelector("[data-reader=message]");
  await g.page.waitForFunction(() => window.__bridgeListeners().includes("folder://changed"));
  return g;
}

const calls = (page, cmd) => page.evaluate((c) => window.__bridgeCalls.filter((x) => x.cmd === c), cmd);

describe("message window", () => {
  test("a bad or incomplete fragment fails the start-up with the page text", async () => {
    for (const hash of ["#account=1&id=12x", "#account=1", "#id=5", ""]) {
      const g = await open(`/message.html${hash}`);
      try {
        await g.page.waitForFunction(() => document.body.textContent.startsWith("Morvane failed"));
        assert.equal(await g.page.evaluate(() => document.body.textContent), "Morvane failed to open the message: no message to show", hash);
        g.assertClean();
      } finally {
        await g.page.close();
      }
    }
  });

  test("on the demo the window shows its message with its subject as the title", async () => {
    const g = await open("/message.html#account=1&id=134217728");
    try {
      await g.page.waitForSelector("[data-reader=message]");
      const subject = await g.page.textContent(".mv-reader-subject");
      await g.page.waitForFunction((s) => document.title === s, subject.trim());
      assert.equal(await g.page.locator(`${BAR} button[aria-label=Delete]`).isDisabled(), false);
      // The in-window reader has no "Open in new window" button.
      assert.equal(await g.page.locator("button[aria-label='Open in new window']").count(), 0);
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });

  test("a blank subject gives the title (no subject) through the window", async () => {
    const g = await openWindow({ message_get: { ok: message({ subject: "   " }) } });
    try {
      await g.page.waitForFunction(() => window.__bridgeCalls.some((c) => c.cmd === "plugin:window|set_title"));
      assert.deepEqual((await calls(g.page, "plugin:window|set_title")).map((c) => c.body), [{ value: "(no subject)" }]);
      assert.equal(await g.page.title(), "(no subject)");
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });

  test("three folder://changed for its folder within 250 ms reload once, without marking read again", async () => {
    // The events and the delays run on the page's fake clock, which belongs to the whole browser
    // context: this test has a browser of its own.
    const own = await launchBrowser();
    const g = await openWindow({ message_get: { ok: message({ read: false }) } }, { context: own.context, clock: true });
    const { page } = g;
    try {
      // The first open marks the unread message read after 600 ms (the pause runs the clock past it).
      // The page's clock (installed at the harness's TEST_NOW), not the real one.
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 60_000);
      await untilInPage(page, () => window.__bridgeCalls.some((c) => c.cmd === "messages_set_flags"), null, "the message marked read");
      const before = (await calls(page, "message_get")).length;
      const emit = (folder_id, account_id = 1) =>
        page.evaluate((e) => window.__bridgeEmit("folder://changed", { type: "folder_changed", ...e }), { account_id, folder_id });
      await emit(1);
      await page.clock.runFor(80);
      await emit(8); // another folder of the account
      await emit(1);
      await page.clock.runFor(80);
      await emit(1);
      await emit(1, 2); // another account
      await page.clock.runFor(249);
      assert.equal((await calls(page, "message_get")).length, before);
      // Events reach the views on the next frame, at most 100 ms later.
      await page.clock.runFor(101);
      await untilInPage(page, (n) => window.__bridgeCalls.filter((c) => c.cmd === "message_get").length > n, before, "the reload");
      await page.clock.runFor(1300);
      const after = await calls(page, "message_get");
      assert.equal(after.length, before + 1);
      assert.equal(after.at(-1).body.id, MSG_ID);
      assert.equal((await calls(page, "messages_set_flags")).length, 1);
      assert.equal((await calls(page, "plugin:window|close")).length, 0);
      g.assertClean();
    } finally {
      await own.close();
    }
  });

  test("Shift+Delete asks; confirmed it deletes for good and closes, cancelled it leaves all as it was", async () => {
    const g = await openWindow({ "plugin:dialog|message": { ok: "Cancel" } });
    const { page } = g;
    try {
      await page.keyboard.press("Shift+Delete");
      await page.waitForFunction(() => window.__bridgeCalls.some((c) => c.cmd === "plugin:dialog|message"));
      const [q] = await calls(page, "plugin:dialog|message");
      assert.equal(q.body.message, "Permanently delete this message? This can't be undone.");
      await page.waitForTimeout(150);
      assert.equal((await calls(page, "messages_delete")).length, 0);
      assert.equal((await calls(page, "plugin:window|close")).length, 0);
      assert.equal(await page.locator("[data-reader=message]").count(), 1);

      await page.evaluate(() => (window.__bridgeAnswers["plugin:dialog|message"] = { ok: "Delete" }));
      await page.keyboard.press("Shift+Delete");
      await page.waitForFunction(() => window.__bridgeCalls.some((c) => c.cmd === "plugin:window|close"));
      const cmds = (await page.evaluate(() => window.__bridgeCalls.map((c) => c.cmd))).filter((c) => c === "messages_delete" || c === "plugin:window|close");
      assert.deepEqual(cmds, ["messages_delete", "plugin:window|close"]);
      assert.deepEqual((await calls(page, "messages_delete"))[0].body, { req: { account_id: 1, ids: [MSG_ID], permanent: true } });
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("Escape pressed inside the body frame closes the window", async () => {
    const g = await openWindow();
    const { page } = g;
    try {
      const frame = page.frameLocator("iframe[title='Message body']");
      await frame.locator("body").click();
      await page.keyboard.press("Escape");
      await page.waitForFunction(() => window.__bridgeCalls.some((c) => c.cmd === "plugin:window|close"));
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("a copy through the move dialog keeps the window; a move closes it; Delete typed in the filter does nothing", async () => {
    const g = await openWindow();
    const { page } = g;
    try {
      const dlg = page.locator("[role=dialog][aria-label='Move or copy to folder']");
      await page.locator(`${BAR} button[aria-label="Move to"]`).click();
      await dlg.waitFor();
      await page.keyboard.type("proj");
      await page.keyboard.press("Delete");
      await page.keyboard.press("Escape"); // closes the dialog only
      await dlg.waitFor({ state: "detached" });
      assert.equal((await calls(page, "messages_delete")).length, 0);
      assert.equal((await calls(page, "plugin:window|close")).length, 0);

      await page.locator(`${BAR} button[aria-label="Move to"]`).click();
      await dlg.locator("[role=option][title=Projects]").click();
      await dlg.locator("button", { hasText: /^Copy$/ }).click();
      await page.waitForFunction(() => window.__bridgeCalls.some((c) => c.cmd === "transfer"));
      const [tr] = await calls(page, "transfer");
      assert.equal(tr.body.req.mode, "copy");
      assert.equal(tr.body.req.target.folder_id, 8);
      await page.waitForTimeout(200);
      assert.equal((await calls(page, "plugin:window|close")).length, 0);
      assert.equal(await page.locator("[data-reader=message]").count(), 1);

      await page.locator(`${BAR} button[aria-label="Move to"]`).click();
      await dlg.locator("[role=option][title=Projects]").click();
      await dlg.locator("button", { hasText: /^Move$/ }).click();
      await page.waitForFunction(() => window.__bridgeCalls.some((c) => c.cmd === "plugin:window|close"));
      assert.deepEqual((await calls(page, "messages_move"))[0].body, { req: { account_id: 1, ids: [MSG_ID], target_folder_id: 8 } });
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("flag and read keys change the summary at once and the bar follows", async () => {
    const g = await openWindow();
    const { page } = g;
    try {
      assert.equal(await page.locator(`${BAR} button[aria-label="Mark unread"]`).count(), 1);
      await page.keyboard.press("Insert");
      await page.locator(`${BAR} button[aria-label=Unflag]`).waitFor();
      await page.keyboard.press("Control+u");
      await page.locator(`${BAR} button[aria-label="Mark read"]`).waitFor();
      const flags = (await calls(page, "messages_set_flags")).map((c) => c.body.req);
      assert.deepEqual(flags, [
        { account_id: 1, ids: [MSG_ID], read: null, flagged: true },
        { account_id: 1, ids: [MSG_ID], read: false, flagged: null },
      ]);
      g.assertClean();
    } finally {
      await page.close();
    }
  });
});

describe("opening message windows from the main window", () => {
  test("opening the same message twice makes one window; later it is brought forward", async () => {
    const main = {
      ...answers(),
      folders_list: { ok: FOLDERS },
      messages_page: { ok: page1 },
      "plugin:window|get_all_windows": { ok: ["main"] },
      "plugin:webview|create_webview_window": { ok: null, hold: true },
      "plugin:window|unminimize": { ok: null },
      "plugin:window|show": { ok: null },
      "plugin:window|set_focus": { ok: null },
    };
    const g = await open("/", (page) => installFakeBridge(page, { label: "main", answers: main }));
    const { page } = g;
    try {
      const row = page.locator("[role=listbox][aria-label=Messages] [role=option][aria-posinset='1']");
      await row.locator(".mv-msg-from").waitFor();
      await row.dblclick();
      await row.dblclick();
      await page.waitForFunction(() => window.__bridgeCalls.some((c) => c.cmd === "plugin:webview|create_webview_window"));
      await page.waitForTimeout(150);
      const creates = await calls(page, "plugin:webview|create_webview_window");
      assert.equal(creates.length, 1);
      const id = page1.items[0].id;
      assert.equal(creates[0].body.options.label, `message-1-${id}`);
      assert.equal(creates[0].body.options.url, `message.html#account=1&id=${id}`);
      await page.evaluate(() => window.__bridgeRelease("plugin:webview|create_webview_window"));

      await page.evaluate((label) => (window.__bridgeAnswers["plugin:window|get_all_windows"] = { ok: ["main", label] }), `message-1-${id}`);
      await row.dblclick();
      await page.waitForFunction(() => window.__bridgeCalls.some((c) => c.cmd === "plugin:window|set_focus"));
      const tail = (await page.evaluate(() => window.__bridgeCalls.map((c) => c.cmd))).filter((c) => c.startsWith("plugin:window|") || c.startsWith("plugin:webview|"));
      assert.deepEqual(tail.slice(-3), ["plugin:window|unminimize", "plugin:window|show", "plugin:window|set_focus"]);
      assert.equal((await calls(page, "plugin:webview|create_webview_window")).length, 1);
      g.assertClean();
    } finally {
      await page.close();
    }
  });
});
