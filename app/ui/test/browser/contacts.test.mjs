// The People page on the demo: the letter bar, search, selection, deletion and moving a contact
// to another account's address book.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { serveDist } from "../harness/serve.mjs";
import { eventually, guardedPage, launchBrowser } from "../harness/browser.mjs";

let server;
let browser;
before(async () => {
  [server, browser] = await Promise.all([serveDist(), launchBrowser()]);
});
after(async () => {
  await browser?.close();
  await server?.close();
});

async function people() {
  const g = await guardedPage(browser.context);
  await g.page.goto(server.url + "/");
  await g.page.getByRole("button", { name: "People" }).click();
  await g.page.waitForSelector(".ct-row .ct-row-name");
  return g;
}

/** The names of the rows in list order, with their row numbers. */
const rows = (page) =>
  page.$$eval(".ct-row[data-row]", (els) =>
    els
      .map((e) => ({ row: Number(e.dataset.row), name: e.querySelector(".ct-row-name")?.textContent ?? null, selected: e.getAttribute("aria-selected") === "true" }))
      .sort((a, b) => a.row - b.row),
  );

describe("People on the demo", () => {
  test("the letter bar jumps, and a search hides it", async () => {
    const g = await people();
    const { page } = g;
    try {
      const bar = page.getByRole("toolbar", { name: "Jump to letter" });
      await bar.getByRole("button", { name: "Jump to M" }).click();
      // Scrolled, and the rows at the new place drawn.
      await page.waitForFunction(() => {
        const list = document.querySelector(".ct-list");
        const row = Math.round(list.scrollTop / 52);
        return list.scrollTop > 0 && [row - 1, row].every((r) => list.querySelector(`.ct-row[data-row="${r}"] .ct-row-name`));
      });
      const top = await page.locator(".ct-list").evaluate((el) => Math.round(el.scrollTop / 52));
      const at = (await rows(page)).find((r) => r.row === top);
      assert.match(at.name, /^M/);
      const before = (await rows(page)).find((r) => r.row === top - 1);
      assert.doesNotMatch(before.name, /^M/);
      assert.equal(await bar.locator(".ct-letter-current").innerText(), "M");

      // One search box on the page: the people search, not the mail one too.
      const boxes = await page.evaluate(() =>
        [...document.querySelectorAll("input")]
          .filter((i) => /^search/i.test(i.getAttribute("aria-label") ?? "") && i.checkVisibility({ visibilityProperty: true }))
          .map((i) => i.getAttribute("aria-label") ?? i.placeholder),
      );
      assert.deepEqual(boxes, ["Search people"]);
      await page.getByRole("searchbox", { name: "Search people" }).fill("müller");
      await page.waitForFunction(() => { const t = document.querySelector(".ct-count").textContent; return /^\d[\d,]* contacts$/.test(t) && t !== "2,400 contacts"; });
      const matches = Number((await page.locator(".ct-count").innerText()).replace(/\D/g, ""));
      assert.ok(matches > 30, `${matches} match`);
      assert.equal(await page.getByRole("toolbar", { name: "Jump to letter" }).count(), 0);
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("Shift-click from row 5 to row 2 selects rows 2 to 5", async () => {
    const g = await people();
    const { page } = g;
    try {
      await page.locator('.ct-row[data-row="5"]').click();
      await page.locator('.ct-row[data-row="2"]').click({ modifiers: ["Shift"] });
      const selected = (await rows(page)).filter((r) => r.selected).map((r) => r.row);
      assert.deepEqual(selected, [2, 3, 4, 5]);
      assert.match(await page.locator(".ct-count").innerText(), /· 4 selected/);
      await page.locator('.ct-row[data-row="7"]').click({ modifiers: ["Control"] });
      assert.match(await page.locator(".ct-count").innerText(), /· 5 selected/);
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("Send as vCard shows a new message with the contact's .vcf attached, in one draft", async () => {
    const g = await people();
    const { page } = g;
    try {
      await page.locator('.ct-row[data-row="0"]').click();
      const name = await page.locator(".ct-card h2").innerText();
      await page.locator(".ct-card").getByRole("button", { name: "More" }).click();
      await page.getByRole("menuitem", { name: "Send as vCard" }).click();
      // The new message comes into view where it was asked for, as the desktop's window does.
      const compose = page.locator(".mv-compose");
      await compose.locator(".mv-body-editor").waitFor({ state: "visible" });
      assert.equal(await page.getByRole("main").getAttribute("aria-label"), "Mail");
      await compose.locator(".mv-att .mv-att-name").first().waitFor();
      const chips = await compose.locator(".mv-att").evaluateAll((els) =>
        els.map((e) => ({ name: e.querySelector(".mv-att-name").textContent, failed: e.classList.contains("mv-att-failed"), size: e.querySelector(".mv-att-size")?.textContent ?? null })),
      );
      assert.equal(chips.length, 1);
      assert.deepEqual({ ...chips[0], size: /^\d+ B$/.test(chips[0].size ?? "") }, { name: `${name}.vcf`, failed: false, size: true });
      assert.equal(await page.locator(".mv-compose-error").count(), 0);
      assert.equal(await compose.locator(".mv-subject").inputValue(), name);
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("the delete dialog names one contact and its account, or several, and deletes", async () => {
    const g = await people();
    const { page } = g;
    try {
      await page.locator('.ct-row[data-row="0"]').click();
      const name = await page.locator(".ct-card h2").innerText();
      await page.keyboard.press("Delete");
      const dialog = page.getByRole("dialog", { name: "Delete contact?" });
      await dialog.waitFor();
      assert.equal(await dialog.locator("p").innerText(), `${name} will be deleted from demo.user@northwind.example.`);
      await dialog.getByRole("button", { name: "Cancel" }).click();

      await page.locator('.ct-row[data-row="1"]').click({ modifiers: ["Shift"] });
      await page.getByRole("button", { name: "Delete" }).first().click();
      const many = page.getByRole("dialog", { name: "Delete 2 contacts?" });
      await many.waitFor();
      assert.equal(await many.locator("p").innerText(), "They will be deleted from their address books on the server.");
      await many.getByRole("button", { name: "Delete" }).click();
      await page.getByText("Deleted 2 contacts").waitFor();
      // The toast has the main window's look, as a mail toast drawn beside it.
      const looks = await page.evaluate(() => {
        const host = document.createElement("div");
        host.className = "mv-toast-host";
        const mail = document.createElement("div");
        mail.className = "mv-toast";
        mail.textContent = "Moved 1 message";
        host.append(mail);
        document.body.append(host);
        const look = (el) => {
          const cs = getComputedStyle(el);
          const r = el.getBoundingClientRect();
          return {
            centre: Math.round(r.left + r.width / 2),
            bottom: Math.round(r.bottom),
            ...Object.fromEntries(["backgroundColor", "color", "borderRadius", "paddingTop", "paddingLeft", "fontSize", "fontFamily", "boxShadow", "borderTopWidth"].map((k) => [k, cs[k]])),
          };
        };
        const out = [look(host.firstChild), look([...document.querySelectorAll(".pk-toast")].find((t) => t.textContent.includes("Deleted 2 contacts")))];
        host.remove();
        return out;
      });
      assert.deepEqual(looks[1], looks[0]);
      await page.waitForFunction(() => /^2,398 contacts/.test(document.querySelector(".ct-count").textContent));
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("a new contact fills its display name, stops at three addresses, and saved into account 2 shows there", async () => {
    const g = await people();
    const { page } = g;
    try {
      await page.getByRole("button", { name: "New contact" }).click();
      const editor = page.getByRole("dialog", { name: "New contact" });
      await editor.getByLabel("First name").fill("Zelda");
      await editor.getByLabel("Last name").fill("Quartermaine");
      assert.equal(await editor.getByLabel("Display name").inputValue(), "Zelda Quartermaine");
      for (let i = 1; i <= 3; i++) {
        await editor.getByRole("button", { name: "Add email" }).click();
        await editor.getByLabel(`Email ${i}`, { exact: true }).fill(`zelda${i}@example.com`);
      }
      assert.equal(await editor.getByRole("button", { name: "Add email" }).count(), 0);
      await editor.getByText("ActiveSync stores up to three email addresses.").waitFor();
      const book = editor.getByLabel("Address book");
      const second = await book.locator("option").evaluateAll((opts) => opts.find((o) => o.textContent.includes("ops"))?.value);
      assert.ok(second, "account 2 has an address book");
      await book.selectOption(second);
      await editor.getByRole("button", { name: "Save" }).click();
      await page.getByText("Contact created").waitFor();
      await eventually(() => page.locator(".ct-card h2").innerText(), "Zelda Quartermaine");
      assert.match(await page.locator(".ct-card-book").innerText(), /ops/);
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("moving a contact to account 2's address book", async () => {
    const g = await people();
    const { page } = g;
    try {
      await page.locator('.ct-row[data-row="3"]').click();
      const name = await page.locator(".ct-card h2").innerText();
      await page.getByRole("button", { name: "Edit" }).click();
      const editor = page.getByRole("dialog", { name: "Edit contact" });
      const book = editor.getByLabel("Address book");
      const second = await book.locator("option").evaluateAll((opts) => opts.find((o) => o.textContent.includes("ops"))?.value);
      await book.selectOption(second);
      await editor.getByRole("button", { name: "Save" }).click();
      await page.getByText("Contact saved").waitFor();
      assert.equal(await page.locator(".ct-card h2").innerText(), name);
      await page.waitForFunction(() => /ops/.test(document.querySelector(".ct-card-book")?.innerText ?? ""));
      assert.match(await page.locator(".ct-card-book").innerText(), /ops/);
      g.assertClean();
    } finally {
      await page.close();
    }
  });
});

describe("People by keyboard", () => {
  test("Down from no anchor selects row 0; Shift extends; Enter opens the editor", async () => {
    const g = await people();
    const { page } = g;
    try {
      await page.locator(".ct-list").focus();
      await page.keyboard.press("ArrowDown");
      assert.deepEqual((await rows(page)).filter((r) => r.selected).map((r) => r.row), [0]);
      await page.keyboard.press("Shift+ArrowDown");
      await page.keyboard.press("Shift+ArrowDown");
      assert.deepEqual((await rows(page)).filter((r) => r.selected).map((r) => r.row), [0, 1, 2]);
      await page.keyboard.press("ArrowDown");
      assert.deepEqual((await rows(page)).filter((r) => r.selected).map((r) => r.row), [1]);
      await page.keyboard.press("Enter");
      await page.getByRole("dialog", { name: "Edit contact" }).waitFor();
      await page.keyboard.press("Escape");
      await page.getByRole("dialog", { name: "Edit contact" }).waitFor({ state: "detached" });
      await page.keyboard.press("Control+n");
      await page.getByRole("dialog", { name: "New contact" }).waitFor();
      g.assertClean();
    } finally {
      await page.close();
    }
  });
});
