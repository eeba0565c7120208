// The calendar's import dialog on the in-page demo: it offers the files a drop takes.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { serveDist } from "../harness/serve.mjs";
import { guardedPage, launchBrowser } from "../harness/browser.mjs";

let server;
let dist;
let browser;
before(async () => {
  dist = await mkdtemp(join(tmpdir(), "morvane-import-dialog-"));
  await build({
    configFile: false,
    logLevel: "error",
    root: fileURLToPath(new URL("./calendar", import.meta.url)),
    oxc: { jsx: { runtime: "automatic" } },
    build: { outDir: dist, emptyOutDir: true, assetsInlineLimit: 0, modulePreload: { polyfill: false } },
  });
  [server, browser] = await Promise.all([serveDist({ dist }), launchBrowser({ timezoneId: "Europe/Berlin", locale: "en-US" })]);
});
after(async () => {
  await browser?.close();
  await server?.close();
  if (dist) await rm(dist, { recursive: true, force: true });
});

const VCARD = ["BEGIN:VCARD", "VERSION:3.0", "FN:Ada Park", "EMAIL:ada.park@example.org", "END:VCARD", ""].join("\r\n");

describe("import dialog", () => {
  test("the calendar's file dialog offers .ics and .vcf, as a drop does, and a chosen .vcf opens the dialog with its one target selector labelled once", async () => {
    const g = await guardedPage(browser.context);
    const { page } = g;
    try {
      await page.goto(`${server.url}/?day=2026-03-10`);
      await page.getByRole("navigation", { name: "My calendars" }).getByText("Team", { exact: true }).waitFor();
      await page.locator(".cal-new button").nth(1).click();
      const [chooser] = await Promise.all([
        page.waitForEvent("filechooser"),
        page.getByRole("menuitem", { name: /^Import from file/ }).click(),
      ]);
      assert.equal(chooser.isMultiple(), true);
      const accept = await chooser.element().getAttribute("accept");
      assert.deepEqual(accept.split(",").sort(), [".ics", ".vcf"]);
      await chooser.setFiles({ name: "people.vcf", mimeType: "text/vcard", buffer: Buffer.from(VCARD) });
      const dialog = page.getByRole("dialog", { name: "Import people.vcf" });
      await dialog.waitFor();
      // One selector, labelled once on screen ("Add to") and named for assistive technology.
      await dialog.getByRole("combobox", { name: "Import into" }).waitFor();
      const target = await dialog.locator(".pim-import-target").innerText();
      assert.equal(target.split("\n")[0].trim(), "Add to");
      assert.doesNotMatch(target, /Import into/);
      g.assertClean();
    } finally {
      await page.close();
    }
  });
});
