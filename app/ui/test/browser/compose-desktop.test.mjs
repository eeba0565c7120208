// The compose window against a stand-in for the desktop shell: closing waits for the draft's
// close and destroys the window only then, a refused close keeps the window, the window's place
// is recorded once after it stops moving (in logical pixels), and the title follows the subject.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { serveDist } from "../harness/serve.mjs";
import { eventually, guardedPage, launchBrowser, untilInPage, TEST_NOW } from "../harness/browser.mjs";
import { installFakeBridge } from "../harness/fakeBridge.mjs";
import account from "../fixtures/account.json" with { type: "json" };

let server;
before(async () => {
  server = await serveDist();
});
after(async () => {
  await server?.close();
});

const saved = { id: 7, revision: 1, saved_at: 1_765_000_000_000, conflict_copy_id: null };

function answers(extra = {}) {
  return {
    account_list: { ok: [account] },
    draft_save: { ok: saved },
    draft_close: { ok: null },
    "plugin:window|scale_factor": { ok: 2 },
    "plugin:window|outer_position": { ok: { x: 300, y: 201 } },
    "plugin:window|inner_size": { ok: { width: 1800, height: 1440 } },
    "plugin:window|is_maximized": { ok: false },
    "plugin:window|set_title": { ok: null },
    "plugin:window|destroy": { ok: null },
    ...extra,
  };
}

async function openWindow(context, extra) {
  const g = await guardedPage(context);
  await installFakeBridge(g.page, { label: "compose-abc-1", answers: answers(extra) });
  return g;
}

const called = (page, cmd) => page.evaluate((c) => window.__bridgeCalls.filter((x) => x.cmd === c), cmd);

const until = untilInPage;
const hasCall = (cmd) => window.__bridgeCalls.some((c) => c.cmd === cmd);

async function ready(page) {
  await page.goto(`${server.url}/compose.html#${encodeURIComponent(JSON.stringify({ subject: "Quarterly numbers" }))}`);
  await page.locator(".mv-body-editor").waitFor();
  await until(page, () => window.__bridgeListeners().includes("window://close-requested"), null, "the close listener");
  await until(page, () => window.__bridgeCalls.some((c) => c.cmd === "plugin:window|outer_position"), null, "the first geometry");
}

describe("the compose window in the shell", () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  test("a close request is held until the draft's close answers; then the window is destroyed", async () => {
    const g = await openWindow(browser.context, { draft_close: { ok: null, hold: true } });
    const { page } = g;
    try {
      await ready(page);
      assert.equal(await page.title(), "Quarterly numbers");
      assert.deepEqual((await called(page, "plugin:window|set_title")).map((c) => c.body), [{ value: "Quarterly numbers" }]);
      await page.evaluate(() => window.__bridgeEmit("window://close-requested", {}));
      await until(page, hasCall, "draft_close", "draft_close");
      await page.waitForTimeout(100);
      assert.equal((await called(page, "plugin:window|destroy")).length, 0);
      assert.deepEqual((await called(page, "draft_close")).map((c) => c.body), [{ account_id: 1, draft_id: 7, keep: true }]);
      assert.equal(await page.evaluate(() => window.__bridgeRelease("draft_close")), 1);
      await until(page, hasCall, "plugin:window|destroy", "the destroy");
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("a close the core refuses leaves the window open and says so", async () => {
    const g = await openWindow(browser.context, { draft_close: { err: { kind: "io", message: "database locked" } } });
    const { page } = g;
    try {
      await ready(page);
      await page.evaluate(() => window.__bridgeEmit("window://close-requested", {}));
      await page.getByRole("alert").filter({ hasText: "Couldn't close the draft: database locked" }).waitFor();
      await page.waitForTimeout(100);
      assert.equal((await called(page, "plugin:window|destroy")).length, 0);
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("a close whose save fails asks first, and keeps the window unless told to close", async () => {
    const g = await openWindow(browser.context);
    const { page } = g;
    try {
      await ready(page);
      // From here on the core refuses every save.
      await page.evaluate(() => {
        const orig = window.morvaneBridge.invoke;
        Object.defineProperty(window, "morvaneBridge", {
          value: Object.freeze({ ...window.morvaneBridge, invoke: (cmd, ...rest) => (cmd === "draft_save" ? Promise.reject({ kind: "io", message: "disk full" }) : orig(cmd, ...rest)) }),
        });
      });
      await page.locator(".mv-subject").fill("Changed subject");
      await page.evaluate(() => window.__bridgeEmit("window://close-requested", {}));
      const dialog = page.getByRole("alertdialog", { name: "Confirm" });
      await dialog.filter({ hasText: "Close without saving your latest changes?" }).waitFor();
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Keep editing");
      await page.keyboard.press("Enter");
      await dialog.waitFor({ state: "detached" });
      assert.equal((await called(page, "plugin:window|destroy")).length, 0);
      await page.evaluate(() => window.__bridgeEmit("window://close-requested", {}));
      await page.getByRole("button", { name: "Close without saving" }).click();
      await until(page, hasCall, "plugin:window|destroy", "the destroy");
      assert.equal((await called(page, "draft_close")).length, 0);
      g.assertClean();
    } finally {
      await page.close();
    }
  });
});

describe("files dropped from the desktop, the title and the From list", () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  test("on the body pictures go inline and other files are attached; on the header rows everything is attached", async () => {
    const g = await openWindow(browser.context, {
      draft_attach: { ok: { id: 0, name: "x", mime: "application/octet-stream", size: 10, inline: false, content_id: null } },
    });
    const { page } = g;
    try {
      await ready(page);
      const at = async (sel) => {
        const box = await page.locator(sel).boundingBox();
        // Physical pixels on a 2× screen.
        return { x: (box.x + 5) * 2, y: (box.y + 5) * 2 };
      };
      const drop = async (sel) =>
        page.evaluate(([position]) => window.__bridgeEmit("window://drag-drop", { type: "drop", paths: ["/home/u/a.PNG", "/home/u/b.pdf"], position }), [await at(sel)]);
      // Hover and leave events attach nothing.
      await page.evaluate(() => window.__bridgeEmit("window://drag-drop", { type: "enter", paths: ["/home/u/c.pdf"], position: { x: 1, y: 1 } }));
      await page.evaluate(() => window.__bridgeEmit("window://drag-drop", { type: "leave" }));
      await drop(".mv-body-editor");
      await until(page, () => window.__bridgeCalls.filter((c) => c.cmd === "draft_attach").length === 2, null, "two attachments");
      const sources = async () => (await called(page, "draft_attach")).map((c) => c.body.source).sort((a, b) => a.path.localeCompare(b.path));
      assert.deepEqual(await sources(), [
        { path: "/home/u/a.PNG", inline: true },
        { path: "/home/u/b.pdf", inline: false },
      ]);
      await page.evaluate(() => window.__bridgeCalls.splice(0));
      await drop(".mv-subject");
      await until(page, () => window.__bridgeCalls.filter((c) => c.cmd === "draft_attach").length === 2, null, "two more");
      assert.deepEqual(await sources(), [
        { path: "/home/u/a.PNG", inline: false },
        { path: "/home/u/b.pdf", inline: false },
      ]);
      // The picture went in at its draft address, which only the shell serves.
      await eventually(() => page.locator(".mv-body-editor img[alt]:not([alt=\"\"])").evaluateAll((imgs) => imgs.map((i) => i.getAttribute("src"))), [
        "morvane://localhost/blob/1/-7/0",
      ]);
      const unserved = (p) => p.includes("net::ERR_UNKNOWN_URL_SCHEME");
      g.problems.splice(0, g.problems.length, ...g.problems.filter((p) => !unserved(p)));
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("with one account the From list is disabled; an emptied subject titles the window \"Untitled message\"", async () => {
    const g = await openWindow(browser.context);
    const { page } = g;
    try {
      await ready(page);
      assert.equal(await page.locator(".mv-from").isDisabled(), true);
      await page.locator(".mv-subject").fill("   ");
      await page.waitForFunction(() => document.title === "Untitled message");
      const titles = async () => (await called(page, "plugin:window|set_title")).map((c) => c.body.value);
      await eventually(titles, ["Quarterly numbers", "Untitled message"]);
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("a shell that reports no window position gets the size saved and no position", async () => {
    const g = await openWindow(browser.context, { "plugin:window|outer_position": { err: "no position on this display server" } });
    const { page } = g;
    try {
      await ready(page);
      await until(page, () => window.__bridgeCalls.some((c) => c.cmd === "draft_save" && c.body.draft.ui.window), null, "the save");
      const [w] = (await called(page, "draft_save")).map((c) => c.body.draft.ui.window).filter(Boolean);
      assert.deepEqual(w, { x: null, y: null, width: 900, height: 720, maximized: false });
      g.assertClean();
    } finally {
      await page.close();
    }
  });
});

test("moving the window records its place once, 400 ms after the last move, in logical pixels", async () => {
  // The fake clock belongs to the whole browser context: this test has a browser of its own.
  const own = await launchBrowser();
  const g = await openWindow(own.context);
  const { page } = g;
  try {
    await page.clock.install({ time: TEST_NOW });
    await ready(page);
    // The place at the start is saved with the draft, (150, 101) on a 2× screen.
    await until(page, () => window.__bridgeCalls.some((c) => c.cmd === "draft_save" && c.body.draft.ui.window), null, "the first place saved");
    const first = (await called(page, "draft_save")).map((c) => c.body.draft.ui.window).filter(Boolean);
    assert.deepEqual(first, [{ x: 150, y: 101, width: 900, height: 720, maximized: false }]);
    // The page's clock (installed at the harness's TEST_NOW), not the real one.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 5000);
    const reads = async () => (await called(page, "plugin:window|outer_position")).length;
    await page.evaluate(() => window.__bridgeCalls.splice(0));
    for (let i = 0; i < 5; i++) {
      await page.evaluate((x) => window.__bridgeEmit("window://moved", { x, y: 201 }), 300 + 20 * i);
      await page.clock.runFor(100);
    }
    await page.clock.runFor(299);
    assert.equal(await reads(), 0);
    await page.evaluate(() => {
      // The window came to rest at (400, 201) physical, on a 2× screen.
      const orig = window.morvaneBridge.invoke;
      Object.defineProperty(window, "morvaneBridge", {
        value: Object.freeze({ ...window.morvaneBridge, invoke: (cmd, ...rest) => (cmd === "plugin:window|outer_position" ? (window.__bridgeCalls.push({ cmd }), Promise.resolve({ x: 400, y: 201 })) : orig(cmd, ...rest)) }),
      });
    });
    await page.clock.runFor(1);
    await until(page, hasCall, "plugin:window|outer_position", "the geometry");
    await page.clock.runFor(2000);
    assert.equal(await reads(), 1);
    const saves = (await called(page, "draft_save")).map((c) => c.body.draft.ui.window);
    assert.deepEqual(saves, [{ x: 200, y: 101, width: 900, height: 720, maximized: false }]);
    g.assertClean();
  } finally {
    await own.close();
  }
});
