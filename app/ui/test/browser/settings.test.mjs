// The settings dialog, the about box and the update notices, on the demo and with the fake bridge.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { serveDist } from "../harness/serve.mjs";
import { eventually, guardedPage, launchBrowser } from "../harness/browser.mjs";
import { installFakeBridge } from "../harness/fakeBridge.mjs";
import settings from "../fixtures/settings.json" with { type: "json" };
import account from "../fixtures/account.json" with { type: "json" };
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

async function open(setup) {
  const g = await guardedPage(browser.context);
  if (setup) await setup(g.page);
  await g.page.goto(server.url + "/");
  await g.page.waitForSelector("[role=tree] [data-folder]");
  return g;
}

async function openSettings(page, tab) {
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  const dialog = page.getByRole("dialog", { name: "Settings" });
  await dialog.waitFor();
  if (tab) await dialog.getByRole("tab", { name: tab }).click();
  return dialog;
}

const second = { ...account, id: 2, email: "ops@fabrikam.example", display_name: "Ops Team", sort_order: 1, imap: { enabled: true, host: "imap.fabrikam.example", port: 993, username: "ops" } };
const idle = (state = "idle", extra = {}) => ({
  state,
  current_version: "0.1.2",
  version: null,
  notes: null,
  reason: null,
  checked_at: null,
  later: false,
  self_update: true,
  ...extra,
});

function answers(over = {}) {
  return {
    account_list: { ok: [account, second] },
    folders_list: { ok: [{ id: 1, account_id: account.id, parent_id: null, name: "Inbox", kind: "inbox", unread: 0, total: 0 }] },
    messages_page: { ok: { total: 0, items: [] } },
    settings_get: { ok: settings },
    settings_set: { ok: null },
    sync_status: { ok: { accounts: [], cache_bytes: 0, cache_budget: settings.cache_budget_bytes } },
    update_status: { ok: idle() },
    drafts_open: { ok: [] }, // the compose dock reopens the drafts left open
    ...over,
  };
}

const calls = (page, cmd) => page.evaluate((c) => window.__bridgeCalls.filter((x) => x.cmd === c), cmd);

describe("settings on the demo", () => {
  test("the dialog's chunk loads on the first open; the tabs are a tablist walked with the arrow keys", async () => {
    const requested = [];
    const g = await open((page) => page.on("request", (r) => requested.push(r.url())));
    try {
      const page = g.page;
      const chunk = () => requested.filter((u) => /SettingsDialog-[^/]*\.js$/.test(u)).length;
      assert.equal(chunk(), 0, "not loaded before it is opened");
      const dialog = await openSettings(page);
      assert.equal(chunk(), 1);
      const tabs = dialog.getByRole("tablist");
      assert.deepEqual(await tabs.getByRole("tab").allTextContents(), ["General", "Mail", "Storage", "Accounts", "About"]);
      assert.equal(await page.evaluate(() => document.activeElement.textContent), "General");
      await page.keyboard.press("ArrowDown");
      assert.equal(await dialog.getByRole("tab", { name: "Mail" }).getAttribute("aria-selected"), "true");
      assert.equal(await page.evaluate(() => document.activeElement.textContent), "Mail");
      assert.equal(await dialog.getByRole("checkbox", { name: "Show All Inboxes, Flagged and Unread across accounts" }).isChecked(), true);
      await page.keyboard.press("ArrowUp");
      await page.keyboard.press("ArrowUp");
      assert.equal(await dialog.getByRole("tab", { name: "About" }).getAttribute("aria-selected"), "true");
      // The panel's versions come from the backend a moment later.
      await dialog.getByRole("tabpanel").getByText(/^Version \d+\.\d+\.\d+$/).waitFor();
      assert.equal(await dialog.getByRole("tabpanel").getByText(/^Version \d+\.\d+\.\d+$/).count(), 1);
      // The preview's update section.
      await eventually(() => dialog.locator("[data-update-text]").textContent(), "Updates are off in the browser preview.");
      assert.equal(await dialog.getByRole("button", { name: "Check for updates" }).isDisabled(), true);
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      // Opened again: the same chunk, not loaded twice; the tab starts at General.
      const again = await openSettings(page);
      assert.equal(await again.getByRole("tab", { name: "General" }).getAttribute("aria-selected"), "true");
      assert.equal(chunk(), 1);
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });

  test("storage: the usage of the cache, no budget fills the bar, and the data folder from the folder dialog", async () => {
    const g = await open();
    try {
      const page = g.page;
      const dialog = await openSettings(page, "Storage");
      const usage = dialog.locator("[data-usage]");
      await usage.waitFor();
      assert.equal(await usage.textContent(), "700 MB used of 2.0 GB");
      const cache = dialog.getByLabel("Content cache");
      await cache.selectOption({ label: "Keep everything (offline)" });
      await page.waitForFunction(() => document.querySelector("[data-usage]")?.textContent === "700 MB used");
      assert.equal(await dialog.locator(".mv-usage-fill").evaluate((e) => e.style.width), "100%");
      const folder = dialog.getByLabel("Data folder");
      assert.equal(await folder.inputValue(), "Default location");
      assert.equal(await folder.getAttribute("readonly"), "");
      await dialog.getByRole("button", { name: "Change…" }).click();
      await page.waitForFunction(() => document.querySelector(".mv-toast")?.textContent === "The data folder moves the next time Morvane starts.");
      assert.equal(await folder.inputValue(), "~/Downloads");
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });

  test("add account: blank address, then missing password, then the preview's refusal under the form", async () => {
    const g = await open();
    try {
      const page = g.page;
      const dialog = await openSettings(page, "Accounts");
      assert.deepEqual(
        await dialog.locator("[data-account-row] .mv-account-name").allTextContents(),
        ["Demo User", "Ops Team"],
      );
      const email = dialog.getByLabel("Email address");
      const password = dialog.getByLabel("Password");
      assert.equal(await password.getAttribute("type"), "password");
      assert.equal(await password.getAttribute("autocomplete"), "new-password");
      await email.fill("   ");
      await dialog.getByRole("button", { name: "Add account" }).click();
      assert.equal(await email.getAttribute("aria-invalid"), "true");
      assert.equal(await page.evaluate(() => document.activeElement.type), "email");
      assert.equal(await dialog.getByText("Enter the email address of the account to add.").count(), 1);
      await email.fill("new.user@northwind.example");
      assert.equal(await email.getAttribute("aria-invalid"), null);
      await page.keyboard.press("Enter");
      assert.equal(await password.getAttribute("aria-invalid"), "true");
      assert.equal(await dialog.getByText("Enter the password for this account.").count(), 1);
      await password.fill("hunter2");
      await page.keyboard.press("Enter");
      const err = dialog.locator("[data-add-error]");
      await err.waitFor();
      assert.equal(await err.textContent(), "The browser preview has two fixed accounts; adding accounts needs the desktop app.");
      assert.equal(await email.inputValue(), "new.user@northwind.example");
      assert.equal(await dialog.getByRole("button", { name: "Add account" }).isEnabled(), true);
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });

  test("Add account is drawn filled, its label readable, and Check for updates framed, in both themes and with a compose tab open", async () => {
    const g = await open();
    try {
      const page = g.page;
      // The compose tab brings the compose styles into the page.
      await page.getByRole("button", { name: "New mail", exact: true }).click();
      await page.locator(".mv-compose").first().waitFor();
      const dialog = await openSettings(page, "Accounts");
      const add = dialog.getByRole("button", { name: "Add account" });
      for (const theme of ["light", "dark"]) {
        await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
        const look = await add.evaluate((el) => {
          const rgba = (c) => c.match(/[\d.]+/g).map(Number);
          const lum = ([r, g, b]) => {
            const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
            return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
          };
          const cs = getComputedStyle(el);
          const bg = rgba(cs.backgroundColor);
          const [a, b] = [lum(rgba(cs.color)), lum(bg)].sort((x, y) => y - x);
          return { alpha: bg.length > 3 ? bg[3] : 1, ratio: Math.round(((a + 0.05) / (b + 0.05)) * 100) / 100, bg: cs.backgroundColor };
        });
        assert.equal(look.alpha, 1, `${theme}: the button's background ${look.bg}`);
        assert.ok(look.ratio >= 4.5, `${theme}: label contrast ${look.ratio}:1 on ${look.bg}`);
      }
      // A plain button is drawn as one too: its frame shows.
      await dialog.getByRole("tab", { name: "About" }).click();
      const check = dialog.getByRole("button", { name: "Check for updates" });
      const frame = await check.evaluate((el) => {
        const cs = getComputedStyle(el);
        return `${cs.borderTopStyle} ${cs.borderTopWidth}`;
      });
      assert.equal(frame, "solid 1px");
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });

  test("the about box: rows, and a licence text opens below its entry, one at a time", async () => {
    const g = await open();
    try {
      const page = g.page;
      await page.getByRole("button", { name: "About Morvane" }).click();
      const dialog = page.getByRole("dialog", { name: "About Morvane" });
      await dialog.getByText("SOGo 5 (mock)", { exact: false }).waitFor();
      // The build's commit, once (the preview's backend is the front-end's own), or plainly none.
      const commit = await dialog.locator(".mv-about-row", { has: page.locator("dt", { hasText: /^Commit$/ }) }).locator("dd").innerText();
      assert.match(commit, /^(?:[0-9a-f]{12}(?:-modified)?|not recorded \(built outside a git checkout\))$/);
      assert.equal(await dialog.getByText("— (browser preview)").count(), 1);
      const product = dialog.getByRole("button", { name: /^Morvane/ });
      assert.equal(await dialog.getByRole("button", { name: /^Selawik/ }).isDisabled(), true);
      await product.click();
      assert.match(await dialog.locator(".mv-licence-text").textContent(), /^Morvane, a mail/);
      await product.click();
      assert.equal(await dialog.locator(".mv-licence-text").count(), 0);
      // The settings name the version the about box names.
      const version = (await dialog.locator(".mv-about-row").filter({ has: page.locator("dt", { hasText: /^Version$/ }) }).locator("dd").textContent()).trim();
      assert.match(version, /^\d+\.\d+\.\d+$/);
      await page.keyboard.press("Escape");
      const settingsDialog = await openSettings(page, "About");
      await settingsDialog.getByText(`Version ${version}`, { exact: true }).waitFor();
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });
});

describe("settings with the shell's bridge", () => {
  test("Reading pane Off changes the layout before settings_set answers", async () => {
    const g = await open((page) => installFakeBridge(page, { answers: answers({ settings_set: { ok: null, hold: true } }) }));
    try {
      const page = g.page;
      assert.equal(await page.locator("section.mv-reading-pane").count(), 1);
      const dialog = await openSettings(page);
      await dialog.getByRole("radiogroup", { name: "Reading pane" }).getByText("Off").click();
      await page.waitForFunction(() => document.querySelector("[data-rows]")?.getAttribute("data-rows") === "one-line");
      assert.equal(await page.locator("section.mv-reading-pane").count(), 0);
      const sent = await calls(page, "settings_set");
      assert.equal(sent.length, 1);
      assert.deepEqual(sent[0].body, { s: { ...settings, reading_pane: "off" } });
      assert.equal(await page.evaluate(() => window.__bridgeRelease("settings_set")), 1, "the answer was still pending");
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });

  test("Move up on the first account sends nothing; Move down reorders with id and sort_order alone; Remove asks first", async () => {
    const g = await open((page) =>
      installFakeBridge(page, {
        answers: answers({
          account_update: { ok: account },
          account_remove: { ok: null },
          "plugin:dialog|message": { ok: "Remove" },
        }),
      }),
    );
    try {
      const page = g.page;
      const dialog = await openSettings(page, "Accounts");
      const names = () => dialog.locator("[data-account-row] .mv-account-name").allTextContents();
      const firstRow = dialog.locator("[data-account-row]").first();
      await firstRow.getByRole("button", { name: "Move up" }).click({ force: true });
      assert.deepEqual(await names(), ["Demo User", "Ops Team"]);
      assert.equal((await calls(page, "account_update")).length, 0);
      await firstRow.getByRole("button", { name: "Move down" }).click();
      await page.waitForFunction(() => window.__bridgeCalls.filter((c) => c.cmd === "account_update").length === 2);
      await eventually(names, ["Ops Team", "Demo User"]);
      const bodies = (await calls(page, "account_update")).map((c) => c.body).sort((a, b) => a.req.id - b.req.id);
      assert.deepEqual(bodies, [{ req: { id: 1, sort_order: 1 } }, { req: { id: 2, sort_order: 0 } }]);
      // Remove: the question names the address; the row goes once the core agrees.
      await dialog.locator('[data-account-row="2"]').getByRole("button", { name: "Remove" }).click();
      await dialog.locator('[data-account-row="2"]').waitFor({ state: "detached" });
      const [question] = await calls(page, "plugin:dialog|message");
      assert.equal(question.body.message, "Remove ops@fabrikam.example from Morvane? Its local cache is deleted; mail on the server is not touched.");
      assert.deepEqual((await calls(page, "account_remove")).map((c) => c.body), [{ account_id: 2 }]);
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });

  test("a removed account's calendars and address books leave their views at once", async () => {
    const folder = (account_id, id, name, kind) => ({ id, account_id, parent_id: null, name, kind, unread: 0, total: 0 });
    const folders = (id, prefix) => ({ ok: [folder(id, 1, "Inbox", "inbox"), folder(id, 2, `${prefix} calendar`, "calendar"), folder(id, 3, `${prefix} contacts`, "contacts")] });
    const g = await open((page) =>
      installFakeBridge(page, {
        answers: answers({
          folders_list: { by: "account_id", answers: { 1: folders(1, "Demo"), 2: folders(2, "Ops") } },
          calendar_range: { ok: [] },
          contacts_page: { ok: { total: 0, items: [] } },
          account_remove: { ok: null },
          "plugin:dialog|message": { ok: "Remove" },
        }),
      }),
    );
    try {
      const page = g.page;
      const rail = page.getByRole("navigation", { name: "Apps" });
      const shown = async (view, label, text) => {
        await rail.getByRole("button", { name: view }).click();
        const nav = page.getByRole("navigation", { name: label });
        await nav.waitFor();
        return (await nav.textContent()).includes(text);
      };
      await eventually(() => shown("Calendar", "My calendars", "Ops calendar"), true, "the second account's calendar before");
      await eventually(() => shown("People", "My address books", "Ops contacts"), true, "the second account's address book before");
      const dialog = await openSettings(page, "Accounts");
      // The core lists the account no more once it has removed it.
      await page.evaluate(() => (window.__bridgeAnswers.account_list = { ok: [window.__bridgeAnswers.account_list.ok[0]] }));
      await dialog.locator('[data-account-row="2"]').getByRole("button", { name: "Remove" }).click();
      await dialog.locator('[data-account-row="2"]').waitFor({ state: "detached" });
      await dialog.getByRole("button", { name: "Close" }).first().click();
      await dialog.waitFor({ state: "detached" });
      await eventually(() => shown("People", "My address books", "Ops contacts"), false, "the removed account's address book");
      await eventually(() => shown("Calendar", "My calendars", "Ops calendar"), false, "the removed account's calendar");
      assert.ok(await shown("Calendar", "My calendars", "Demo calendar"));
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });

  test("an account's sync going on and off does not move the add form under the list", async () => {
    const g = await open((page) => installFakeBridge(page, { answers: answers() }));
    try {
      const page = g.page;
      const dialog = await openSettings(page, "Accounts");
      const field = dialog.getByLabel("Email address");
      await field.fill("new@example.org");
      const top = async () => Math.round((await field.boundingBox()).y);
      const at = await top();
      for (const [state, message, shows] of [
        ["syncing", null, "syncing"],
        ["idle", null, null],
        ["offline", "Server unreachable", "offline: Server unreachable"],
        ["pushing", null, null],
      ]) {
        await page.evaluate(([state, message]) => {
          window.__bridgeEmit("account://state", { type: "account_state", account_id: 2, state, message });
        }, [state, message]);
        // The row's lines under its name and address.
        const line = () => dialog.locator('[data-account-row="2"] .mv-grow').evaluate((r) => [...r.children].slice(2).map((c) => c.textContent).join(""));
        await eventually(line, shows ?? "", `the line for ${state}`);
        assert.equal(await top(), at, `${state}: the add form moved`);
      }
      assert.equal(await field.inputValue(), "new@example.org");
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });

  test("account_add: the spinner blocks a second send and Escape; the core's auth error shows under the form", async () => {
    const refusal = { kind: "auth", message: "Sign-in refused by mail.example.org: 401 Unauthorized" };
    const g = await open((page) => installFakeBridge(page, { answers: answers({ account_add: { err: refusal, hold: true } }) }));
    try {
      const page = g.page;
      const dialog = await openSettings(page, "Accounts");
      await dialog.getByLabel("Email address").fill("  new@example.org ");
      await dialog.getByLabel("Password").fill("s3cret");
      await dialog.getByLabel("Server (optional)").fill("mail.example.org");
      await dialog.getByRole("button", { name: "Add account" }).click();
      const busy = dialog.getByRole("button", { name: "Connecting…" });
      await busy.waitFor();
      assert.equal(await busy.isDisabled(), true);
      assert.equal(await busy.locator(".mv-spin").count(), 1);
      // Enter in a field submits the form again: nothing more is sent.
      await dialog.getByLabel("Password").press("Enter");
      await page.keyboard.press("Escape");
      assert.equal(await dialog.count(), 1, "Escape does not close the dialog while adding");
      const sent = await calls(page, "account_add");
      assert.equal(sent.length, 1);
      // Chromium trims an e-mail input's value; the rest is sent as typed, blanks as null.
      assert.deepEqual(sent[0].body, { req: { email: "new@example.org", password: "s3cret", server_url: "mail.example.org", username: null } });
      await page.evaluate(() => window.__bridgeRelease("account_add"));
      const err = dialog.locator("[data-add-error]");
      await err.waitFor();
      assert.equal(await err.textContent(), refusal.message);
      assert.equal(await page.locator(".mv-toast-error").textContent(), refusal.message);
      assert.equal(await dialog.getByLabel("Password").inputValue(), "s3cret");
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });

  test("an added account joins the list, its folders load and the password field is emptied", async () => {
    const added = { ...account, id: 3, email: "new@example.org", display_name: "New", sort_order: 2 };
    const g = await open((page) => installFakeBridge(page, { answers: answers({ account_add: { ok: added } }) }));
    try {
      const page = g.page;
      const dialog = await openSettings(page, "Accounts");
      await dialog.getByLabel("Email address").fill("new@example.org");
      await dialog.getByLabel("Password").fill("s3cret");
      await dialog.getByRole("button", { name: "Add account" }).click();
      await page.waitForFunction(() => document.querySelector(".mv-toast")?.textContent === "Added new@example.org");
      assert.deepEqual(await dialog.locator("[data-account-row] .mv-account-name").allTextContents(), ["Demo User", "Ops Team", "New"]);
      assert.ok((await calls(page, "folders_list")).some((c) => c.body.account_id === 3));
      assert.equal(await dialog.getByLabel("Password").inputValue(), "");
      assert.equal(await dialog.getByLabel("Email address").inputValue(), "");
      // Not the first account: the dialog stays open, and the list behind moves to the new inbox.
      await page.waitForFunction(() =>
        window.__bridgeCalls.some((c) => c.cmd === "messages_page" && c.body.req.account_id === 3 && c.body.req.folder_id === 1),
      );
      assert.equal(await dialog.count(), 1);
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });

  test("first run: the Settings link opens the Accounts tab; the first account added closes the dialog and opens its inbox once listed", async () => {
    const added = { ...account, id: 5, email: "first@example.org", display_name: "first" };
    const inbox = { id: 51, account_id: 5, parent_id: null, name: "Inbox", kind: "inbox", unread: 1, total: 1 };
    const sent = { ...inbox, id: 52, name: "Sent Items", kind: "sent", unread: 0 };
    const row = { ...page1.items[0], id: 900, account_id: 5, folder_id: 51, subject: "Welcome aboard", key: "5:900" };
    const g = await guardedPage(browser.context);
    try {
      const page = g.page;
      await installFakeBridge(page, {
        answers: answers({
          account_list: { ok: [] },
          folders_list: { ok: [] },
          account_add: { ok: added },
          messages_page: { ok: { total: 1, items: [row] } },
        }),
      });
      await page.goto(server.url + "/");
      const pane = page.getByRole("navigation", { name: "Folders" });
      await pane.getByText("No accounts yet.").waitFor();
      await pane.getByRole("button", { name: "Settings" }).click();
      const dialog = page.getByRole("dialog", { name: "Settings" });
      await dialog.waitFor();
      assert.equal(await dialog.getByRole("tab", { name: "Accounts" }).getAttribute("aria-selected"), "true");
      await page.waitForFunction(() => document.activeElement?.type === "email");
      await page.keyboard.type("first@example.org");
      await dialog.getByLabel("Password").fill("s3cret");
      await dialog.getByRole("button", { name: "Add account" }).click();
      await dialog.waitFor({ state: "detached" });
      assert.equal(await page.locator(".mv-toast").textContent(), "Added first@example.org");
      // The engine lists the folders after its first folder sync and says so.
      assert.equal((await calls(page, "messages_page")).length, 0);
      await page.evaluate((folders) => {
        window.__bridgeAnswers.folders_list = { ok: folders };
        window.__bridgeEmit("folders://changed", { account_id: 5 });
      }, [sent, inbox]);
      await pane.locator(".mv-row-selected").getByText("Inbox").waitFor();
      await page.getByRole("listbox", { name: "Messages" }).getByText("Welcome aboard").waitFor();
      const asked = (await calls(page, "messages_page")).map((c) => [c.body.req.account_id, c.body.req.folder_id]);
      assert.deepEqual([...new Set(asked.map(String))], ["5,51"]);
      // Opened again from the header, the dialog starts at General.
      await openSettings(page);
      assert.equal(await dialog.getByRole("tab", { name: "General" }).getAttribute("aria-selected"), "true");
      // The sender's photo is asked for under the desktop's own scheme, which Chromium lacks.
      g.problems.splice(0, g.problems.length, ...g.problems.filter((p) => !p.includes("net::ERR_UNKNOWN_URL_SCHEME")));
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });

  test("pushed update states: available, dismissed, then ready, and Later hides it once the core says later", async () => {
    const g = await open((page) =>
      installFakeBridge(page, { answers: answers({ update_later: { ok: idle("ready", { version: "0.2.0", later: true }) } }) }),
    );
    try {
      const page = g.page;
      await page.waitForFunction(() => window.__bridgeListeners().includes("app://update"));
      const push = (s) => page.evaluate((p) => window.__bridgeEmit("app://update", p), s);
      const banner = page.locator(".mv-update-banner");
      await push(idle("available", { version: "0.2.0" }));
      await banner.waitFor();
      assert.equal(await banner.locator(".mv-update-text").textContent(), "Morvane 0.2.0 is available.");
      await banner.getByRole("button", { name: "Dismiss" }).click();
      await banner.waitFor({ state: "detached" });
      await push(idle("ready", { version: "0.2.0" }));
      await banner.waitFor();
      assert.equal(await banner.locator(".mv-update-text").textContent(), "Morvane 0.2.0 is ready — restart to update.");
      // The settings' section shows the same status.
      const dialog = await openSettings(page, "About");
      assert.equal(await dialog.locator("[data-update-text]").textContent(), "Version 0.2.0 ready — Restart");
      assert.equal(await dialog.getByRole("button", { name: "Check for updates" }).count(), 0);
      await page.keyboard.press("Escape");
      await banner.getByRole("button", { name: "Later" }).click();
      await banner.waitFor({ state: "detached" });
      assert.equal((await calls(page, "update_later")).length, 1);
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });

  test("the about box against the core: no server reads not connected; a failing app_about leaves …", async () => {
    for (const [about, want] of [
      [{ ok: { app_version: "0.1.2", git_commit: "abc", build_date: "2026-10-30T01:26:42Z", shell_version: "2.42", webview_version: "2.42", os: "linux", eas_protocol_version: "14.1", server: null } }, "not connected"],
      [{ err: { kind: "io", message: "no" } }, "…"],
    ]) {
      const g = await open((page) => installFakeBridge(page, { answers: answers({ app_about: about, licences_list: { ok: [] } }) }));
      try {
        await g.page.getByRole("button", { name: "About Morvane" }).click();
        const dialog = g.page.getByRole("dialog", { name: "About Morvane" });
        await g.page.waitForFunction(() => window.__bridgeCalls.some((c) => c.cmd === "app_about"));
        const server = dialog.locator(".mv-about-row", { hasText: "Server" }).locator("dd");
        await g.page.waitForFunction((w) => [...document.querySelectorAll(".mv-about-row")].find((r) => r.querySelector("dt").textContent === "Server")?.querySelector("dd").textContent === w, want);
        assert.equal(await server.textContent(), want);
        g.assertClean();
      } finally {
        await g.page.close();
      }
    }
  });
});
