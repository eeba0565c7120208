// The rules panels in the main window: on the demo rules service, and against a core that has no
// rules commands.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { serveDist } from "../harness/serve.mjs";
import { guardedPage, launchBrowser } from "../harness/browser.mjs";
import { installFakeBridge } from "../harness/fakeBridge.mjs";
import settings from "../fixtures/settings.json" with { type: "json" };
import account from "../fixtures/account.json" with { type: "json" };

let server;
let browser;
before(async () => {
  [server, browser] = await Promise.all([serveDist(), launchBrowser()]);
});
after(async () => {
  await browser?.close();
  await server?.close();
});

const FONT_SHEETS = /^console error: Refused to apply style from '[^']*\/fonts\/[\w-]+\.css'/;

async function open(setup) {
  const g = await guardedPage(browser.context);
  const assertClean = g.assertClean;
  g.assertClean = () => {
    for (let i = g.problems.length - 1; i >= 0; i--) if (FONT_SHEETS.test(g.problems[i])) g.problems.splice(i, 1);
    assertClean();
  };
  await g.page.setViewportSize({ width: 1300, height: 850 });
  if (setup) await setup(g.page);
  await g.page.goto(`${server.url}/`);
  await g.page.waitForSelector("[role=tree] [data-folder]");
  return g;
}

/** Opens a folder's context menu and chooses an entry. */
async function folderMenu(page, entry, accountId, folder = "Inbox") {
  await page.locator(`[data-account="${accountId}"] [data-row][title="${folder}"]`).first().click({ button: "right" });
  await page.getByRole("menu").getByRole("menuitem", { name: entry, exact: true }).click();
}

describe("rules on the demo service", () => {
  test("a rule made through the four wizard steps by keyboard is saved and described", async () => {
    const g = await open();
    const { page } = g;
    try {
      await folderMenu(page, "Rules…", 1);
      const editor = page.getByRole("dialog", { name: "Rules" });
      const grid = editor.getByRole("grid", { name: "Rules in order" });
      await grid.getByRole("row").filter({ hasText: "Invoices to Bills" }).waitFor();
      assert.equal(
        await editor.getByRole("status", { name: "Rules status" }).locator("b").textContent(),
        "3 rule(s) on server; 2 running locally because they target local folders or other accounts",
      );
      assert.match(await editor.textContent(), /Version 7/);

      await editor.getByRole("button", { name: "+ New rule" }).focus();
      await page.keyboard.press("Enter");
      const wizard = page.getByRole("dialog", { name: "Rule wizard" });
      // 1: a condition.
      await wizard.getByRole("button", { name: "+ Add condition" }).focus();
      await page.keyboard.press("Enter");
      await wizard.getByLabel("Value 1").focus();
      await page.keyboard.type("receipt");
      await wizard.getByRole("button", { name: "Next" }).focus();
      await page.keyboard.press("Enter");
      // 2: a move, its folder chosen in the picker.
      await wizard.getByRole("button", { name: "+ Add action" }).focus();
      await page.keyboard.press("Enter");
      await wizard.getByRole("button", { name: "Folder 1: Inbox" }).focus();
      await page.keyboard.press("Enter");
      await wizard.getByRole("option", { name: "Bills", exact: true }).focus();
      await page.keyboard.press("Enter");
      assert.equal(await wizard.getByRole("listbox", { name: "Folders" }).count(), 0);
      await wizard.getByRole("button", { name: "Next" }).focus();
      await page.keyboard.press("Enter");
      // 3: no exceptions; 4: the name, which the last step asks for.
      await wizard.getByRole("button", { name: "Next" }).focus();
      await page.keyboard.press("Enter");
      assert.equal(await wizard.getByRole("alert").textContent(), "Give the rule a name.");
      await wizard.getByLabel("Name").focus();
      await page.keyboard.type("Receipts to Bills");
      assert.equal(await wizard.getByRole("alert").count(), 0);
      assert.equal(await wizard.getByLabel("Preview").textContent(), "When from contains “receipt”, then move to Bills");
      await wizard.getByRole("button", { name: "Save rule" }).focus();
      await page.keyboard.press("Enter");

      const row = grid.getByRole("row").filter({ hasText: "Receipts to Bills" });
      assert.equal(await row.locator(".rl-rule-desc").textContent(), "When from contains “receipt”: move to Bills");
      await editor.getByText("Unsaved changes. Where each rule runs is shown again after you save.").waitFor();
      await editor.getByRole("button", { name: "Save", exact: true }).focus();
      await page.keyboard.press("Enter");
      // The out-of-office rule is on while the server's vacation responder is: the save is kept
      // but refused for the server, which the vacation dialog explains.
      const vacation = page.getByRole("alertdialog", { name: "Vacation reply is on" });
      await vacation.waitFor();
      assert.match(await vacation.textContent(), /Out of office reply/);
      await vacation.getByRole("button", { name: "Not now" }).click();
      await editor.getByText("Version 8", { exact: true }).waitFor();
      await row.getByText("On server").waitFor();
      assert.equal(await row.locator(".rl-rule-desc").textContent(), "When from contains “receipt”: move to Bills");
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("a switched-off rule's name stays readable (4.5:1) in both themes", async () => {
    const g = await open();
    const { page } = g;
    try {
      await folderMenu(page, "Rules…", 1);
      const grid = page.getByRole("dialog", { name: "Rules" }).getByRole("grid", { name: "Rules in order" });
      const row = grid.getByRole("row").filter({ hasText: "Invoices to Bills" });
      await row.getByRole("checkbox", { name: /^Enable / }).uncheck();
      await grid.locator("[data-off=true]", { hasText: "Invoices to Bills" }).waitFor();
      for (const theme of ["light", "dark"]) {
        await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
        const ratio = await row.locator(".rl-rule-text").first().evaluate((el) => {
          const rgb = (c) => (c.match(/[\d.]+/g) ?? []).map(Number);
          const lum = ([r, g, b]) => {
            const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
            return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
          };
          let ground = el;
          while (ground && rgb(getComputedStyle(ground).backgroundColor)[3] === 0) ground = ground.parentElement;
          const [x, y] = [lum(rgb(getComputedStyle(el).color)), lum(rgb(getComputedStyle(ground).backgroundColor))].sort((p, q) => q - p);
          return (x + 0.05) / (y + 0.05);
        });
        assert.ok(ratio >= 4.5, `${theme}: ${ratio.toFixed(2)}:1`);
      }
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("dragging the third rule onto the first puts it first, and the order waits for a save", async () => {
    const g = await open();
    const { page } = g;
    try {
      await folderMenu(page, "Rules…", 1);
      const grid = page.getByRole("grid", { name: "Rules in order" });
      const rows = grid.locator("[data-rule-row]");
      await rows.nth(6).waitFor();
      await rows.nth(2).dragTo(rows.nth(0));
      assert.deepEqual((await grid.locator(".rl-rule-name").allTextContents()).slice(0, 3), [
        "Bank statements to this computer",
        "Invoices to Bills",
        "Newsletters",
      ]);
      assert.equal(await rows.nth(0).getAttribute("aria-selected"), "true");
      assert.equal(await page.getByRole("button", { name: "Save", exact: true }).isEnabled(), true);
      assert.equal(await page.getByRole("button", { name: "Move up" }).isDisabled(), true);
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("rules run over a folder on the server agent until the job finishes", async () => {
    const g = await open();
    const { page } = g;
    try {
      await folderMenu(page, "Run rules now…", 1);
      const run = page.getByRole("dialog", { name: "Run rules now" });
      await run.getByText("In folder: Inbox").waitFor();
      // Disabled rules cannot be chosen.
      assert.equal(await run.getByRole("checkbox", { name: /Forward from the boss/ }).isDisabled(), true);
      await run.getByRole("option", { name: "Newsletters" }).click();
      await run.getByText("In folder: Newsletters").waitFor();
      await run.getByRole("button", { name: "Run now" }).click();
      const job = run.getByLabel("Job");
      await job.getByText("Running on the server · 1,240 of 5,310 checked · 87 matched").waitFor();
      assert.equal(await run.getByRole("button", { name: "Run now" }).isDisabled(), true);
      // The service's job runs to its end; the dialog learns of it by polling.
      await page.evaluate(() => Object.assign(window.__rulesDemo.jobs.get("job-1"), { state: "done", done: 5310, matched: 90 }));
      await run.locator("[data-state=done]").waitFor();
      assert.equal(await job.getByText("Running on the server · 5,310 of 5,310 checked · 90 matched").count(), 1);
      assert.equal(await job.getByRole("progressbar").getAttribute("aria-valuenow"), "100");
      assert.equal(await run.getByRole("button", { name: "Stop" }).count(), 0);
      const sent = await page.evaluate(() => window.__rulesDemo.jobs.get("job-1").folder);
      assert.deepEqual(sent, { account_id: 1, folder_id: 3, local: false, path: "Newsletters" });
      g.assertClean();
    } finally {
      await page.close();
    }
  });
});

describe("rules against a core without rules commands", () => {
  const answers = {
    account_list: { ok: [account] },
    folders_list: { ok: [{ id: 1, account_id: account.id, parent_id: null, name: "Inbox", kind: "inbox", unread: 2, total: 5 }] },
    settings_get: { ok: { ...settings, theme: "light" } },
    settings_set: { ok: null },
    sync_status: { ok: { accounts: [], cache_bytes: 0, cache_budget: 0 } },
    drafts_open: { ok: [] },
  };

  test("each rules entry shows the empty editor and nothing is reported", async () => {
    const g = await open((page) => installFakeBridge(page, { answers }));
    const { page } = g;
    try {
      for (const entry of ["Rules…", "Run rules now…", "Rules activity log…"]) {
        await folderMenu(page, entry, account.id);
        const editor = page.getByRole("dialog", { name: "Rules" });
        await editor.getByText("No rules yet. Choose “New rule” to sort, flag or move mail automatically.").waitFor();
        assert.equal(await editor.getByRole("combobox", { name: "Account" }).locator("option").count(), 0, entry);
        assert.equal(await editor.getByRole("status", { name: "Rules status" }).count(), 0, entry);
        assert.doesNotMatch(await editor.textContent(), /Version/, entry);
        assert.equal(await editor.getByRole("button", { name: "Save", exact: true }).isDisabled(), true, entry);
        assert.equal(await editor.getByRole("button", { name: "+ New rule" }).isDisabled(), true, entry);
        // Without a loaded account the run and log views stay shut.
        assert.equal(await page.getByRole("dialog", { name: /Run rules now|Rules activity log/ }).count(), 0, entry);
        await editor.getByRole("button", { name: "Close" }).click();
        await editor.waitFor({ state: "detached" });
      }
      // The command bar's entry reaches the same editor, with no word of a missing module.
      // In the bar, or in its overflow menu when the bar is full.
      const bar = page.getByRole("toolbar", { name: "Mail commands" });
      if (await bar.getByRole("button", { name: "Rules…" }).count()) await bar.getByRole("button", { name: "Rules…" }).click();
      else {
        await bar.getByRole("button", { name: "More commands" }).click();
        await page.getByRole("menu").getByRole("menuitem", { name: "Rules…", exact: true }).click();
      }
      const editor = page.getByRole("dialog", { name: "Rules" });
      await editor.getByText("No rules yet. Choose “New rule” to sort, flag or move mail automatically.").waitFor();
      await page.keyboard.press("Escape");
      await editor.waitFor({ state: "detached" });
      const calls = await page.evaluate(() => window.__bridgeCalls.map((c) => c.cmd));
      for (const cmd of ["rules_picker_accounts", "rules_get", "rules_where", "rules_status"]) assert.ok(calls.includes(cmd), cmd);
      assert.equal(await page.locator(".mv-toast").count(), 0);
      g.assertClean();
    } finally {
      await page.close();
    }
  });
});
