// axe-core over every view and dialog of the main window on the demo: no critical or serious
// violation. Also what a screen reader hears of a message row.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { createRequire } from "node:module";
import { serveDist } from "../harness/serve.mjs";
import { guardedPage, launchBrowser } from "../harness/browser.mjs";

const AXE = await readFile(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const LIST = "[role=listbox][aria-label=Messages]";

let server;
let browser;
before(async () => {
  [server, browser] = await Promise.all([serveDist(), launchBrowser({ locale: "en-US", timezoneId: "Europe/Berlin" })]);
});
after(async () => {
  await browser?.close();
  await server?.close();
});

async function open() {
  const g = await guardedPage(browser.context);
  await g.page.setViewportSize({ width: 1440, height: 900 });
  await g.page.goto(server.url + "/");
  await g.page.waitForSelector(`${LIST} [role=option] .mv-msg-from`);
  return g;
}

/**
 * Runs axe over the whole page (the mail frames are the sender's documents and are left out) and
 * answers the critical and serious violations, one readable line per rule and node.
 */
async function violations(page) {
  await page.evaluate(() => document.fonts.ready);
  if (!(await page.evaluate(() => "axe" in window))) await page.evaluate(AXE);
  const found = await page.evaluate(async () => {
    const r = await window.axe.run(document, { iframes: false, resultTypes: ["violations"] });
    return r.violations
      .filter((v) => v.impact === "critical" || v.impact === "serious")
      .map((v) => ({
        rule: `${v.impact} ${v.id}: ${v.help} (${v.nodes.length})`,
        nodes: v.nodes.slice(0, 8).map((n) => `${n.target.join(" ")}\n        ${n.failureSummary.split("\n").slice(1).join(" ").trim()}`),
      }));
  });
  return found.map((v) => `${v.rule}\n    ${v.nodes.join("\n    ")}`);
}

/** Collects the violations of each named state; the test fails at the end listing them all. */
function audit(page) {
  const seen = [];
  return {
    async check(where) {
      for (const v of await violations(page)) seen.push(`[${where}] ${v}`);
    },
    assertClean() {
      assert.equal(seen.length, 0, `axe found:\n${seen.join("\n")}`);
    },
  };
}

async function inBarOrMenu(page, name) {
  const bar = page.getByRole("toolbar", { name: "Mail commands" });
  if (await bar.getByRole("button", { name, exact: true }).count()) await bar.getByRole("button", { name, exact: true }).click();
  else {
    await bar.getByRole("button", { name: "More commands" }).click();
    await page.getByRole("menu").getByRole("menuitem", { name, exact: true }).click();
  }
}

describe("axe over the main window", () => {
  test("mail: a message open, compose, search results, move, rules, transfers", async () => {
    const g = await open();
    const { page } = g;
    try {
      const a = audit(page);
      await page.locator(`${LIST} [role=option]`).first().click();
      await page.waitForSelector("[data-reader=message]");
      await a.check("mail with a message open");

      await page.getByRole("button", { name: "Move to" }).click();
      const move = page.getByRole("dialog", { name: "Move or copy to folder" });
      await move.waitFor();
      await a.check("move dialog");
      // The folder list is reached by Tab and driven by the keyboard.
      await page.keyboard.press("Tab");
      const folders = move.getByRole("listbox", { name: "Folders" });
      assert.equal(await folders.evaluate((el) => el === document.activeElement), true);
      await page.keyboard.press("End");
      await page.keyboard.press("ArrowUp");
      const chosen = move.locator("[role=option][aria-selected=true]");
      assert.equal(await chosen.count(), 1);
      assert.equal(await folders.getAttribute("aria-activedescendant"), await chosen.getAttribute("id"));
      assert.equal(await chosen.getAttribute("id"), await move.getByRole("option").nth(-2).getAttribute("id"));
      // Moving the message starts a transfer, which the status bar then offers.
      await move.locator('[data-folder="0:19"]').click();
      await move.getByRole("button", { name: "Move", exact: true }).click();
      await move.waitFor({ state: "detached" });
      await page.locator(`${LIST} [role=option]`).first().click();

      await inBarOrMenu(page, "Rules…");
      const rules = page.getByRole("dialog", { name: "Rules" });
      await rules.waitFor();
      await a.check("rules");
      await page.keyboard.press("Escape");
      await rules.waitFor({ state: "detached" });

      await page.locator("footer[aria-label=Status] button", { hasText: /Moving|Transfer/ }).click();
      await page.getByRole("region", { name: "Transfers" }).locator("[data-transfer]").first().waitFor();
      await a.check("transfers");
      await page.keyboard.press("Escape");

      await page.getByRole("textbox", { name: "Search" }).fill("invoice");
      await page.waitForSelector("[data-search-summary]");
      await page.waitForSelector(`${LIST} [role=option] .mv-msg-from`);
      await a.check("search results");
      await page.keyboard.press("Escape");

      await page.getByRole("button", { name: "New mail", exact: true }).click();
      await page.getByRole("tablist", { name: "Messages being written" }).waitFor();
      await page.waitForSelector("[data-compose-tab] .mv-body-editor");
      await a.check("compose");
      a.assertClean();
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("calendar day, week and month, and the event editor", async () => {
    const g = await open();
    const { page } = g;
    try {
      const a = audit(page);
      await page.getByRole("navigation", { name: "Apps" }).getByRole("button", { name: "Calendar" }).click();
      const cal = page.getByRole("region", { name: "Calendar" });
      await cal.getByRole("button", { name: "Today" }).waitFor();
      for (const [view, grid] of [
        ["Day", ".cal-tgrid"],
        ["Work week", ".cal-tgrid"],
        ["Week", ".cal-tgrid"],
        ["Month", ".cal-month"],
        ["Agenda", ".cal-agenda-day"],
      ]) {
        await page.locator(".cal-toolbar").getByText(view, { exact: true }).click();
        await page.waitForSelector(grid);
        // The run looks at the events too: it starts once they are drawn.
        await page.waitForFunction(() => !document.querySelector('[aria-label="Loading"]') && document.querySelector("[data-event-id], .cal-agenda-day"));
        await a.check(`calendar ${view}`);
      }
      // A day whose hours hold no event (the demo leaves weekends empty): the scrolled hours are
      // still reachable from the keyboard.
      await page.locator(".cal-toolbar").getByText("Day", { exact: true }).click();
      // A day's count is read once its title shows and its events have stopped arriving.
      const settledCount = async () => {
        await page.waitForFunction(() => !document.querySelector('[aria-label="Loading"]'));
        let last = -1;
        for (;;) {
          const n = await page.locator(".cal-scroll [data-event-id]").count();
          if (n === last) return n;
          last = n;
          await page.waitForTimeout(250);
        }
      };
      for (let i = 0; i < 7 && (await settledCount()) > 0; i++) {
        const title = await page.locator(".cal-title").textContent();
        await page.getByRole("button", { name: "Next", exact: true }).click();
        await page.waitForFunction((t) => document.querySelector(".cal-title")?.textContent !== t, title);
      }
      assert.equal(await settledCount(), 0, "a day with no timed event within a week");
      await a.check("calendar Day, no timed event");
      await page.getByRole("button", { name: "New event", exact: true }).click();
      const editor = page.getByRole("dialog", { name: "New event" });
      await editor.waitFor();
      await a.check("event editor");
      a.assertClean();
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("people and the contact editor", async () => {
    const g = await open();
    const { page } = g;
    try {
      const a = audit(page);
      await page.getByRole("navigation", { name: "Apps" }).getByRole("button", { name: "People" }).click();
      await page.waitForSelector(".ct-row .ct-row-name");
      await page.locator(".ct-row[data-row]").first().click();
      await a.check("people");
      await page.getByRole("button", { name: "New contact" }).click();
      await page.getByRole("dialog", { name: "New contact" }).waitFor();
      await a.check("contact editor");
      a.assertClean();
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("settings, each tab, and the about box", async () => {
    const g = await open();
    const { page } = g;
    try {
      const a = audit(page);
      await page.getByRole("button", { name: "Settings", exact: true }).click();
      const dialog = page.getByRole("dialog", { name: "Settings" });
      await dialog.waitFor();
      const tabs = await dialog.getByRole("tab").allTextContents();
      assert.ok(tabs.length > 3, `tabs: ${tabs}`);
      for (const tab of tabs) {
        await dialog.getByRole("tab", { name: tab, exact: true }).click();
        await dialog.getByRole("tabpanel").waitFor();
        await a.check(`settings: ${tab}`);
      }
      // The reading pane below the list gives the one-line list with its column header.
      await dialog.getByRole("tab", { name: "General", exact: true }).click();
      await dialog.getByRole("radiogroup", { name: "Reading pane" }).getByText("Bottom").click();
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      await page.waitForSelector(".mv-msglist[data-layout=one-line] [role=option] .mv-msg-from");
      await page.locator(`${LIST} [role=option]`).first().click();
      await a.check("one-line list, reading pane below");
      await page.getByRole("button", { name: "About Morvane" }).click();
      const about = page.getByRole("dialog", { name: "About Morvane" });
      await about.getByText("SOGo 5 (mock)", { exact: false }).waitFor();
      await a.check("about box");
      a.assertClean();
      g.assertClean();
    } finally {
      await page.close();
    }
  });
});

describe("axe over the dark theme", () => {
  test("mail, calendar week and month, people and a contact's card", async () => {
    const g = await guardedPage(browser.context);
    const { page } = g;
    try {
      await page.emulateMedia({ colorScheme: "dark" });
      await page.setViewportSize({ width: 1440, height: 900 });
      await page.goto(server.url + "/");
      await page.waitForSelector(`${LIST} [role=option] .mv-msg-from`);
      assert.equal(await page.evaluate(() => getComputedStyle(document.body).colorScheme), "dark");
      const a = audit(page);
      await page.locator(`${LIST} [role=option]`).first().click();
      await page.waitForSelector("[data-reader=message]");
      await a.check("dark: mail");
      const rail = page.getByRole("navigation", { name: "Apps" });
      await rail.getByRole("button", { name: "Calendar" }).click();
      for (const [view, grid] of [
        ["Week", ".cal-tgrid"],
        ["Month", ".cal-month"],
      ]) {
        await page.locator(".cal-toolbar").getByText(view, { exact: true }).click();
        await page.waitForSelector(grid);
        await page.waitForFunction(() => !document.querySelector('[aria-label="Loading"]') && document.querySelector("[data-event-id]"));
        await a.check(`dark: calendar ${view}`);
      }
      await rail.getByRole("button", { name: "People" }).click();
      await page.waitForSelector(".ct-row .ct-row-name");
      await a.check("dark: people");
      // A card with e-mail and phone links.
      await page.locator(".ct-row").filter({ has: page.locator(".ct-row-name") }).nth(1).click();
      await page.waitForSelector(".ct-detail a, .ct-detail .ct-link");
      await a.check("dark: a contact's card");
      a.assertClean();
      g.assertClean();
    } finally {
      await page.close();
    }
  });
});

describe("axe over the windows of their own", () => {
  for (const [name, path, ready] of [
    ["the compose window", `/compose.html#${encodeURIComponent(JSON.stringify({ subject: "Quarterly numbers" }))}`, ".mv-body-editor"],
    ["the message window", "/message.html#account=1&id=134217728", "[data-reader=message]"],
  ]) {
    test(name, async () => {
      const g = await guardedPage(browser.context);
      const { page } = g;
      try {
        await page.setViewportSize({ width: 1000, height: 760 });
        await page.goto(server.url + path);
        await page.waitForSelector(ready);
        const a = audit(page);
        await a.check(name);
        a.assertClean();
      } finally {
        await page.close();
      }
    });
  }
});

describe("message rows for a screen reader", () => {
  test("a row's name begins with unread, importance, flagged and has attachments, as its icons show", async () => {
    const g = await open();
    const { page } = g;
    try {
      // Flag two rows and mark one read, so that every state is on screen in both directions.
      await page.locator(`${LIST} [role=option][aria-posinset="2"]`).click();
      await page.keyboard.press("Insert");
      await page.locator(`${LIST} [role=option][aria-posinset="3"]`).click();
      await page.keyboard.press("Insert");
      await page.keyboard.press("Control+q");
      await page.waitForSelector(`${LIST} [role=option][aria-posinset="2"] .mv-msg-flag`);
      // Chromium's accessibility tree follows the page a moment later: read both until they agree.
      const cdp = await page.context().newCDPSession(page);
      let rows = [];
      let problems = [];
      const seen = new Set();
      for (let attempt = 0; attempt < 40; attempt++) {
        if (attempt) await new Promise((r) => setTimeout(r, 100));
        rows = await page.evaluate((sel) => {
          const source = window.__morvaneMail.selectionState.get().source;
          return [...document.querySelectorAll(`${sel} [role=option]`)]
            .map((el) => ({ id: el.id, row: source.get(Number(el.dataset.index)) }))
            .filter((r) => r.row)
            .map(({ id, row }) => ({ id, read: row.read, flagged: row.flagged, attachments: row.has_attachments, importance: row.importance }));
        }, LIST);
        // The names as Chromium gives them to assistive technology.
        const { nodes } = await cdp.send("Accessibility.getFullAXTree");
        const names = new Map();
        for (const n of nodes) {
          if (n.role?.value !== "option" || n.backendDOMNodeId == null) continue;
          const { node } = await cdp.send("DOM.describeNode", { backendNodeId: n.backendDOMNodeId });
          const id = node.attributes?.[node.attributes.indexOf("id") + 1];
          if (id) names.set(id, n.name?.value ?? "");
        }
        problems = [];
        seen.clear();
        for (const r of rows) {
          const want = [
            !r.read && "Unread",
            r.importance === "high" && "High importance",
            r.importance === "low" && "Low importance",
            r.flagged && "Flagged",
            r.attachments && "Has attachments",
          ].filter(Boolean);
          for (const w of want) seen.add(w);
          const name = names.get(r.id);
          const head = want.length ? `${want.join(", ")}, ` : "";
          if (!name) problems.push(`no name for ${r.id}`);
          else if (!name.startsWith(head)) problems.push(`${r.id} (${JSON.stringify(r)}) is named “${name}”`);
          // No state word is claimed that the row does not have.
          else if (/^(Unread|High importance|Low importance|Flagged|Has attachments),/.test(name.slice(head.length)))
            problems.push(`${r.id} (${JSON.stringify(r)}) claims more: ${name}`);
          if (!head) seen.add("plain");
        }
        if (!problems.length) break;
      }
      assert.deepEqual(problems, []);
      for (const w of ["Unread", "Flagged", "Has attachments", "plain"]) assert.ok(seen.has(w), `no ${w} row among ${rows.length}`);
      g.assertClean();
    } finally {
      await page.close();
    }
  });
});
