// The main window on the demo and with the fake bridge, and the kit's controls on a fixture page.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { serveDist } from "../harness/serve.mjs";
import { eventually, guardedPage, launchBrowser } from "../harness/browser.mjs";
import { installFakeBridge } from "../harness/fakeBridge.mjs";
import settings from "../fixtures/settings.json" with { type: "json" };
import account from "../fixtures/account.json" with { type: "json" };
import pageFixture from "../fixtures/page.json" with { type: "json" };

const pageRow = pageFixture.items[0];

let server;
let kitServer;
let kitDist;
let browser;
before(async () => {
  kitDist = await mkdtemp(join(tmpdir(), "morvane-kit-"));
  await build({
    configFile: false,
    logLevel: "error",
    root: fileURLToPath(new URL("./kit", import.meta.url)),
    oxc: { jsx: { runtime: "automatic" } },
    build: { outDir: kitDist, emptyOutDir: true, assetsInlineLimit: 0, modulePreload: { polyfill: false } },
  });
  [server, kitServer, browser] = await Promise.all([serveDist(), serveDist({ dist: kitDist }), launchBrowser()]);
});
after(async () => {
  await browser?.close();
  await server?.close();
  await kitServer?.close();
  if (kitDist) await rm(kitDist, { recursive: true, force: true });
});

async function open(url, setup) {
  const g = await guardedPage(browser.context);
  if (setup) await setup(g.page);
  await g.page.goto(url);
  return g;
}

const TREE = "[role=tree]";

describe("main window on the demo", () => {
  test("frame, Favorites with two accounts, and the status bar", async () => {
    const g = await open(server.url + "/");
    try {
      await g.page.waitForSelector(`${TREE} [data-folder]`);
      for (const name of ["Send/Receive", "Settings", "About Morvane"]) {
        assert.equal(await g.page.getByRole("button", { name, exact: true }).count(), 1, name);
      }
      const rail = g.page.getByRole("navigation", { name: "Apps" });
      assert.deepEqual(await rail.getByRole("button").evaluateAll((b) => b.map((e) => e.getAttribute("aria-label"))), ["Mail", "Calendar", "People"]);
      assert.equal(await rail.getByRole("button", { name: "Mail" }).getAttribute("aria-current"), "page");
      const fav = g.page.getByRole("treeitem", { name: /Favorites/ });
      assert.equal(await fav.count(), 1);
      assert.deepEqual(await fav.getByRole("treeitem").allTextContents(), ["All Inboxes", "Flagged", "Unread"]);
      // The first account's inbox is the target, marked in the tree.
      assert.match(await g.page.textContent(".mv-row-selected"), /^Inbox/);
      assert.equal(await g.page.locator("footer").count(), 1);
      const counts = g.page.locator("footer [data-status=counts]");
      await counts.waitFor();
      // The calendar and People load when first shown; the message list's count is not theirs.
      await rail.getByRole("button", { name: "Calendar" }).click();
      await g.page.getByRole("region", { name: "Calendar" }).getByRole("button", { name: "Today" }).waitFor();
      assert.equal(await rail.getByRole("button", { name: "Calendar" }).getAttribute("aria-current"), "page");
      assert.equal(await counts.count(), 0);
      await rail.getByRole("button", { name: "People" }).click();
      await g.page.getByRole("searchbox", { name: "Search people" }).waitFor();
      assert.equal(await rail.getByRole("button", { name: "People" }).getAttribute("aria-current"), "page");
      assert.equal(await counts.count(), 0);
      await rail.getByRole("button", { name: "Mail" }).click();
      await counts.waitFor();
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });

  test("the keyboard walk opens Projects and collapses it, and the collapse survives a reload", async () => {
    const g = await open(server.url + "/");
    try {
      const page = g.page;
      await page.waitForSelector(`${TREE} [data-folder]`);
      await page.locator(".mv-row-selected").focus();
      // Inbox, Drafts, Sent Items, Deleted Items, Junk Email, Archive, Newsletters, Projects.
      for (let i = 0; i < 7; i++) await page.keyboard.press("ArrowDown");
      assert.equal(await page.evaluate(() => document.activeElement.querySelector(".mv-row-name")?.textContent), "Projects");
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => document.querySelector(".mv-row-selected .mv-row-name")?.textContent === "Projects");
      const projects = page.locator('[data-account="1"] [data-folder="8"]');
      assert.equal(await projects.getAttribute("aria-expanded"), "true");
      await page.keyboard.press("ArrowLeft");
      assert.equal(await projects.getAttribute("aria-expanded"), "false");
      assert.equal(await page.locator('[data-folder="9"]').count(), 0);
      await page.reload();
      await page.waitForSelector('[data-account="1"] [data-folder="8"]');
      assert.equal(await projects.getAttribute("aria-expanded"), "false");
      assert.equal(await page.locator('[data-folder="9"]').count(), 0);
      // ArrowRight expands it again.
      await projects.locator("[data-row]").first().focus();
      await page.keyboard.press("ArrowRight");
      assert.equal(await projects.getAttribute("aria-expanded"), "true");
      await page.waitForSelector('[data-folder="9"]');
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });

  test("the folder menu opens from the keyboard and closes on Escape", async () => {
    const g = await open(server.url + "/");
    try {
      await g.page.waitForSelector(`${TREE} [data-folder]`);
      await g.page.locator(".mv-row-selected").focus();
      await g.page.keyboard.press("Shift+F10");
      const menu = g.page.getByRole("menu");
      await menu.waitFor();
      assert.deepEqual(await menu.getByRole("menuitem").allTextContents(), ["Run rules now…", "Rules…", "Rules activity log…", "New local folder…"]);
      assert.equal(await g.page.evaluate(() => document.activeElement.textContent), "Run rules now…");
      const box = await menu.boundingBox();
      assert.ok(box.x >= 0 && box.y >= 0);
      await g.page.keyboard.press("Escape");
      await menu.waitFor({ state: "detached" });
      assert.equal(await menu.count(), 0);
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });
});

describe("undo keys outside fields", () => {
  // The page's undo history holds the search box's typing after a search was cleared.
  test("Ctrl+Z and Ctrl+Y on a list row leave the search box, its text and the focus alone", async () => {
    const g = await open(server.url + "/");
    try {
      const page = g.page;
      const search = page.getByRole("textbox", { name: "Search", exact: true });
      const row = page.locator("[role=listbox][aria-label=Messages] [role=option]").first();
      await row.waitFor();
      await search.click();
      await page.keyboard.type("budget");
      await page.keyboard.press("Escape");
      assert.equal(await search.inputValue(), "");
      for (const key of ["Control+z", "Control+Shift+z", "Control+y"]) {
        await row.click();
        await page.evaluate(() => (window.__focused = document.activeElement));
        await page.keyboard.press(key);
        await page.waitForTimeout(150);
        assert.equal(await search.inputValue(), "", key);
        assert.ok(await page.evaluate(() => document.activeElement === window.__focused && document.activeElement !== document.body), key);
      }
      // In the field the keys still undo.
      await search.click();
      await page.keyboard.type("xy");
      await page.keyboard.press("Control+z");
      assert.notEqual(await search.inputValue(), "xy");
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });
});

describe("the mail search outside mail", () => {
  test("Calendar and People show no mail search box; Ctrl+E, Ctrl+K and / there go back to mail with the box focused", async () => {
    const g = await open(server.url + "/");
    try {
      const page = g.page;
      // By its class: hidden, it has no role to be found by.
      const search = page.locator("input.mv-search-input");
      const rail = page.getByRole("navigation", { name: "Apps" });
      await page.locator("[role=listbox][aria-label=Messages] [role=option]").first().waitFor();
      const shown = () => search.evaluate((el) => el.checkVisibility({ visibilityProperty: true }));
      for (const [view, ready, key] of [
        ["Calendar", ".cal-toolbar", "Control+e"],
        ["People", ".ct-row", "Control+k"],
        ["Calendar", ".cal-toolbar", "/"],
      ]) {
        await rail.getByRole("button", { name: view }).click();
        await page.waitForSelector(ready);
        assert.equal(await shown(), false, `${view}: the mail search box is shown`);
        await page.locator(ready).first().click({ position: { x: 2, y: 2 } });
        await page.keyboard.press(key);
        await eventually(() => search.evaluate((el) => el === document.activeElement), true, `${view}: ${key} focuses the box`);
        assert.equal(await page.getByRole("main").getAttribute("aria-label"), "Mail");
        assert.equal(await shown(), true);
      }
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });
});

describe("main window with the shell's bridge", () => {
  const answers = (theme) => ({
    account_list: { ok: [account] },
    folders_list: { ok: [{ id: 1, account_id: account.id, parent_id: null, name: "Inbox", kind: "inbox", unread: 2, total: 5 }] },
    settings_get: { ok: { ...settings, theme } },
    settings_set: { ok: null },
    sync_status: { ok: { accounts: [], cache_bytes: 0, cache_budget: 0 } },
    drafts_open: { ok: [] }, // the compose dock reopens the drafts left open
  });

  test("the theme attribute follows the settings; system follows prefers-color-scheme", async () => {
    for (const [theme, scheme, attr, bg] of [
      ["dark", "light", "dark", "rgb(31, 31, 31)"],
      ["light", "dark", "light", "rgb(255, 255, 255)"],
      ["system", "dark", null, "rgb(31, 31, 31)"],
      ["system", "light", null, "rgb(255, 255, 255)"],
    ]) {
      const g = await open(server.url + "/", async (page) => {
        await installFakeBridge(page, { answers: answers(theme) });
        await page.emulateMedia({ colorScheme: scheme });
      });
      try {
        await g.page.waitForSelector(`${TREE} [data-folder]`);
        const got = () =>
          g.page.evaluate(() => ({
            theme: document.documentElement.getAttribute("data-theme"),
            density: document.documentElement.getAttribute("data-density"),
            bg: getComputedStyle(document.body).backgroundColor,
          }));
        await eventually(got, { theme: attr, density: "comfortable", bg }, `${theme} under ${scheme}`);
        // With a single account there is no Favorites section.
        assert.equal(await g.page.getByRole("treeitem", { name: /Favorites/ }).count(), 0);
        g.assertClean();
      } finally {
        await g.page.close();
      }
    }
  });

  // Records, from the page's start, what the bridge had been asked when the page's root first
  // drew something, and what the message list showed in the first frame that had it.
  const watchFirstRender = (page) =>
    page.addInitScript(() => {
      window.__firstRender = { callsBefore: null, listRows: null, listText: null };
      new MutationObserver((_, obs) => {
        const seen = window.__firstRender;
        const root = document.getElementById("root");
        if (seen.callsBefore === null && root?.firstElementChild) seen.callsBefore = window.__bridgeCalls.map((c) => c.cmd);
        const list = document.querySelector("[role=listbox][aria-label=Messages]");
        if (list && seen.listRows === null) {
          seen.listRows = [...list.querySelectorAll("[role=option] .mv-msg-subject")].map((e) => e.textContent);
          seen.listText = list.textContent;
          obs.disconnect();
        }
      }).observe(document, { childList: true, subtree: true });
    });

  // The desktop's morvane: scheme (the rows' sender photos) does not exist in a plain Chromium.
  const assertCleanBesidePhotos = (g) => {
    g.problems.splice(0, g.problems.length, ...g.problems.filter((p) => !/ERR_UNKNOWN_URL_SCHEME/.test(p)));
    g.assertClean();
  };

  test("the list's first page is asked for before the first render, whose list shows it", async () => {
    const row = (id, subject) => ({ ...pageRow, id, key: `1:${id}`, subject });
    for (const { what, page, rows, text } of [
      { what: "rows", page: { ok: { total: 2, items: [row(7, "Quarterly capacity review"), row(8, "Lunch on Friday")] } }, rows: ["Quarterly capacity review", "Lunch on Friday"] },
      { what: "an empty folder", page: { ok: { total: 0, items: [] } }, rows: [], text: "Nothing in this folder." },
    ]) {
      const g = await open(server.url + "/", async (p) => {
        await installFakeBridge(p, { answers: { ...answers("light"), messages_page: page } });
        await watchFirstRender(p);
      });
      try {
        await g.page.waitForFunction(() => window.__firstRender.listRows !== null);
        const seen = await g.page.evaluate(() => window.__firstRender);
        assert.ok(seen.callsBefore.includes("messages_page"), `${what}: asked before the first render: ${seen.callsBefore}`);
        assert.deepEqual(seen.listRows, rows, what);
        if (text) assert.match(seen.listText, new RegExp(text), what);
        const req = await g.page.evaluate(() => window.__bridgeCalls.filter((c) => c.cmd === "messages_page").map((c) => c.body.req));
        assert.deepEqual(req, [{ account_id: account.id, folder_id: 1, sort: { field: "date", dir: "desc" }, offset: 0, limit: 100 }], what);
        assertCleanBesidePhotos(g);
      } finally {
        await g.page.close();
      }
    }
  });

  test("a first page that does not answer holds the window back only a moment; its rows come when it does", async () => {
    const page = { ok: { total: 1, items: [{ ...pageRow, subject: "Late but here" }] }, hold: true };
    const g = await open(server.url + "/", (p) => installFakeBridge(p, { answers: { ...answers("light"), messages_page: page } }));
    try {
      await g.page.waitForSelector(`${TREE} [data-folder]`, { timeout: 30_000 });
      assert.equal(await g.page.locator("[role=listbox][aria-label=Messages] [role=option] .mv-msg-subject").count(), 0);
      assert.equal(await g.page.evaluate(() => window.__bridgeRelease("messages_page")), 1);
      await g.page.getByText("Late but here").waitFor();
      assertCleanBesidePhotos(g);
    } finally {
      await g.page.close();
    }
  });

  test("a pushed account://state offline shows in the status bar; pushing shows nothing", async () => {
    const g = await open(server.url + "/", (page) => installFakeBridge(page, { answers: answers("light") }));
    try {
      await g.page.waitForSelector(`${TREE} [data-folder]`);
      await g.page.waitForFunction(() => window.__bridgeListeners().includes("account://state"));
      const emit = (state, message = null, reason = null) =>
        g.page.evaluate(
          ([id, s, m, r]) => window.__bridgeEmit("account://state", { type: "account_state", account_id: id, state: s, message: m, reason: r }),
          [account.id, state, message, reason],
        );
      await emit("offline");
      const item = g.page.locator(`footer [data-account-state="${account.id}"]`);
      await item.waitFor();
      assert.equal((await item.textContent()).trim(), `${account.email}: offline`);
      assert.equal(await g.page.getByRole("img", { name: "Offline" }).count(), 1);
      await emit("pushing");
      await item.waitFor({ state: "detached" });
      // A refused certificate: the reason in the bar, the fingerprint and the advice in its tooltip.
      const cert =
        "the server's certificate is not trusted (SHA-256 AB:CD:EF; self-signed certificate in certificate chain): " +
        "add its CA with MORVANE_EXTRA_CA or to the system trust store";
      await emit("error", cert);
      await eventually(async () => (await item.textContent()).trim(), `${account.email}: the server's certificate is not trusted`, "the certificate's reason");
      assert.equal(await item.getAttribute("title"), cert);
      // With the core's reason the bar says what it is about in plain words; the detail stays in
      // the tooltip.
      const garbled = "WBXML: malformed WBXML: attributes are not used by EAS";
      await emit("error", garbled, "unreadable");
      await eventually(async () => (await item.textContent()).trim(), `${account.email}: the server's answer could not be read`, "a garbled answer");
      assert.equal(await item.getAttribute("title"), garbled);
      const refused = "network: could not connect: Connection refused";
      await emit("offline", refused, "unreachable");
      await eventually(async () => (await item.textContent()).trim(), `${account.email}: offline, the server is not answering`, "a server away");
      assert.equal(await item.getAttribute("title"), refused);
      // The core says syncing again only once the server answered.
      await emit("syncing");
      await eventually(async () => (await item.textContent()).trim(), `${account.email}: syncing`, "a retry the server answered");
      await emit("idle");
      await item.waitFor({ state: "detached" });
      await emit("syncing");
      await eventually(async () => (await item.textContent()).trim(), `${account.email}: syncing`, "a sync after a success");
      await emit("error", "login refused");
      await eventually(async () => (await item.textContent()).trim(), `${account.email}: login refused`, "the login's reason");
      // A click on the tree's error indicator opens the settings and leaves the section open.
      await g.page.getByRole("button", { name: "Error: login refused" }).click();
      assert.equal(await g.page.getByRole("treeitem", { name: new RegExp(account.email) }).first().getAttribute("aria-expanded"), "true");
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });

  test("the sync spinners turn only while the account syncs and the page is seen, and not under reduced motion", async () => {
    const g = await open(server.url + "/", (page) => installFakeBridge(page, { answers: answers("light") }));
    try {
      await g.page.waitForSelector(`${TREE} [data-folder]`);
      await g.page.waitForFunction(() => window.__bridgeListeners().includes("account://state"));
      const emit = (state) =>
        g.page.evaluate(([id, s]) => window.__bridgeEmit("account://state", { type: "account_state", account_id: id, state: s, message: null }), [account.id, state]);
      // The status bar's and the folder tree's spinners, and their running animations.
      const spinners = [`footer [data-account-state] .mv-spin`, `[role=tree] .mv-spin`];
      const spinning = () =>
        g.page.evaluate(
          (list) =>
            list.map((css) => {
              const el = document.querySelector(css);
              return el ? el.getAnimations().filter((a) => a.playState === "running").length : null;
            }),
          spinners,
        );
      const setHidden = (hidden) =>
        g.page.evaluate((h) => {
          Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (h ? "hidden" : "visible") });
          document.dispatchEvent(new Event("visibilitychange"));
        }, hidden);
      await emit("syncing");
      await eventually(spinning, [1, 1], "syncing, seen");
      // A sync can spin for minutes: the spinners jump a spoke at a time, eight frames a turn,
      // rather than asking the web process for a frame at every display refresh.
      const easing = await g.page.evaluate(
        (list) => list.map((css) => document.querySelector(css).getAnimations()[0].effect.getKeyframes()[0].easing),
        spinners,
      );
      assert.deepEqual(easing, ["steps(8)", "steps(8)"]);
      const cases = [
        ["hidden", () => setHidden(true), [0, 0]],
        ["seen again", () => setHidden(false), [1, 1]],
        ["reduced motion", () => g.page.emulateMedia({ reducedMotion: "reduce" }), [0, 0]],
        ["motion welcome again", () => g.page.emulateMedia({ reducedMotion: "no-preference" }), [1, 1]],
        ["the sync over", () => emit("idle"), [null, null]],
      ];
      for (const [what, act, want] of cases) {
        await act();
        await eventually(spinning, want, what);
      }
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });

  test("the keyboard walks every row of a 2,000-folder account while only a window of rows is rendered", async () => {
    // 40 top-level folders (the first is the inbox), each with 49 children.
    const parentOf = (i) => (i <= 40 ? null : ((i - 41) % 40) + 1);
    const name = (i) => (i === 1 ? "Inbox" : `Folder ${i}`);
    const folders = Array.from({ length: 2000 }, (_, k) => {
      const i = k + 1;
      return { id: i, account_id: account.id, parent_id: parentOf(i), name: name(i), kind: i === 1 ? "inbox" : "user", unread: 0, total: 1 };
    });
    // Shown order: each top-level folder, then its children by number.
    const expected = [];
    for (let p = 1; p <= 40; p++) {
      expected.push(name(p));
      for (let i = 41; i <= 2000; i++) if (parentOf(i) === p) expected.push(name(i));
    }
    const g = await open(server.url + "/", (page) => installFakeBridge(page, { answers: { ...answers("light"), folders_list: { ok: folders } } }));
    try {
      const page = g.page;
      await page.waitForSelector(".mv-row-selected");
      const rendered = () => page.locator(`${TREE} [role=treeitem][data-folder]`).count();
      assert.ok((await rendered()) < 100, "only a window of rows is rendered");
      const inbox = page.locator(`${TREE} [data-folder="1"]`);
      assert.deepEqual([await inbox.getAttribute("aria-setsize"), await inbox.getAttribute("aria-posinset")], ["40", "1"]);
      await page.locator(".mv-row-selected").focus();
      const focused = () => page.evaluate(() => document.activeElement?.querySelector(".mv-row-name")?.textContent ?? null);
      for (let k = 1; k < expected.length; k++) {
        await page.keyboard.press("ArrowDown");
        if (k % 250 === 0 || k === expected.length - 1) {
          assert.equal(await focused(), expected[k], `row ${k}`);
          assert.ok((await rendered()) < 150, `rows rendered at row ${k}`);
        }
      }
      // The last row is the end: a further ArrowDown stays, ArrowUp goes back.
      await page.keyboard.press("ArrowDown");
      assert.equal(await focused(), expected.at(-1));
      for (let k = 0; k < 3; k++) await page.keyboard.press("ArrowUp");
      assert.equal(await focused(), expected.at(-4));
      // Enter opens the focused folder, ArrowLeft on a top-level folder collapses its children.
      await page.keyboard.press("Enter");
      await page.waitForFunction((n) => document.querySelector(".mv-row-selected .mv-row-name")?.textContent === n, expected.at(-4));
      const last = page.locator(`${TREE} [data-folder="40"]`);
      await last.locator("[data-row]").first().focus();
      await page.keyboard.press("ArrowLeft");
      assert.equal(await last.getAttribute("aria-expanded"), "false");
      assert.equal(await page.locator(`${TREE} [data-folder="2000"]`).count(), 0);
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });

  test("no accounts: an empty list area, no counts, and a line pointing to Settings", async () => {
    const g = await open(server.url + "/", (page) =>
      installFakeBridge(page, { answers: { ...answers("light"), account_list: { ok: [] }, folders_list: { ok: [] } } }),
    );
    try {
      await g.page.waitForSelector(".mv-empty-line");
      assert.match(await g.page.textContent(".mv-empty-line"), /Settings/);
      assert.equal(await g.page.locator('[data-status="counts"]').count(), 0);
      assert.equal(await g.page.locator(".mv-row-selected").count(), 0);
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });

  test("a start failure replaces the page with its message", async () => {
    const g = await open(server.url + "/", (page) =>
      installFakeBridge(page, { answers: { ...answers("light"), settings_get: { err: { kind: "io", message: "disk gone" } } } }),
    );
    try {
      await g.page.waitForFunction(() => document.body.textContent.startsWith("Morvane failed to start"));
      assert.equal(await g.page.textContent("body"), "Morvane failed to start: disk gone");
    } finally {
      await g.page.close();
    }
  });
});

describe("kit controls", () => {
  test("two stacked dialogs close one per Escape, and the focus goes back", async () => {
    const g = await open(kitServer.url + "/");
    try {
      const page = g.page;
      await page.getByRole("button", { name: "Open outer" }).click();
      const outer = page.getByRole("dialog", { name: "Outer" });
      await outer.waitFor();
      // No input: the first button that is not Close takes the focus.
      assert.equal(await page.evaluate(() => document.activeElement.textContent), "Open inner");
      await page.keyboard.press("Enter");
      const inner = page.getByRole("dialog", { name: "Inner" });
      await inner.waitFor();
      assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Name");
      await page.keyboard.press("Escape");
      await inner.waitFor({ state: "detached" });
      assert.equal(await outer.count(), 1);
      assert.equal(await page.evaluate(() => document.activeElement.textContent), "Open inner");
      await page.keyboard.press("Escape");
      await outer.waitFor({ state: "detached" });
      assert.equal(await page.evaluate(() => document.activeElement.textContent), "Open outer");
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });

  test("a disabled menu item cannot be chosen", async () => {
    const g = await open(kitServer.url + "/");
    try {
      const page = g.page;
      await page.getByRole("button", { name: "Menu" }).click();
      await page.getByRole("menuitem", { name: "Disabled" }).click({ force: true });
      assert.equal(await page.textContent("#chosen"), "");
      assert.equal(await page.getByRole("menu").count(), 1);
      await page.getByRole("menuitem", { name: "Enabled" }).click();
      assert.equal(await page.textContent("#chosen"), "Enabled");
      assert.equal(await page.getByRole("menu").count(), 0);
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });
});

// What a select and the list it opens look like: each select's text against the ground it is
// drawn on (its own background, else what shows through it), and each option's text against the
// option's own background (a list left to the platform is drawn on the colour scheme's ground,
// whatever the select's text colour is).
function selectLooks() {
  // rgb()/rgba(), or the color(srgb r g b / a) form a mix of variables computes to (channels 0 to 1).
  const rgba = (c) => {
    const v = (c.match(/[\d.]+/g) ?? []).map(Number);
    const [r, g, b, a = 1] = v;
    return c.startsWith("color(srgb") ? [r * 255, g * 255, b * 255, a] : [r, g, b, a];
  };
  const lum = ([r, g, b]) => {
    const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const ratio = (a, b) => {
    const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
    return Math.round(((x + 0.05) / (y + 0.05)) * 100) / 100;
  };
  // The colour that shows at an element: its background over its ancestors' (white below all).
  const ground = (el) => {
    const layers = [];
    for (let e = el; e; e = e.parentElement) {
      const c = rgba(getComputedStyle(e).backgroundColor);
      if (c[3] > 0) layers.push(c);
      if (c[3] === 1) break;
    }
    let out = [255, 255, 255];
    for (const [r, g, b, a] of layers.reverse()) out = [r * a + out[0] * (1 - a), g * a + out[1] * (1 - a), b * a + out[2] * (1 - a)];
    return out;
  };
  return [...document.querySelectorAll("select")]
    .filter((s) => s.getClientRects().length > 0)
    .map((s) => {
      const name = s.getAttribute("aria-label") || s.className;
      const own = ratio(rgba(getComputedStyle(s).color), ground(s));
      const options = [...s.options].map((o) => {
        const cs = getComputedStyle(o);
        const bg = rgba(cs.backgroundColor);
        return { text: o.textContent, opaque: bg[3] === 1, ratio: ratio(rgba(cs.color), bg) };
      });
      return { name, own, options };
    });
}

describe("native selects", () => {
  test("the header's scope, the sort and compose's From, font and size selects and their lists are readable in both themes", async () => {
    const g = await open(server.url + "/");
    const { page } = g;
    try {
      await page.setViewportSize({ width: 1440, height: 900 });
      await page.waitForSelector(`${TREE} [data-folder]`);
      await page.getByRole("button", { name: "New mail", exact: true }).click();
      await page.locator(".mv-compose .mv-from").waitFor();
      for (const theme of ["light", "dark"]) {
        await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
        const looks = await page.evaluate(selectLooks);
        assert.deepEqual(looks.map((l) => l.name), ["Search scope", "Sort by", "mv-from", "Font", "Font size"]);
        for (const l of looks) {
          assert.ok(l.own >= 4.5, `${theme}: ${l.name} ${l.own}:1`);
          assert.ok(l.options.length > 0, `${theme}: ${l.name} has options`);
          for (const o of l.options) {
            assert.ok(o.opaque && o.ratio >= 4.5, `${theme}: ${l.name}, option ${o.text}: ${JSON.stringify(o)}`);
          }
        }
      }
      g.assertClean();
    } finally {
      await page.close();
    }
  });
});
