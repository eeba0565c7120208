// Printing on the demo, with the browser's print function replaced by a recorder: what the
// page shows at the moment it prints, and what is left afterwards.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { serveDist } from "../harness/serve.mjs";
import { guardedPage, launchBrowser } from "../harness/browser.mjs";

let server;
let browser;
before(async () => {
  [server, browser] = await Promise.all([serveDist(), launchBrowser()]);
});
after(async () => {
  await browser?.close();
  await server?.close();
});

async function open() {
  const g = await guardedPage(browser.context);
  await g.page.addInitScript(() => {
    window.__printed = [];
    window.print = () => {
      const message = document.getElementById("mv-print-message");
      const pim = document.getElementById("pim-print-root");
      window.__printed.push({
        message: message?.innerText ?? "",
        labels: [...(message?.querySelectorAll("th") ?? [])].map((th) => th.textContent),
        // The page cannot look into the frame: its document as given, and the height it was sized to.
        frame: new DOMParser().parseFromString(message?.querySelector("iframe")?.srcdoc ?? "", "text/html").body.textContent.trim(),
        frameHeight: parseFloat(message?.querySelector("iframe")?.style.height ?? "") || 0,
        pim: pim?.innerText ?? "",
        pimPrinting: document.documentElement.classList.contains("pim-printing"),
        title: document.title,
      });
    };
  });
  await g.page.goto(server.url + "/");
  return g;
}

const printed = (page) => page.evaluate(() => window.__printed);

describe("printing on the demo", () => {
  test("a message prints its header rows and body, once for two quick requests", async () => {
    const g = await open();
    const { page } = g;
    try {
      await page.waitForSelector("[role=listbox] [role=option] .mv-msg-from");
      await page.locator("[role=listbox] [role=option]").first().click();
      await page.waitForSelector('[data-reader="message"]');
      for (let i = 0; i < 2; i++) {
        await page.getByRole("button", { name: "More actions" }).click();
        await page.getByRole("menuitem", { name: "Print" }).click();
      }
      await page.waitForFunction(() => window.__printed.length > 0);
      await page.waitForTimeout(1200);
      const out = await printed(page);
      assert.equal(out.length, 1);
      // The demo's message has no Cc and no attachments.
      assert.deepEqual(out[0].labels, ["From:", "Sent:", "To:", "Subject:"]);
      assert.ok(out[0].frame.length > 0, "the body is in the frame");
      assert.ok(out[0].frameHeight > 50, `the frame was sized to its document (${out[0].frameHeight} px)`);
      assert.equal(out[0].pimPrinting, false);
      // The host is emptied 500 ms after printing.
      assert.equal(await page.locator("#mv-print-message").innerHTML(), "");
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("a contact card prints with its name as the title; leaving People clears the print", async () => {
    const g = await open();
    const { page } = g;
    try {
      await page.getByRole("button", { name: "People" }).click();
      await page.waitForSelector(".ct-row .ct-row-name");
      await page.locator('.ct-row[data-row="0"]').click();
      const name = await page.locator(".ct-card h2").innerText();
      await page.keyboard.press("Control+p");
      const dialog = page.getByRole("dialog", { name: "Print contacts" });
      await dialog.waitFor();
      assert.equal(await dialog.locator("p").first().innerText(), `Full details of ${name}.`);
      await dialog.getByRole("button", { name: "Print…" }).click();
      await page.waitForFunction(() => window.__printed.length > 0);
      const [out] = await printed(page);
      assert.equal(out.title, name);
      assert.ok(out.pimPrinting);
      assert.match(out.pim, new RegExp(name));
      await dialog.waitFor({ state: "detached" });

      await page.getByRole("navigation", { name: "Apps" }).getByRole("button", { name: "Mail" }).click();
      await page.waitForFunction(() => !document.documentElement.classList.contains("pim-printing"));
      assert.equal(await page.locator("#pim-print-root").innerHTML(), "");
      assert.notEqual(await page.title(), name);
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("the phone list of a search prints its heading and rows", async () => {
    const g = await open();
    const { page } = g;
    try {
      await page.getByRole("button", { name: "People" }).click();
      await page.waitForSelector(".ct-row .ct-row-name");
      await page.getByRole("searchbox", { name: "Search people" }).fill("müller");
      await page.waitForFunction(() => {
        const t = document.querySelector(".ct-count").textContent;
        return /contacts$/.test(t) && t !== "2,400 contacts";
      });
      const n = Number((await page.locator(".ct-count").innerText()).replace(/\D/g, ""));
      await page.getByRole("button", { name: "More" }).first().click();
      await page.getByRole("menuitem", { name: "Print…" }).click();
      const dialog = page.getByRole("dialog", { name: "Print contacts" });
      assert.equal(await dialog.getByLabel("Print style").inputValue(), "list");
      assert.equal(await dialog.locator("p").first().innerText(), `Name, company, email and phone for ${n} contacts matching the search.`);
      await dialog.getByRole("button", { name: "Print…" }).click();
      await page.waitForFunction(() => window.__printed.length > 0);
      const [out] = await printed(page);
      assert.match(out.pim, /^Contacts matching "müller"/);
      const rowsPrinted = await page.locator("#pim-print-root tbody tr").count();
      assert.equal(rowsPrinted, n);
      g.assertClean();
    } finally {
      await page.close();
    }
  });
});
