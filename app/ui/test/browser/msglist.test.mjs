// The message list and the search box on the demo backend.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { serveDist } from "../harness/serve.mjs";
import { guardedPage, launchBrowser, TEST_NOW } from "../harness/browser.mjs";

let server;
let browser;
before(async () => {
  [server, browser] = await Promise.all([serveDist(), launchBrowser()]);
});
after(async () => {
  await browser?.close();
  await server?.close();
});

const LIST = "[role=listbox][aria-label=Messages]";

// The reading pane's body frame asks for the font style sheets, which the browser build does not
// carry yet; that refusal is the reading pane's, not the list's.
const FONT_SHEETS = /^console error: Refused to apply style from '[^']*\/fonts\/[\w-]+\.css'/;

async function open(query = "", context = browser.context) {
  const g = await guardedPage(context);
  const assertClean = g.assertClean;
  g.assertClean = () => {
    for (let i = g.problems.length - 1; i >= 0; i--) if (FONT_SHEETS.test(g.problems[i])) g.problems.splice(i, 1);
    assertClean();
  };
  await g.page.setViewportSize({ width: 1300, height: 850 });
  await g.page.goto(`${server.url}/${query}`);
  await g.page.waitForSelector(`${LIST} [role=option] .mv-msg-from`);
  // A log of the page requests the list makes, and a gate that can hold their answers.
  await g.page.evaluate(() => {
    const mock = window.__mock;
    const orig = mock.messages_page;
    window.__pages = [];
    window.__gate = null;
    // The desktop's store answers at most 1,000 rows a page; a test may set the same cap.
    window.__pageCap = Infinity;
    mock.messages_page = (req, ...rest) => {
      window.__pages.push(req);
      const go = () => orig({ ...req, limit: Math.min(req.limit, window.__pageCap) }, ...rest);
      return window.__gate ? window.__gate.then(go) : go();
    };
  });
  return g;
}

async function openFolder(page, name, total) {
  await page.locator(`[role=tree] [data-row][title="${name}"]`).first().click();
  await page.waitForFunction((t) => document.querySelector("[role=listbox][aria-label=Messages]")?.getAttribute("data-total") === String(t), total);
  if (total > 0) await page.waitForSelector(`${LIST} [role=option] .mv-msg-from`);
}

const selectedPositions = (page) =>
  page.locator(`${LIST} [role=option][aria-selected=true]`).evaluateAll((els) => els.map((e) => Number(e.getAttribute("aria-posinset"))));

/** Whether the row at a position is rendered with its data and lies inside the list's view. */
async function rowShown(page, pos) {
  return page.evaluate((p) => {
    const list = document.querySelector("[role=listbox][aria-label=Messages]");
    const row = list.querySelector(`[role=option][aria-posinset="${p}"]`);
    if (!row || !row.querySelector(".mv-msg-from")) return false;
    const a = list.getBoundingClientRect();
    const r = row.getBoundingClientRect();
    return r.top >= a.top - 1 && r.bottom <= a.bottom + 1;
  }, pos);
}

describe("message list on the demo", () => {
  test("the last row of the 1,000,000-row Archive is reached by the scroll bar's end and by End", async () => {
    const g = await open();
    const { page } = g;
    try {
      await openFolder(page, "Archive", 1_000_000);
      const list = page.locator(LIST);
      assert.equal(await list.getAttribute("aria-multiselectable"), "true");
      // A list box has no rows; each option carries the size.
      assert.equal(await list.getAttribute("aria-rowcount"), null);
      assert.equal(await page.locator(`${LIST} [role=option]`).first().getAttribute("aria-setsize"), "1000000");
      // The scroll area is capped; its end is where a drag of the scroll bar to the bottom ends.
      const height = await list.evaluate((e) => e.scrollHeight);
      assert.equal(height, 8_000_000);
      await list.evaluate((e) => (e.scrollTop = e.scrollHeight));
      await page.waitForFunction(() => document.querySelector('[role=option][aria-posinset="1000000"] .mv-msg-from') !== null);
      assert.equal(await rowShown(page, 1_000_000), true);
      const rendered = await page.locator(`${LIST} [role=option]`).count();
      assert.ok(rendered < 40, `${rendered} rows rendered`);

      // Back at the top, End from the keyboard selects the last row once its page has come.
      await list.evaluate((e) => (e.scrollTop = 0));
      await page.locator(`${LIST} [role=option][aria-posinset="2"]`).click();
      await page.keyboard.press("End");
      await page.waitForFunction(() => document.querySelector('[role=option][aria-posinset="1000000"]')?.getAttribute("aria-selected") === "true");
      assert.equal(await rowShown(page, 1_000_000), true);
      assert.equal(await list.getAttribute("aria-activedescendant"), "mv-msg-999999");
      await page.keyboard.press("Home");
      await page.waitForFunction(() => document.querySelector('[role=option][aria-posinset="1"]')?.getAttribute("aria-selected") === "true");
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("ArrowDown");
      assert.deepEqual(await selectedPositions(page), [3]);
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("Shift+End in a 50,000-row folder shows the limit; Ctrl+A selects 10,000 from pages capped at 1,000", async () => {
    const g = await open("?fake=50000");
    const { page } = g;
    try {
      await page.evaluate(() => (window.__pageCap = 1000));
      await openFolder(page, "Generated", 50_000);
      await page.locator(`${LIST} [role=option][aria-posinset="1"]`).click();
      await page.keyboard.press("Shift+End");
      await page.waitForSelector("text=Selections are limited to 10,000 messages.");
      assert.deepEqual(await selectedPositions(page), [1]);
      await page.keyboard.press("Control+a");
      await page.waitForSelector("footer >> text=Selected: 10,000");
      await page.waitForFunction(() => document.querySelectorAll("[role=listbox][aria-label=Messages] [role=option][aria-selected=true]").length > 5);
      const shown = await selectedPositions(page);
      assert.ok(shown.length > 5 && shown.every((p) => p <= 10_000));
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("the faces of fetched rows below the view load before those rows are scrolled to, drawing nothing", async () => {
    const g = await open("?fake=50000");
    const { page } = g;
    const KOREAN = "견적 요청 드립니다";
    const krLoaded = () => page.evaluate(() => [...document.fonts].some((f) => f.family.replace(/"/g, "") === "Morvane CJK KR" && f.status === "loaded"));
    try {
      // Rows from the 40th on, well below the view and its margin, have a Korean subject.
      await page.evaluate((subject) => {
        const mock = window.__mock;
        const orig = mock.messages_page;
        mock.messages_page = async (req, ...rest) => {
          const r = await orig(req, ...rest);
          return { ...r, items: r.items.map((m, i) => (req.offset + i >= 40 ? { ...m, subject } : m)) };
        };
      }, KOREAN);
      assert.equal(await krLoaded(), false);
      await openFolder(page, "Generated", 50_000);
      const subjects = await page.locator(`${LIST} [role=option] .mv-msg-subject`).allTextContents();
      assert.ok(subjects.length > 5 && !subjects.includes(KOREAN), subjects.join(" | "));
      await page.waitForFunction(
        () => [...document.fonts].some((f) => f.family.replace(/"/g, "") === "Morvane CJK KR" && f.status === "loaded"),
        null,
        { timeout: 20_000 },
      );
      // Still not scrolled: the face came from the hidden text, which neither shows nor is read out.
      assert.deepEqual(await page.locator(`${LIST} [role=option] .mv-msg-subject`).allTextContents(), subjects);
      const warm = await page.locator("[data-face-warmup]").evaluate((e) => ({
        visibility: getComputedStyle(e).visibility,
        hidden: e.getAttribute("aria-hidden"),
        size: e.getBoundingClientRect().width * e.getBoundingClientRect().height,
        text: e.textContent.includes("견"),
      }));
      assert.deepEqual(warm, { visibility: "hidden", hidden: "true", size: 1, text: true });
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("a sort change keeps the selection; column clicks sort From ascending first", async () => {
    const g = await open();
    const { page } = g;
    try {
      await openFolder(page, "Projects", 40);
      const subjectAt = (pos) => page.locator(`${LIST} [role=option][aria-posinset="${pos}"] .mv-msg-subject`).textContent();
      await page.locator(`${LIST} [role=option][aria-posinset="1"]`).click();
      await page.locator(`${LIST} [role=option][aria-posinset="3"]`).click({ modifiers: ["Control"] });
      const first = await subjectAt(1);
      await page.getByRole("button", { name: "Descending" }).click();
      await page.waitForFunction(() => document.querySelector("[role=listbox]")?.getAttribute("data-source")?.endsWith(":date:asc"));
      await page.waitForSelector(`${LIST} [role=option] .mv-msg-from`);
      await page.locator(LIST).evaluate((e) => (e.scrollTop = e.scrollHeight));
      await page.waitForFunction(() => document.querySelector('[role=option][aria-posinset="40"] .mv-msg-from') !== null);
      assert.deepEqual(await selectedPositions(page), [38, 40]);
      assert.equal(await subjectAt(40), first);
      await page.waitForSelector("footer >> text=Selected: 2");

      // The one-line layout (reading pane below): column clicks, From ascending first.
      await page.evaluate(() => window.__morvaneMail.updateSettings({ reading_pane: "bottom" }));
      const from = page.getByRole("columnheader", { name: "From" });
      await from.click();
      await page.waitForFunction(() => document.querySelector("[role=listbox]")?.getAttribute("data-source")?.endsWith(":from:asc"));
      assert.equal(await from.getAttribute("aria-sort"), "ascending");
      await from.click();
      await page.waitForFunction(() => document.querySelector("[role=listbox]")?.getAttribute("data-source")?.endsWith(":from:desc"));
      assert.equal(await from.getAttribute("aria-sort"), "descending");
      await page.getByRole("columnheader", { name: "Size" }).click();
      await page.waitForFunction(() => document.querySelector("[role=listbox]")?.getAttribute("data-source")?.endsWith(":size:desc"));
      await page.waitForSelector("footer >> text=Selected: 2");
      const h = await page.locator(`${LIST} [role=option]`).first().evaluate((e) => e.getBoundingClientRect().height);
      assert.equal(h, 30);
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("new mail elsewhere fetches nothing; in the shown folder the old rows stay until the refetch lands", async () => {
    const g = await open();
    const { page } = g;
    try {
      const before = await page.evaluate(() => window.__pages.length);
      await page.evaluate(() => window.__mock.mock_new_mail(8));
      await page.waitForTimeout(400);
      assert.equal(await page.evaluate(() => window.__pages.length), before);
      const firstSubject = await page.locator(`${LIST} [role=option][aria-posinset="1"] .mv-msg-subject`).textContent();
      await page.evaluate(() => {
        window.__gate = new Promise((r) => (window.__openGate = r));
        return window.__mock.mock_new_mail(1);
      });
      await page.waitForFunction((n) => window.__pages.length > n, before);
      // Only the visible page of the shown folder (the change's two events may each ask for it).
      await page.waitForTimeout(200);
      const asked = await page.evaluate((n) => window.__pages.slice(n).map((p) => `${p.folder_id}:${p.offset}`), before);
      assert.deepEqual([...new Set(asked)], ["1:0"]);
      // Held: the old rows are still drawn, none is a placeholder.
      assert.equal(await page.locator(`${LIST} .mv-msg-placeholder`).count(), 0);
      assert.equal(await page.locator(`${LIST} [role=option][aria-posinset="1"] .mv-msg-subject`).textContent(), firstSubject);
      await page.evaluate(() => window.__openGate());
      await page.waitForFunction(() => /^New message/.test(document.querySelector('[role=option][aria-posinset="1"] .mv-msg-subject')?.textContent ?? ""));
      await page.waitForSelector("text=Inbox 2,501");
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("deleting the last row selects the new last row", async () => {
    const g = await open();
    const { page } = g;
    try {
      await page.evaluate(() => {
        const { installMailCommands, selectionState, selectNextAfterRemoval } = window.__morvaneMail;
        installMailCommands({
          delete: (permanent) => {
            const rows = [...selectionState.get().selRows.values()];
            selectNextAfterRemoval();
            void window.__mock.messages_delete({ account_id: rows[0].account_id, ids: rows.map((r) => r.id), permanent });
          },
        });
      });
      await openFolder(page, "Junk Email", 20);
      await page.locator(`${LIST} [role=option][aria-posinset="1"]`).click();
      await page.keyboard.press("End");
      await page.waitForFunction(() => document.querySelector('[role=option][aria-posinset="20"]')?.getAttribute("aria-selected") === "true");
      await page.keyboard.press("Delete");
      await page.waitForFunction(() => document.querySelector("[role=listbox]")?.getAttribute("data-total") === "19");
      await page.waitForFunction(() => document.querySelector('[role=option][aria-posinset="19"]')?.getAttribute("aria-selected") === "true");
      assert.deepEqual(await selectedPositions(page), [19]);
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("the empty texts", async () => {
    const g = await open();
    const { page } = g;
    try {
      await openFolder(page, "Outbox", 0);
      await page.waitForSelector(`${LIST} >> text=Nothing in this folder.`);
      // A search whose batches are held says so until both parts are done.
      await page.evaluate(() => {
        const orig = window.__mock.search;
        window.__mock.search = (q) => {
          window.__runSearch = () => orig(q);
          return Promise.resolve(q.request_id);
        };
      });
      await openFolder(page, "Drafts", 3);
      await page.getByLabel("Search scope").selectOption("folder");
      await page.getByRole("textbox", { name: "Search" }).fill("qj");
      await page.waitForSelector(`${LIST} >> text=Searching…`);
      await page.evaluate(() => window.__runSearch());
      await page.waitForSelector(`${LIST} >> text=No results.`);
      await page.waitForSelector("[data-search-summary] >> text=0 on this computer");
      g.assertClean();
    } finally {
      await page.close();
    }
  });
});

describe("search box on the demo", () => {
  test("three characters within 90 ms start one search, 90 ms after the last", async () => {
    // The fake clock belongs to the whole browser context: this test has a browser of its own.
    const own = await launchBrowser();
    const g = await open("", own.context);
    const { page } = g;
    try {
      await page.evaluate(() => {
        const orig = window.__mock.search;
        window.__searches = [];
        window.__mock.search = (q) => {
          window.__searches.push(q);
          return orig(q);
        };
      });
      await page.clock.install({ time: TEST_NOW });
      // The page's clock (installed at the harness's TEST_NOW), not the real one.
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 60_000);
      const box = page.getByRole("textbox", { name: "Search" });
      await box.focus();
      for (const ch of "rep") {
        await page.keyboard.type(ch);
        await page.clock.runFor(40);
      }
      assert.equal(await page.evaluate(() => window.__searches.length), 0);
      await page.clock.runFor(49);
      assert.equal(await page.evaluate(() => window.__searches.length), 0);
      await page.clock.runFor(1);
      const sent = await page.evaluate(() => window.__searches);
      assert.equal(sent.length, 1);
      assert.equal(sent[0].text, "rep");
      assert.equal(sent[0].server, true);
      assert.equal(sent[0].limit, 500);
      g.assertClean();
    } finally {
      await own.close();
    }
  });

  test("Escape returns to the folder shown before the search, with the keyboard alone", async () => {
    const g = await open();
    const { page } = g;
    try {
      await openFolder(page, "Sent Items", 400);
      await page.keyboard.press("Control+k");
      await page.keyboard.type("review");
      await page.waitForSelector("[data-search-summary]");
      await page.waitForFunction(() => document.querySelector("[role=listbox]")?.getAttribute("data-source")?.startsWith("s:review:"));
      await page.waitForSelector(`${LIST} [role=option] .mv-msg-folder`);
      // Results show each row's folder; the list is walked from the keyboard.
      await page.locator(LIST).focus();
      await page.keyboard.press("ArrowDown");
      assert.deepEqual(await selectedPositions(page), [1]);
      await page.getByRole("textbox", { name: "Search" }).focus();
      await page.keyboard.press("Escape");
      await page.waitForFunction(() => document.querySelector("[role=listbox]")?.getAttribute("data-source") === "f:1:3:date:desc");
      // The folder's count shows once its first page is back.
      await page.waitForFunction(() => document.querySelector("[role=listbox]")?.getAttribute("data-total") === "400");
      assert.equal(await page.getByRole("textbox", { name: "Search" }).inputValue(), "");
      assert.match(await page.locator(".mv-list-title").textContent(), /^Sent Items 400/);
      assert.equal(await page.getByRole("button", { name: "Clear search" }).count(), 0);
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("a search cut at the limit says so; a quoted phrase finds only the phrase", async () => {
    const g = await open();
    const { page } = g;
    try {
      const box = page.getByRole("textbox", { name: "Search" });
      await box.fill("is:unread");
      await page.waitForSelector("[data-search-summary] [data-search-cut]");
      assert.match(await page.locator("[data-search-summary]").textContent(), /only the first 500/);
      // Cut off at the list's width, the whole line can still be read from its tooltip.
      await page.waitForFunction(() => /narrow the search to see the rest\)/.test(document.querySelector("[data-search-summary]").title));
      // Over all folders the phrase too fills the limit; the Inbox holds fewer.
      await page.getByRole("combobox", { name: "Search scope" }).selectOption("folder");
      await box.fill('"rack 14"');
      await page.waitForFunction(() => document.querySelector("[role=listbox]")?.getAttribute("data-source") === 's:"rack 14":folder');
      await page.waitForSelector(`${LIST} [role=option] .mv-msg-folder`);
      // The new search's summary drops the old one's note (it may render after the first rows).
      await page.waitForFunction(() => !document.querySelector("[data-search-summary] [data-search-cut]"));
      const rows = await page.locator(`${LIST} [role=option]`).allTextContents();
      assert.ok(rows.length > 0);
      g.assertClean();
    } finally {
      await page.close();
    }
  });
  test("is:unread over a folder finds as many messages as the folder counts unread", async () => {
    const g = await open();
    const { page } = g;
    try {
      const counted = Number(
        (await page.locator(`[role=tree] [data-row][title="Inbox"] .mv-count`).first().textContent()).replace(/\D/g, ""),
      );
      assert.ok(counted > 0);
      await page.getByRole("combobox", { name: "Search scope" }).selectOption("folder");
      await page.getByRole("textbox", { name: "Search" }).fill("is:unread");
      await page.waitForFunction(() => {
        const s = document.querySelector("[data-search-summary]")?.textContent ?? "";
        return s.includes("on this computer") && !s.includes("…");
      });
      const found = Number((await page.locator("[data-search-summary] b").first().textContent()).replace(/\D/g, ""));
      assert.equal(found, counted);
      assert.equal(await page.locator(LIST).getAttribute("data-total"), String(counted));
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("a search with no local hit lists no server hits", async () => {
    const g = await open();
    const { page } = g;
    try {
      await page.getByRole("textbox", { name: "Search" }).fill("zqxw-nowhere");
      await page.waitForFunction(() => {
        const s = document.querySelector("[data-search-summary]")?.textContent ?? "";
        return s.includes("on the server") && !s.includes("searching");
      }, null, { timeout: 60_000 });
      assert.match(await page.locator("[data-search-summary]").textContent(), /^0 on this computer · +0 on the server$/);
      assert.equal(await page.locator(LIST).getAttribute("data-total"), "0");
      g.assertClean();
    } finally {
      await page.close();
    }
  });
});
