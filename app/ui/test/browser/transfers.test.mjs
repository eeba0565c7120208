// The transfers panel and the local-folder dialogs in the main window: on the demo, and against a
// core that has none of the transfer, folder or rules commands.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { serveDist } from "../harness/serve.mjs";
import { guardedPage, launchBrowser } from "../harness/browser.mjs";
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

const LIST = "[role=listbox][aria-label=Messages]";
// Font sheets the test server sends under the page policy, and the shell's own scheme (photos)
// that it cannot serve.
const NOISE = /^console error: (Refused to apply style from '[^']*\/fonts\/[\w-]+\.css'|Failed to load resource: net::ERR_UNKNOWN_URL_SCHEME)/;

/** The main window, with every toast it shows recorded in window.__toasts. */
async function open(setup) {
  const g = await guardedPage(browser.context);
  const assertClean = g.assertClean;
  g.assertClean = () => {
    for (let i = g.problems.length - 1; i >= 0; i--) if (NOISE.test(g.problems[i])) g.problems.splice(i, 1);
    assertClean();
  };
  await g.page.setViewportSize({ width: 1300, height: 850 });
  if (setup) await setup(g.page);
  await g.page.goto(`${server.url}/`);
  await g.page.waitForSelector(`${LIST} [role=option] .mv-msg-from`);
  await g.page.evaluate(() => {
    window.__toasts = [];
    new MutationObserver((records) => {
      for (const r of records)
        for (const n of r.addedNodes) if (n instanceof HTMLElement && n.classList.contains("mv-toast")) window.__toasts.push(n.textContent);
    }).observe(document.body, { childList: true, subtree: true });
  });
  return g;
}

const toasts = (page) => page.evaluate(() => window.__toasts);
const row = (page, pos) => page.locator(`${LIST} [role=option][aria-posinset="${pos}"]`);
const moveDialog = (page) => page.getByRole("dialog", { name: "Move or copy to folder" });
const panel = (page) => page.getByRole("region", { name: "Transfers" });

async function folderMenu(page, entry, accountId, folder) {
  await page.locator(`[data-account="${accountId}"] [data-row][title="${folder}"]`).first().click({ button: "right" });
  await page.getByRole("menu").getByRole("menuitem", { name: entry, exact: true }).click();
}

/** The state word and counts of a transfer row, as often as they change, in window.__seen. */
function watchRow(page, title) {
  return page.evaluate((t) => {
    window.__seen = [];
    const look = () => {
      const r = [...document.querySelectorAll("[data-transfer]")].find((x) => x.querySelector(".mv-xf-title")?.textContent === t);
      if (!r) return;
      const s = `${r.querySelector(".mv-xf-state").textContent} ${r.querySelector(".mv-xf-counts").textContent}`;
      if (window.__seen.at(-1) !== s) window.__seen.push(s);
    };
    new MutationObserver(look).observe(document.body, { childList: true, subtree: true, characterData: true });
  }, title);
}

describe("transfers on the demo", () => {
  test("the transfers panel follows a 60-message transfer to done", async () => {
    const g = await open();
    const { page } = g;
    try {
      // What the inbox's 60 newest messages weigh, as the panel writes sizes (decimal units).
      const newest = () =>
        page.evaluate(async () => {
          const p = await window.__mock.messages_page({ account_id: 1, folder_id: 1, sort: { field: "date", dir: "desc" }, offset: 0, limit: 60 });
          return p.items.reduce((n, m) => n + m.size, 0);
        });
      const mb = (weight) => {
        assert.ok(weight >= 1e6, String(weight));
        return weight >= 1e9 ? `${(weight / 1e9).toFixed(1)} GB` : `${(weight / 1e6).toFixed(1)} MB`;
      };
      const bytes = mb(await newest());
      await row(page, 1).click();
      await page.evaluate(() => window.__morvaneMail.selectRange(59));
      await page.waitForFunction(() => window.__morvaneMail.selectionState.get().selected.size === 60);
      await page.getByRole("button", { name: "Move to" }).click();
      await moveDialog(page).locator('[data-folder="0:19"]').click();
      await moveDialog(page).getByRole("button", { name: "Move", exact: true }).click();
      // The status bar's transfers item opens the panel.
      await page.locator("footer[aria-label=Status] button", { hasText: /Moving|Transfers complete/ }).click();
      const p = panel(page);
      const title = "Move 60 messages to Archive 2019 · Local Folders";
      const moved = p.locator("[data-transfer]", { has: page.locator(".mv-xf-title", { hasText: title }) });
      await moved.locator(".mv-xf-state", { hasText: "Done" }).waitFor();
      assert.equal(await moved.locator(".mv-xf-counts").textContent(), `60/60 · ${bytes}`);
      assert.match(await moved.locator(".mv-xf-details").textContent(), /^#\d+ · by you · saved on this computer · started just now$/);
      assert.equal(await moved.getByRole("progressbar").getAttribute("aria-valuenow"), "100");
      // The demo's own transfers are listed under it, newest first.
      const titles = await p.locator(".mv-xf-title").allTextContents();
      assert.equal(titles[0], title);
      assert.match(titles[1], /^Move 40,000 messages to Archive · /);

      // A copy started while the panel is open is followed through its states.
      const copy = "Copy 60 messages to Archive 2019 · Local Folders";
      await watchRow(page, copy);
      const copied = mb(await newest());
      await page.evaluate(async () => {
        const m = window.__mock;
        const pageOf = await m.messages_page({ account_id: 1, folder_id: 1, sort: { field: "date", dir: "desc" }, offset: 0, limit: 60 });
        const items = pageOf.items.map((s) => ({ account_id: 1, folder_id: 1, id: s.id }));
        await m.transfer({ items, target_account_id: 0, target_folder_id: 19, mode: "copy" });
      });
      await page.waitForFunction((b) => window.__seen.at(-1) === `Done 60/60 · ${b}`, copied);
      const seen = await page.evaluate(() => window.__seen);
      assert.ok(seen.some((s) => /^(Queued|Running) /.test(s)), `states seen: ${seen.join(" | ")}`);
      assert.equal(await p.locator(".mv-xf-summary").textContent(), "1 in progress"); // the demo's 40,000
      assert.deepEqual(await toasts(page), ["Moving 60 messages to Archive 2019…"]);
      await p.getByRole("button", { name: "Close" }).click();
      await p.waitFor({ state: "detached" });
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("a refused move offers a local folder, which reopens the move dialog", async () => {
    const g = await open();
    const { page } = g;
    try {
      await row(page, 1).click();
      await page.getByRole("button", { name: "Move to" }).click();
      await moveDialog(page).locator('[data-folder="2:23"]').click();
      await moveDialog(page).getByRole("button", { name: "Move", exact: true }).click();
      const refused = page.getByRole("alertdialog", { name: "Can't move there" });
      await refused.waitFor();
      assert.equal(await refused.locator("h2").textContent(), "Can't move messages there");
      assert.match(await refused.textContent(), /The server of Ops Team has no Morvane server agent/);
      assert.match(await refused.textContent(), /Nothing was moved\. Your messages are where they were\./);
      // Nothing moved: the row is still there and selected, and no toast was shown.
      assert.equal(await row(page, 1).getAttribute("aria-selected"), "true");
      assert.deepEqual(await toasts(page), []);
      await refused.getByRole("button", { name: "Choose a local folder…" }).click();
      await moveDialog(page).waitFor();
      assert.equal(await refused.count(), 0);
      await moveDialog(page).locator('[data-folder="0:19"]').click();
      await moveDialog(page).getByRole("button", { name: "Move", exact: true }).click();
      await page.waitForFunction(() => window.__toasts.includes("Moving 1 message to Archive 2019…"));
      // Cancel closes the refusal and leaves things as they were.
      await row(page, 1).click();
      await page.getByRole("button", { name: "Move to" }).click();
      await moveDialog(page).locator('[data-folder="2:23"]').click();
      await moveDialog(page).getByRole("button", { name: "Copy", exact: true }).click();
      await refused.getByRole("button", { name: "Cancel" }).click();
      await refused.waitFor({ state: "detached" });
      assert.equal(await moveDialog(page).count(), 0);
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("a new local folder: a name with “/” or only blanks is refused by the button and by Enter", async () => {
    const g = await open();
    const { page } = g;
    try {
      await folderMenu(page, "New local folder…", 1, "Inbox");
      const create = page.getByRole("dialog", { name: "New local folder" });
      await create.getByText("In demo.user@northwind.example · On this computer.", { exact: false }).waitFor();
      const name = create.getByRole("textbox", { name: "Folder name" });
      assert.equal(await name.evaluate((e) => e === document.activeElement), true);
      for (const bad of ["a/b", "  "]) {
        await name.fill(bad);
        assert.equal(await create.getByRole("button", { name: "Create" }).isDisabled(), true);
        await name.press("Enter");
        assert.equal(await create.count(), 1, `Enter with ${JSON.stringify(bad)}`);
      }
      await name.fill("Receipts");
      await name.press("Enter");
      await create.waitFor({ state: "detached" });
      const folders = await page.evaluate(() => window.__rulesDemo.api.localFolders(1));
      assert.deepEqual(folders.map((f) => f.name), ["Statements", "Tax 2025", "Receipts"]);
      g.assertClean();
    } finally {
      await page.close();
    }
  });
});

describe("transfers against a core without the commands", () => {
  const loc = { id: 9, account_id: account.id, parent_id: null, name: "Kept here", kind: "user", unread: 0, total: 3, local: true };
  const answers = {
    account_list: { ok: [account] },
    folders_list: {
      ok: [
        { id: 1, account_id: account.id, parent_id: null, name: "Inbox", kind: "inbox", unread: 0, total: 1 },
        { id: 2, account_id: account.id, parent_id: null, name: "Archive", kind: "user", unread: 0, total: 0 },
        loc,
      ],
    },
    messages_page: { ok: { total: 1, items: page1.items } },
    message_get: { err: { kind: "notfound", message: "gone" } },
    messages_set_flags: { ok: null },
    settings_get: { ok: settings },
    settings_set: { ok: null },
    sync_status: { ok: { accounts: [], cache_bytes: 0, cache_budget: 0 } },
    drafts_open: { ok: [] },
  };

  test("the panel is empty, the dialogs show the failure's text, and only the failed transfer is toasted", async () => {
    const g = await open((page) => installFakeBridge(page, { answers }));
    const { page } = g;
    try {
      // A copy goes through transfer, which fails: the one toast.
      await row(page, 1).click();
      await page.getByRole("button", { name: "Move to" }).click();
      await moveDialog(page).locator(`[data-folder="${account.id}:2"]`).click();
      await moveDialog(page).getByRole("button", { name: "Copy", exact: true }).click();
      await page.waitForFunction(() => window.__toasts.length === 1);
      assert.deepEqual(await toasts(page), ["Command transfer not found"]);

      // A progress event gives the status bar its transfers item; the panel's own load fails.
      await page.waitForFunction(() => window.__bridgeListeners().includes("transfer://progress"));
      await page.evaluate(() =>
        window.__bridgeEmit("transfer://progress", {
          type: "transfer_progress",
          transfer: { id: 3, mode: "move", state: "running", done: 0, total: 3, target: { account_id: null, folder_id: 9, local: true, path: "Kept here" } },
        }),
      );
      await page.locator("footer[aria-label=Status] button", { hasText: "Moving" }).click();
      const p = panel(page);
      await p.waitFor();
      await page.waitForFunction(() => window.__bridgeCalls.some((c) => c.cmd === "transfers_list"));
      await page.waitForTimeout(100);
      assert.equal(await p.locator(".rl-empty").textContent(), "Moves and copies between accounts and local folders appear here.");
      assert.equal(await p.locator(".mv-xf-summary").textContent(), "Nothing in progress");
      assert.equal(await p.locator(".rl-error").count(), 0);
      await page.keyboard.press("Escape");
      await p.waitFor({ state: "detached" });

      // New, rename and delete show the failure under their field.
      await folderMenu(page, "New local folder…", account.id, "Inbox");
      const create = page.getByRole("dialog", { name: "New local folder" });
      await create.getByRole("textbox", { name: "Folder name" }).fill("Receipts");
      await create.getByRole("button", { name: "Create" }).click();
      await create.locator(".rl-error", { hasText: "Command folder_create not found" }).waitFor();
      await create.getByRole("button", { name: "Cancel" }).click();

      await folderMenu(page, "Rename…", account.id, "Kept here");
      const rename = page.getByRole("dialog", { name: "Rename folder" });
      assert.equal(await rename.getByRole("textbox", { name: "Folder name" }).inputValue(), "Kept here");
      await rename.getByRole("textbox", { name: "Folder name" }).fill("Kept");
      await rename.getByRole("textbox", { name: "Folder name" }).press("Enter");
      await rename.locator(".rl-error", { hasText: "Command folder_rename not found" }).waitFor();
      await rename.getByRole("button", { name: "Cancel" }).click();

      await folderMenu(page, "Delete folder…", account.id, "Kept here");
      const del = page.getByRole("alertdialog", { name: "Delete local folder" });
      await del.locator(".rl-error", { hasText: "Command folder_delete_preview not found" }).waitFor();
      assert.equal(await del.locator("h2").textContent(), "Delete “Kept here”?");
      assert.equal(await del.getByText("Checking…").count(), 0);
      assert.equal(await del.getByRole("button", { name: "Delete" }).isDisabled(), true);
      const preview = await page.evaluate(() => window.__bridgeCalls.find((c) => c.cmd === "folder_delete_preview").body);
      assert.deepEqual(preview, { folder: { account_id: account.id, folder_id: 9, local: true, path: "Kept here" } });
      await del.getByRole("button", { name: "Cancel" }).click();

      assert.deepEqual(await toasts(page), ["Command transfer not found"]);
      g.assertClean();
    } finally {
      await page.close();
    }
  });
});
