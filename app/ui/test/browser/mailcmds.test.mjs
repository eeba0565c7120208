// The mail commands, the command bar and drag and drop in the main window, on the demo backend.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { serveDist } from "../harness/serve.mjs";
import { guardedPage, launchBrowser, until } from "../harness/browser.mjs";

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
const BAR = "[role=toolbar][aria-label='Mail commands']";
const FONT_SHEETS = /^console error: Refused to apply style from '[^']*\/fonts\/[\w-]+\.css'/;

/** The demo main window, with a log of the move, copy and delete requests it sends. */
async function open({ width = 1300, height = 850, noDrafts = false } = {}) {
  const g = await guardedPage(browser.context);
  // Without the compose tabs earlier tests left open, which take the reading pane's place.
  if (noDrafts) await g.page.addInitScript(() => {
    // Not in the mail frames, which have no storage of their own.
    if (window === window.top) indexedDB.deleteDatabase("morvane-compose-mock");
  });
  const assertClean = g.assertClean;
  g.assertClean = () => {
    for (let i = g.problems.length - 1; i >= 0; i--) if (FONT_SHEETS.test(g.problems[i])) g.problems.splice(i, 1);
    assertClean();
  };
  g.dialogs = [];
  g.answers = [];
  g.answerDialog = true;
  g.page.on("dialog", (d) => {
    g.dialogs.push(d.message());
    g.answers.push(g.answerDialog ? d.accept() : d.dismiss());
  });
  await g.page.setViewportSize({ width, height });
  await g.page.goto(`${server.url}/`);
  await g.page.waitForSelector(`${LIST} [role=option] .mv-msg-from`);
  await g.page.evaluate(() => {
    // Every toast shown, however soon it goes again.
    window.__toasts = [];
    new MutationObserver((records) => {
      for (const r of records)
        for (const n of r.addedNodes) if (n instanceof HTMLElement && n.classList.contains("mv-toast")) window.__toasts.push(n.textContent);
    }).observe(document.body, { childList: true, subtree: true });
    const mock = window.__mock;
    window.__sent = [];
    window.__hold = null;
    for (const name of ["messages_move", "messages_delete", "transfer", "account_update", "messages_set_flags", "messages_junk"]) {
      const orig = mock[name];
      mock[name] = (req, ...rest) => {
        window.__sent.push({ name, req });
        const go = () => orig(req, ...rest);
        return window.__hold ? window.__hold.then(go) : go();
      };
    }
  });
  return g;
}

/** Presses a key whose command asks first; waits for the answer, which fails when the browser dismissed the question itself. */
async function pressAnswering(g, key) {
  const asked = g.answers.length;
  await g.page.keyboard.press(key);
  await until(() => g.answers.length > asked, "the question");
  await Promise.all(g.answers);
}

const sent = (page, name) => page.evaluate((n) => window.__sent.filter((c) => !n || c.name === n), name);

const folderRow = (page, name, account = 1) => page.locator(`[data-account="${account}"] [data-row][title="${name}"]`).first();

async function openFolder(page, name, total, account = 1) {
  await folderRow(page, name, account).click();
  await waitTotal(page, total);
  if (total > 0) await page.waitForSelector(`${LIST} [role=option] .mv-msg-from`);
}

const waitTotal = (page, total) =>
  page.waitForFunction((t) => document.querySelector("[role=listbox][aria-label=Messages]")?.getAttribute("data-total") === String(t), total);

const row = (page, pos) => page.locator(`${LIST} [role=option][aria-posinset="${pos}"]`);

async function center(locator) {
  const b = await locator.boundingBox();
  return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
}

/** Presses on `from`, moves in steps onto `to`; `during` runs once the drag is under way. */
async function dragTo(page, from, to, { during, release = true } = {}) {
  const a = await center(from);
  const b = await center(to);
  await page.mouse.move(a.x, a.y);
  await page.mouse.down();
  await page.mouse.move(a.x + 8, a.y + 4, { steps: 2 });
  if (during) await during();
  await page.mouse.move(b.x, b.y, { steps: 6 });
  if (release) await page.mouse.up();
}

const toast = (page) => page.locator(".mv-toast").first();
/** Waits until a toast with the text has been shown (it may have gone again since). */
const toastShown = (page, text) => page.waitForFunction((t) => window.__toasts.some((s) => s.includes(t)), text);

describe("mail commands on the demo", () => {
  test("Delete in the inbox moves to the trash without a question; in the trash it asks and deletes for good", async () => {
    const g = await open();
    const { page } = g;
    try {
      await row(page, 1).click();
      await page.keyboard.press("Delete");
      await waitTotal(page, 2499);
      assert.deepEqual(g.dialogs, []);
      const [del] = await sent(page, "messages_delete");
      assert.equal(del.req.permanent, false);

      // Without the reading pane: a body frame that loads while the page's question is open makes
      // the browser dismiss the question at once.
      await page.evaluate(() => window.__morvaneMail.updateSettings({ reading_pane: "off" }));
      await openFolder(page, "Deleted Items", 51);
      await row(page, 1).click();
      await pressAnswering(g, "Delete");
      await waitTotal(page, 50);
      assert.equal(g.dialogs.length, 1);
      assert.match(g.dialogs[0], /Permanently delete this message\? This can't be undone\./);
      const dels = await sent(page, "messages_delete");
      assert.equal(dels[1].req.permanent, true);
      // Declined: nothing is sent.
      g.answerDialog = false;
      await row(page, 1).click();
      await pressAnswering(g, "Delete");
      await page.waitForTimeout(100);
      assert.equal((await sent(page, "messages_delete")).length, 2);
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("Reply and the other single-message buttons are disabled with two rows selected", async () => {
    // Wide enough for every command to sit in the bar rather than in its overflow menu.
    const g = await open({ width: 1700 });
    const { page } = g;
    try {
      await row(page, 1).click();
      assert.equal(await page.locator(`${BAR} button[aria-label=Reply]`).isDisabled(), false);
      await row(page, 2).click({ modifiers: ["Control"] });
      await page.waitForFunction((bar) => document.querySelector(`${bar} button[aria-label=Reply]`).disabled, BAR);
      for (const label of ["Reply", "Reply all", "Forward", "Print"])
        assert.equal(await page.locator(`${BAR} button[aria-label="${label}"]`).isDisabled(), true, label);
      for (const label of ["Delete", "Archive", "Move to", "New mail"])
        assert.equal(await page.locator(`${BAR} button[aria-label="${label}"]`).isDisabled(), false, label);
      // Ctrl+R with two rows does nothing (no compose, so no toast either).
      await page.locator(LIST).focus();
      await page.keyboard.press("Control+r");
      await page.waitForTimeout(100);
      assert.equal(await page.locator(".mv-toast").count(), 0);
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("dragging rows onto a folder moves them; with Ctrl held it copies; Ctrl let go before the drop moves", async () => {
    const g = await open();
    const { page } = g;
    try {
      await row(page, 1).click();
      await dragTo(page, row(page, 1), folderRow(page, "Newsletters"));
      await page.waitForFunction(() => window.__sent.some((c) => c.name === "messages_move"));
      const [mv] = await sent(page, "messages_move");
      assert.deepEqual(mv.req.target_folder_id, 15);
      await waitTotal(page, 2499);
      await toastShown(page, "Moved 1 message to Newsletters");

      // Copy: Ctrl pressed during the drag.
      await row(page, 1).click();
      await dragTo(page, row(page, 1), folderRow(page, "Projects"), {
        during: async () => {
          await page.keyboard.down("Control");
        },
        release: false,
      });
      assert.match(await page.locator(".mv-drag-ghost").textContent(), /^Copy /);
      assert.ok(await page.evaluate(() => document.documentElement.classList.contains("mv-drag-copy")));
      await page.mouse.up();
      await page.keyboard.up("Control");
      await page.waitForFunction(() => window.__sent.some((c) => c.name === "transfer"));
      const [tr] = await sent(page, "transfer");
      assert.equal(tr.req.mode, "copy");
      assert.equal(tr.req.target_folder_id, 8);

      // Ctrl let go again before the drop: a move.
      await row(page, 2).click();
      const movesBefore = (await sent(page, "messages_move")).length;
      await dragTo(page, row(page, 2), folderRow(page, "Projects"), {
        during: async () => {
          await page.keyboard.down("Control");
        },
        release: false,
      });
      await page.keyboard.up("Control");
      assert.match(await page.locator(".mv-drag-ghost").textContent(), /^Move /);
      await page.mouse.up();
      await page.waitForFunction((n) => window.__sent.filter((c) => c.name === "messages_move").length > n, movesBefore);
      assert.equal((await sent(page, "transfer")).length, 1);
      assert.equal(await page.locator(".mv-drag-ghost").count(), 0);
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("a 5 px press-move-release is a click, and Escape cancels a drag without a request", async () => {
    const g = await open();
    const { page } = g;
    try {
      await row(page, 1).click();
      await row(page, 3).click({ modifiers: ["Shift"] });
      await page.waitForFunction(() => document.querySelectorAll("[role=listbox][aria-label=Messages] [role=option][aria-selected=true]").length === 3);
      assert.equal(await page.locator(`${LIST} [role=option][aria-selected=true]`).count(), 3);
      const a = await center(row(page, 2));
      await page.mouse.move(a.x, a.y);
      await page.mouse.down();
      await page.mouse.move(a.x + 3, a.y + 2);
      assert.equal(await page.locator(".mv-drag-ghost").count(), 0);
      await page.mouse.up();
      // The click selects the pressed row alone.
      await page.waitForFunction(() => document.querySelectorAll("[role=listbox][aria-label=Messages] [role=option][aria-selected=true]").length === 1);
      assert.equal(await row(page, 2).getAttribute("aria-selected"), "true");

      await dragTo(page, row(page, 2), folderRow(page, "Newsletters"), { release: false });
      assert.equal(await page.locator(".mv-drag-ghost").count(), 1);
      await page.keyboard.press("Escape");
      assert.equal(await page.locator(".mv-drag-ghost").count(), 0);
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains("mv-dragging")), false);
      await page.mouse.up();
      await page.waitForTimeout(150);
      assert.deepEqual((await sent(page)).filter((c) => c.name !== "messages_set_flags"), []);
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("dragging an account header onto another reorders the accounts", async () => {
    const g = await open();
    const { page } = g;
    try {
      const heads = () => page.locator("[role=tree] [data-account]:not([data-account='0']) > .mv-section-head .mv-row-name").allTextContents();
      assert.deepEqual(await heads(), ["demo.user@northwind.example", "ops@fabrikam.example"]);
      await dragTo(page, page.locator("[data-account='2'] > .mv-section-head"), page.locator("[data-account='1'] > .mv-section-head"));
      await page.waitForFunction(() => window.__sent.some((c) => c.name === "account_update"));
      const reordered = ["ops@fabrikam.example", "demo.user@northwind.example"];
      await until(async () => (await heads()).join() === reordered.join(), "the accounts in their new order");
      assert.deepEqual(await heads(), reordered);
      // The release was no click: both sections stay open.
      assert.equal(await page.locator("[data-account='1'][aria-expanded=true]").count(), 1);
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("the folder pane scrolls while a drag stays near its bottom edge", async () => {
    const g = await open({ width: 1300, height: 520 });
    const { page } = g;
    try {
      const pane = page.locator("nav.mv-folder-pane");
      assert.equal(await pane.evaluate((e) => e.scrollTop), 0);
      const box = await pane.boundingBox();
      const a = await center(row(page, 1));
      await page.mouse.move(a.x, a.y);
      await page.mouse.down();
      await page.mouse.move(a.x + 10, a.y, { steps: 2 });
      await page.mouse.move(box.x + box.width / 2, box.y + box.height - 6, { steps: 4 });
      await page.waitForFunction(() => document.querySelector("nav.mv-folder-pane").scrollTop > 40);
      await page.keyboard.press("Escape");
      await page.mouse.up();
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("rows of account 1 dropped on a folder of account 2 go through transfer; its refusal opens the refusal dialog, no toast", async () => {
    const g = await open();
    const { page } = g;
    try {
      await row(page, 1).click();
      await dragTo(page, row(page, 1), folderRow(page, "Sent Items", 2));
      const refused = page.getByRole("alertdialog", { name: "Can't move there" });
      await refused.waitFor();
      assert.match(await refused.textContent(), /no Morvane server agent/);
      assert.equal(await toast(page).count(), 0);
      const calls = (await sent(page)).filter((c) => c.name !== "messages_set_flags");
      assert.deepEqual(calls.map((c) => c.name), ["transfer"]);
      assert.deepEqual(calls[0].req.items.map((i) => i.account_id), [1]);
      assert.equal(calls[0].req.target_account_id, 2);
      // The selection stays: nothing was moved.
      assert.equal(await row(page, 1).getAttribute("aria-selected"), "true");
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("the Moved toast waits for the core's answer", async () => {
    const g = await open();
    const { page } = g;
    try {
      await page.evaluate(() => {
        window.__hold = new Promise((r) => (window.__release = r));
      });
      await row(page, 1).click();
      await dragTo(page, row(page, 1), folderRow(page, "Newsletters"));
      await page.waitForFunction(() => window.__sent.some((c) => c.name === "messages_move"));
      await page.waitForTimeout(200);
      assert.deepEqual(await page.evaluate(() => window.__toasts.filter((t) => t.includes("Moved"))), []);
      await page.evaluate(() => window.__release());
      await toastShown(page, "Moved 1 message to Newsletters");
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("the move dialog groups folders by account, filters them, and a double click moves at once", async () => {
    const g = await open();
    const { page } = g;
    try {
      await row(page, 1).click();
      await page.locator(`${BAR} button[aria-label="Move to"]`).click();
      const dlg = page.locator("[role=dialog][aria-label='Move or copy to folder']");
      await dlg.waitFor();
      const groups = await dlg.locator("[role=group]").evaluateAll((els) => els.map((e) => e.getAttribute("aria-label")));
      assert.deepEqual(groups, ["demo.user@northwind.example", "ops@fabrikam.example", "Local Folders"]);
      assert.equal(await dlg.locator("[role=option]", { hasText: "Outbox" }).count(), 0);
      assert.equal(await dlg.locator("[role=option]", { hasText: "Calendar" }).count(), 0);
      assert.equal(await dlg.locator("button", { hasText: /^Move$/ }).isDisabled(), true);
      await page.keyboard.type("legal");
      const paths = await dlg.locator("[role=option]").evaluateAll((els) => els.map((e) => e.title));
      assert.deepEqual(paths, ["Projects / Helios / 2026 / Q4 / Vendors / Legal", "Archive 2019 / Legal"]);
      // Keys typed into the filter are the dialog's: Delete deletes nothing.
      await page.keyboard.press("Delete");
      await dlg.locator("[role=option]").first().dblclick();
      await page.waitForFunction(() => window.__sent.some((c) => c.name === "messages_move"));
      assert.equal(await dlg.count(), 0);
      const calls = (await sent(page)).filter((c) => c.name !== "messages_set_flags");
      assert.deepEqual(calls.map((c) => c.name), ["messages_move"]);
      assert.equal(calls[0].req.target_folder_id, 14);
      g.assertClean();
    } finally {
      await page.close();
    }
  });
});

describe("compose launching on the demo", () => {
  test("New mail and Reply open compose tabs in the page's dock, Reply for the selected message", async () => {
    const g = await open();
    const { page } = g;
    try {
      const dock = page.locator(".mv-compose-dock");
      assert.equal(await dock.isHidden(), true);
      await page.locator(`${BAR} button[aria-label="New mail"]`).click();
      await dock.locator("[role=tab]", { hasText: "New message" }).waitFor();
      await row(page, 1).click();
      const subject = (await row(page, 1).locator(".mv-msg-subject").textContent()).trim();
      // Beside a compose the bar is as narrow as the list: Reply is in its overflow menu.
      const reply = page.locator(`${BAR} button[aria-label=Reply]`);
      if (await reply.count()) await reply.click();
      else {
        await page.locator(`${BAR} button[aria-label="More commands"]`).click();
        await page.getByRole("menu").getByRole("menuitem", { name: "Reply", exact: true }).click();
      }
      await dock.locator("[role=tab][aria-selected=true]", { hasText: `Re: ${subject}` }).waitFor();
      assert.equal(await dock.locator("[role=tab]").count(), 2);
      assert.equal(await page.locator(".mv-toast-error").count(), 0);
      g.assertClean();
    } finally {
      await page.close();
    }
  });
  test("New mail clicked while the dock's editor still loads opens its tab once the editor is there", async () => {
    const g = await guardedPage(browser.context);
    const { page } = g;
    try {
      // The dock's editor and demo store arrive late, as on a loaded machine.
      let held = 0;
      await page.route(/\/assets\/(ComposeTabHost|composeMock)-[^/]*\.js$/, async (r) => {
        held++;
        await new Promise((ok) => setTimeout(ok, 2000));
        await r.continue();
      });
      await page.goto(`${server.url}/`);
      await page.locator(`${BAR} button[aria-label="New mail"]`).click();
      assert.equal(await page.evaluate(() => "__morvaneCompose" in window), false, "the editor was there before the click");
      // The click's tab is the selected one: drafts the case above left open in this origin's store
      // are reopened beside it.
      await page.locator(".mv-compose-dock [role=tab][aria-selected=true]", { hasText: "New message" }).waitFor();
      assert.ok(held > 0);
      assert.equal(await page.locator(".mv-toast-error").count(), 0);
      g.assertClean();
    } finally {
      await page.close();
    }
  });
  test("a saved reply is listed in Drafts and, once sent, in Sent Items, both naming its recipients", async () => {
    const g = await open();
    const { page } = g;
    try {
      const dock = page.locator(".mv-compose-dock");
      await row(page, 1).click();
      const subject = (await row(page, 1).locator(".mv-msg-subject").textContent()).trim();
      const sender = (await row(page, 1).locator(".mv-msg-from").textContent()).trim();
      const reply = page.locator(`${BAR} button[aria-label=Reply]`);
      if (await reply.count()) await reply.click();
      else {
        await page.locator(`${BAR} button[aria-label="More commands"]`).click();
        await page.getByRole("menu").getByRole("menuitem", { name: "Reply", exact: true }).click();
      }
      await dock.locator("[role=tab][aria-selected=true]", { hasText: `Re: ${subject}` }).waitFor();
      const ribbon = dock.locator("[role=toolbar][aria-label=Message]");
      await ribbon.getByRole("button", { name: "Save", exact: true }).click();
      await page.locator(`[role=tree] [data-row][title="Drafts"]`).first().click();
      // Drafts an earlier page of this browser kept are listed too.
      const draft = page.locator(`${LIST} [role=option]`, { hasText: `Re: ${subject}` }).first();
      await draft.waitFor();
      assert.equal((await draft.locator(".mv-msg-from").textContent()).trim(), `To: ${sender}`);
      const total = Number(await page.locator(LIST).getAttribute("data-total"));
      assert.ok(total >= 4, `${total} in Drafts`);

      await ribbon.getByRole("button", { name: "Send", exact: true }).click();
      await page.waitForFunction(([l, n]) => document.querySelector(l)?.getAttribute("data-total") === String(n), [LIST, total - 1]);
      await page.locator(`[role=tree] [data-row][title="Sent Items"]`).first().click();
      await page.waitForFunction((l) => document.querySelector(l)?.getAttribute("data-total") === "401", LIST, { timeout: 20_000 });
      assert.equal((await row(page, 1).locator(".mv-msg-subject").textContent()).trim(), `Re: ${subject}`);
      assert.equal((await row(page, 1).locator(".mv-msg-from").textContent()).trim(), `To: ${sender}`);
      // The generated sent mail names its recipients too, never the account's own name.
      assert.doesNotMatch((await row(page, 2).locator(".mv-msg-from").textContent()).trim(), /Demo User/);
      assert.equal(await page.locator(".mv-toast-error").count(), 0);
      g.assertClean();
    } finally {
      await page.close();
    }
  });
});

describe("the focus after a mail command", () => {
  // Where the keys go next: the message list, its current row its active descendant and selected.
  const onList = (page) =>
    page.evaluate((l) => {
      const el = document.activeElement;
      const current = el?.matches(l) ? document.getElementById(el.getAttribute("aria-activedescendant") ?? "") : null;
      return el?.matches(l) ? (current?.getAttribute("aria-selected") === "true" ? "the list's current row" : "the list, no current row") : `${el?.tagName} ${el?.className}`;
    }, LIST);
  const expectOnList = async (page, what) => {
    await until(async () => (await onList(page)) === "the list's current row", what, { timeout: 5000 }).catch(() => {});
    assert.equal(await onList(page), "the list's current row", `after ${what}`);
  };

  test("after Flag, Delete, Move (by keys in the move dialog) and Send (Ctrl+Enter) the focus is on the list's current row", async () => {
    const g = await open({ noDrafts: true });
    const { page } = g;
    try {
      await row(page, 2).click();
      await page.locator(`${BAR} button[aria-label="Flag"]`).click();
      await expectOnList(page, "Flag");

      await page.locator(`${BAR} button[aria-label="Delete"]`).click();
      await page.waitForFunction(() => window.__sent.some((c) => c.name === "messages_delete"));
      await expectOnList(page, "Delete");

      // The filter's Down goes into the list at the first folder left; Enter there moves.
      await page.locator(`${BAR} button[aria-label="Move to"]`).click();
      const dlg = page.locator("[role=dialog][aria-label='Move or copy to folder']");
      await page.keyboard.type("legal");
      await page.keyboard.press("ArrowDown");
      const chosen = () => dlg.locator("[role=listbox]").evaluate((l) => [l === document.activeElement, document.getElementById(l.getAttribute("aria-activedescendant"))?.title]);
      assert.deepEqual(await chosen(), [true, "Projects / Helios / 2026 / Q4 / Vendors / Legal"]);
      await page.keyboard.press("ArrowDown");
      assert.deepEqual(await chosen(), [true, "Archive 2019 / Legal"]);
      await page.keyboard.press("ArrowUp");
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => window.__sent.some((c) => c.name === "messages_move"));
      assert.equal(await dlg.count(), 0);
      await expectOnList(page, "Move");

      // Enter in the filter moves to the first folder it leaves.
      await page.locator(`${BAR} button[aria-label="Move to"]`).click();
      await page.keyboard.type("legal");
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => window.__sent.filter((c) => c.name === "messages_move").length === 2);
      assert.equal((await sent(page, "messages_move"))[1].req.target_folder_id, 14);
      await expectOnList(page, "Move by Enter in the filter");

      const reply = page.locator(`${BAR} button[aria-label=Reply]`);
      await reply.click();
      await page.locator(".mv-compose-dock [role=tab][aria-selected=true]").waitFor();
      await page.locator(".mv-compose-dock .mv-body-editor").click();
      await page.keyboard.type("Thanks.");
      await page.keyboard.press("Control+Enter");
      await page.waitForFunction(() => window.__morvaneCompose.host.list().length === 0);
      await expectOnList(page, "Send");
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("the search field is in the theme and shows a focus ring while it has the keys, in both themes", async () => {
    const g = await open();
    const { page } = g;
    try {
      const ring = () => page.locator(".mv-searchbox").evaluate((el) => { const cs = getComputedStyle(el); return cs.outlineStyle === "none" ? "none" : `${cs.outlineStyle} ${cs.outlineWidth}`; });
      assert.equal(await ring(), "none");
      for (const theme of ["light", "dark"]) {
        await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
        await row(page, 1).click();
        await page.keyboard.press("Control+e");
        assert.equal(await ring(), "solid 2px", theme);
        // The field itself is in the theme: dark text on light in the light one, and the reverse.
        const text = await page.locator(".mv-searchbox").evaluate((el) => getComputedStyle(el).color);
        assert.equal(text, theme === "dark" ? "rgb(240, 240, 240)" : "rgb(36, 36, 36)", theme);
      }
      g.assertClean();
    } finally {
      await page.close();
    }
  });
});
