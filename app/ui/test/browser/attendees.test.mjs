// The event editor's attendee field on the in-page demo: typed addresses are kept, and it
// offers what compose's recipient fields offer.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { serveDist } from "../harness/serve.mjs";
import { eventually, guardedPage, launchBrowser } from "../harness/browser.mjs";

let server;
let dist;
let browser;
before(async () => {
  dist = await mkdtemp(join(tmpdir(), "morvane-attendees-"));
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

/** A new event's editor on 2026-03-10, with its title filled in. */
async function newEvent(title) {
  const g = await guardedPage(browser.context);
  const { page } = g;
  await page.setViewportSize({ width: 1280, height: 860 });
  await page.addInitScript(() => localStorage.setItem("morvane.pim.prefs", JSON.stringify({ calView: "day" })));
  await page.clock.install({ time: new Date("2026-03-10T10:00:00+01:00") });
  await page.goto(`${server.url}/?day=2026-03-10`);
  await page.getByRole("navigation", { name: "My calendars" }).getByText("Team", { exact: true }).waitFor();
  await page.keyboard.press("Control+n");
  const editor = page.getByRole("dialog", { name: "New event" });
  await editor.waitFor();
  await editor.getByRole("textbox", { name: "Title" }).fill(title);
  return { ...g, editor, field: editor.getByLabel("Invite attendees", { exact: true }) };
}

async function savedAttendees(page, subject) {
  return page.evaluate(async (s) => {
    const list = await window.__mock.calendar_range({ account_id: 1, folder_id: 16, start: Date.parse("2026-03-01"), end: Date.parse("2026-04-01") });
    const ev = list.find((e) => e.subject === s);
    return ev ? ev.attendees.map((a) => a.addr.email) : null;
  }, subject);
}

describe("attendee field", () => {
  test("a typed address for which nothing is suggested is kept, and the invitation goes to it", async () => {
    // Enter at once and at a person's pace (before and after the suggestion wait), and Send
    // pressed while the address is still only typed.
    for (const [title, delay, commit] of [
      ["Quick", 0, "Enter"],
      ["Slow", 60, "Enter"],
      ["Unconfirmed", 0, "Send"],
    ]) {
      const g = await newEvent(title);
      try {
        await g.field.pressSequentially("new.person@nowhere.example", { delay });
        if (commit === "Enter") {
          await g.field.press("Enter");
          await g.editor.getByText("new.person@nowhere.example", { exact: true }).waitFor();
          assert.equal(await g.field.inputValue(), "");
        }
        await g.editor.getByRole("button", { name: /^(Send|Save)$/ }).click();
        await g.page.getByText("Invitation sent", { exact: true }).waitFor();
        await eventually(() => savedAttendees(g.page, title), ["new.person@nowhere.example"], title);
        g.assertClean();
      } finally {
        await g.page.close();
      }
    }
  });

  test("Enter adds the typed address, not a suggestion left from the text typed before it", async () => {
    const g = await newEvent("Stale");
    try {
      await g.field.pressSequentially("priya");
      await g.editor.getByRole("option", { name: /priya\.raman@orvix\.example/ }).waitFor();
      await g.field.pressSequentially("@nowhere.example");
      await g.field.press("Enter");
      await g.editor.getByText("priya@nowhere.example", { exact: true }).waitFor();
      await g.editor.getByRole("button", { name: "Send" }).click();
      await g.page.getByText("Invitation sent", { exact: true }).waitFor();
      await eventually(() => savedAttendees(g.page, "Stale"), ["priya@nowhere.example"]);
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });

  test("suggestions are those of compose's recipient fields, recent recipients included", async () => {
    const g = await newEvent("Suggested");
    try {
      // Sam Oduya is a recent recipient of the compose demo, not a contact of any address book.
      await g.field.pressSequentially("oduya");
      const option = g.editor.getByRole("option", { name: /sam\.oduya@orvix\.example/ });
      await option.waitFor();
      assert.match(await option.textContent(), /Recent$/);
      await g.field.press("Enter");
      await g.editor.getByText("Sam Oduya", { exact: true }).waitFor();
      await g.field.pressSequentially("Priya");
      const contact = g.editor.getByRole("option", { name: /priya\.raman@orvix\.example/ });
      await contact.waitFor();
      assert.match(await contact.textContent(), /Contact$/);
      await g.field.press("Tab");
      await g.editor.getByRole("button", { name: "Send" }).click();
      await g.page.getByText("Invitation sent", { exact: true }).waitFor();
      await eventually(() => savedAttendees(g.page, "Suggested"), ["sam.oduya@orvix.example", "priya.raman@orvix.example"]);
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });
});
