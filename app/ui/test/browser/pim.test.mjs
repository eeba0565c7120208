// The PIM support on the in-page demo: drops on the calendar and the import dialog.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { serveDist } from "../harness/serve.mjs";
import { guardedPage, launchBrowser, until, TEST_NOW } from "../harness/browser.mjs";

let server;
let dist;
let browser;
before(async () => {
  dist = await mkdtemp(join(tmpdir(), "morvane-pim-"));
  await build({
    configFile: false,
    logLevel: "error",
    root: fileURLToPath(new URL("./pim", import.meta.url)),
    oxc: { jsx: { runtime: "automatic" } },
    build: { outDir: dist, emptyOutDir: true, assetsInlineLimit: 0, modulePreload: { polyfill: false } },
  });
  [server, browser] = await Promise.all([serveDist({ dist }), launchBrowser()]);
});
after(async () => {
  await browser?.close();
  await server?.close();
  if (dist) await rm(dist, { recursive: true, force: true });
});

const ics = (events) =>
  [
    "BEGIN:VCALENDAR",
    "VERSION:2.0",
    ...events.flatMap(([uid, day]) => [
      "BEGIN:VEVENT",
      `UID:${uid}`,
      `DTSTART:202608${day}T090000Z`,
      `DTEND:202608${day}T100000Z`,
      `SUMMARY:Planning ${uid}`,
      "END:VEVENT",
    ]),
    "END:VCALENDAR",
    "",
  ].join("\r\n");

/** Drops files on the calendar the way a browser delivers them. */
async function drop(page, files) {
  const area = page.getByRole("region", { name: "Calendar" });
  const transfer = await page.evaluateHandle((list) => {
    const dt = new DataTransfer();
    for (const [name, text] of list) dt.items.add(new File([text], name));
    return dt;
  }, files);
  await area.dispatchEvent("dragenter", { dataTransfer: transfer });
  await area.dispatchEvent("dragover", { dataTransfer: transfer });
  await area.dispatchEvent("drop", { dataTransfer: transfer });
}

describe("PIM imports on the demo", () => {
  test("dropping notes.txt and team.ics on the calendar imports only team.ics", async () => {
    const g = await guardedPage(browser.context);
    const { page } = g;
    try {
      await page.goto(server.url + "/");
      await page.getByRole("navigation", { name: "My calendars" }).getByText("Team", { exact: true }).waitFor();
      await drop(page, [
        ["notes.txt", "just some notes"],
        ["team.ics", ics([["t1@x", "03"], ["t2@x", "04"]])],
      ]);
      await page.getByRole("alert").filter({ hasText: "Only .ics and .vcf files can be imported." }).waitFor();
      const dialog = page.getByRole("dialog", { name: "Import team.ics" });
      await dialog.waitFor();
      await dialog.getByRole("button", { name: "Import 2 events" }).click();
      await page.locator("#imported", { hasText: "2/0@1:16" }).waitFor();
      assert.equal(await page.getByRole("dialog").count(), 0);
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("the count of new items is singular for one", async () => {
    const g = await guardedPage(browser.context);
    const { page } = g;
    try {
      await page.goto(server.url + "/");
      await page.getByRole("navigation", { name: "My calendars" }).getByText("Team", { exact: true }).waitFor();
      const vcf = (names) => names.map((n) => `BEGIN:VCARD\r\nVERSION:3.0\r\nFN:${n}\r\nEMAIL:${n.toLowerCase()}@example.org\r\nEND:VCARD\r\n`).join("");
      for (const [name, text, want] of [
        ["one.ics", ics([["s1@x", "05"]]), "1 new event"],
        ["two.ics", ics([["s2@x", "06"], ["s3@x", "07"]]), "2 new events"],
        ["one.vcf", vcf(["Ines"]), "1 new contact"],
        ["two.vcf", vcf(["Ines", "Omar"]), "2 new contacts"],
      ]) {
        await drop(page, [[name, text]]);
        const dialog = page.getByRole("dialog", { name: `Import ${name}` });
        await dialog.locator(".pim-import-counts").waitFor();
        assert.equal(await dialog.locator(".pim-import-counts > span").first().textContent(), want);
        await dialog.getByRole("button", { name: "Cancel" }).click();
        await dialog.waitFor({ state: "detached" });
      }
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("3 new and 2 duplicates: Import 3 events when skipping, Import 5 events when updating", async () => {
    const g = await guardedPage(browser.context);
    const { page } = g;
    try {
      await page.goto(server.url + "/");
      await page.getByRole("navigation", { name: "My calendars" }).getByText("Team", { exact: true }).waitFor();
      await drop(page, [["first.ics", ics([["d1@x", "10"], ["d2@x", "11"]])]]);
      await page.getByRole("dialog", { name: "Import first.ics" }).getByRole("button", { name: "Import 2 events" }).click();
      await page.locator("#imported", { hasText: "2/0" }).waitFor();

      await drop(page, [["team.ics", ics([["d1@x", "10"], ["d2@x", "11"], ["n1@x", "12"], ["n2@x", "13"], ["n3@x", "14"]])]]);
      const dialog = page.getByRole("dialog", { name: "Import team.ics" });
      await dialog.waitFor();
      const policy = dialog.getByRole("group", { name: "Items already present" });
      assert.equal(await policy.getByRole("radio", { name: "Skip them" }).isChecked(), true);
      await dialog.getByRole("button", { name: "Import 3 events" }).waitFor();
      await policy.getByRole("radio", { name: "Update them" }).check();
      await dialog.getByRole("button", { name: "Import 5 events" }).waitFor();
      assert.deepEqual(await dialog.locator(".pim-tag").allTextContents(), ["Duplicate", "Duplicate", "New", "New", "New"]);
      await dialog.getByRole("button", { name: "Import 5 events" }).click();
      await page.locator("#imported", { hasText: "5/0@1:16" }).waitFor();
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("the sidebar's menu shows only one calendar and recolours it", async () => {
    const g = await guardedPage(browser.context);
    const { page } = g;
    try {
      await page.goto(server.url + "/");
      const nav = page.getByRole("navigation", { name: "My calendars" });
      await nav.getByText("Team", { exact: true }).waitFor();
      await nav.getByRole("button", { name: "Options for Team" }).click();
      await page.getByRole("menuitem", { name: "Show only this calendar" }).click();
      const shown = () => nav.getByRole("checkbox").evaluateAll((l) => l.map((c) => `${c.getAttribute("aria-label")}=${c.checked}`));
      assert.deepEqual(await shown(), ["Show Calendar (Demo User)=false", "Show Team (Demo User)=true", "Show Calendar (Ops Team)=false"]);
      await nav.getByRole("checkbox", { name: "Show Calendar (Ops Team)" }).check({ force: true });
      assert.deepEqual(await shown(), ["Show Calendar (Demo User)=false", "Show Team (Demo User)=true", "Show Calendar (Ops Team)=true"]);
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("the editor's draft is written at once when the page is hidden, else 1 s after typing stops", async () => {
    // The pause runs on the page's fake clock, which belongs to the whole browser context: this
    // test has a browser of its own.
    const own = await launchBrowser();
    const g = await guardedPage(own.context);
    const { page } = g;
    try {
      await page.clock.install({ time: TEST_NOW });
      await page.goto(server.url + "/");
      // The page's clock (installed at the harness's TEST_NOW), not the real one.
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 60_000);
      const stored = () => page.evaluate(() => JSON.parse(localStorage.getItem("morvane.pim.drafts") ?? "{}")["event:new:fixture"]?.data.form.subject ?? null);
      const subject = page.getByRole("textbox", { name: "Subject" });
      await subject.fill("a");
      await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
      // The clock stands still: only the hidden page's flush can write it.
      await until(async () => (await stored()) === "a", "the draft written when hidden");
      await subject.fill("ab");
      await page.clock.runFor(999);
      assert.equal(await stored(), "a");
      await page.clock.runFor(1);
      await until(async () => (await stored()) === "ab", "the draft written after the pause");
      await page.locator("#saved").waitFor();
      g.assertClean();
    } finally {
      await own.close();
    }
  });
});
