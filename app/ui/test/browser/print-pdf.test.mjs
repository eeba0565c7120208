// Printing on the in-page demo, measured on paper: the page prints to a PDF (print media) while
// the print call is held by a recorder, and the PDF is turned into pages by poppler-utils.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { serveDist } from "../harness/serve.mjs";
import { eventually, guardedPage, launchBrowser } from "../harness/browser.mjs";
import { fakeBridgeScript } from "../harness/fakeBridge.mjs";
import { horizontalRules, inkExtent, pdfPages, pdfText } from "../harness/pdf.mjs";

const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==", "base64");
const A4 = { width: 210, height: 297, margin: 14 };

let server;
let browser;
let remote;
const remoteHits = [];
// When each remote picture was sent and each print started, on this process's monotonic clock
// (the page's is a fake one, and the page cannot look into the print frame): only their order is
// compared, so no day or wall-clock step can change it.
const served = new Map();
const printStarts = [];
before(async () => {
  remote = createServer((req, res) => {
    remoteHits.push(req.url);
    // Slow enough that a print which does not wait for pictures would miss it.
    setTimeout(() => res.writeHead(200, { "Content-Type": "image/png" }).end(PNG, () => served.set(req.url, performance.now())), 700);
  });
  await new Promise((ok) => remote.listen(0, "127.0.0.1", ok));
  [server, browser] = await Promise.all([serveDist(), launchBrowser()]);
});
after(async () => {
  await browser?.close();
  await server?.close();
  await new Promise((ok) => (remote ? remote.close(ok) : ok()));
});

// Playwright's own init script is refused in the script-less message frame, which the console
// reports; with the shell's bridge the demo's pictures ask for the shell's own scheme.
const frameNoise = (p) => /Blocked script execution in 'about:srcdoc'|net::ERR_UNKNOWN_URL_SCHEME/.test(p);

/** The demo with its backend in the page (`window.__mock`), a clock at `now`, and a recording print. */
async function open({ now = "2026-03-17T10:00:00", prefs } = {}) {
  const g = await guardedPage(browser.context);
  const { page } = g;
  await page.exposeFunction("__printStarted", () => printStarts.push(performance.now()));
  await page.addInitScript((p) => {
    if (p) localStorage.setItem("morvane.pim.prefs", JSON.stringify(p));
    window.__printed = [];
    window.print = () => {
      void window.__printStarted();
      window.__printed.push({ title: document.title });
    };
  }, prefs ?? null);
  await page.clock.install({ time: new Date(now) });
  await page.goto(server.url + "/?inpage=1");
  await page.waitForFunction(() => window.__mock !== undefined);
  const clean = () => assert.deepEqual(g.problems.filter((p) => !frameNoise(p)), []);
  return { page, clean };
}

// The clock belongs to the browser context that every test's page shares.
async function close(page) {
  await page.clock.resume();
  await page.close();
}

const printedCount = (page, n) => page.waitForFunction((k) => window.__printed.length >= k, n);
const toApp = (page, name) => page.getByRole("navigation", { name: "Apps" }).getByRole("button", { name }).click();

async function pdf(page) {
  await page.emulateMedia({ media: "print" });
  try {
    return await page.pdf({ format: "A4" });
  } finally {
    await page.emulateMedia({ media: null });
  }
}

/** Replaces the body, recipients and attachments of every message the demo opens. */
async function messagesAs(page, fields) {
  await page.evaluate((f) => {
    const get = window.__mock.message_get.bind(window.__mock);
    window.__mock.message_get = async (...args) => ({ ...(await get(...args)), cc: [], attachments: [], ...f });
  }, fields);
}

/** Opens the first message and prints it with the clean-up timer held, so the page can be measured. */
async function printFirstMessage(page) {
  await page.waitForSelector("[role=listbox] [role=option] .mv-msg-from");
  await page.locator("[role=listbox] [role=option]").first().click();
  await page.waitForSelector('[data-reader="message"]');
  // The page's fake clock (installed at the test's own instant), not the real one.
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 2000);
  await page.getByRole("button", { name: "More actions" }).click();
  await page.getByRole("menuitem", { name: "Print" }).click();
  await printedCount(page, 1);
}

describe("printed messages", () => {
  test("a message without Cc and attachments prints its header rows and body, and nothing else of the page", async () => {
    const { page, clean } = await open();
    try {
      await messagesAs(page, { html: "<p>Body of the printed message.</p>" });
      const listed = await page.locator("[role=listbox] [role=option] .mv-msg-subject").nth(3).innerText();
      await printFirstMessage(page);
      const text = (await pdfText(await pdf(page))).join("\n");
      const labels = text.match(/^\s*(From|Sent|To|Cc|Subject|Attachments):/gm).map((l) => l.trim());
      assert.deepEqual(labels, ["From:", "Sent:", "To:", "Subject:"]);
      assert.match(text, /Body of the printed message\./);
      assert.ok(!text.includes(listed), "the message list is not printed");
      assert.ok(!/New mail|Inbox/.test(text), "the window's own controls are not printed");
      clean();
    } finally {
      await close(page);
    }
  });

  test("a long message flows over several pages, whole, with no line cut at a page end", async () => {
    const { page, clean } = await open();
    try {
      const n = 150;
      const html = Array.from({ length: n }, (_, i) => `<p>Paragraph ${i + 1} of the long message, with some words to fill the line.</p>`).join("");
      await messagesAs(page, { html });
      await printFirstMessage(page);
      const doc = await pdf(page);
      const [pages, text] = await Promise.all([pdfPages(doc, 100), pdfText(doc)]);
      assert.ok(pages.length >= 4, `${pages.length} pages`);
      const seen = text.flatMap((t) => t.match(/Paragraph \d+/g) ?? []);
      assert.deepEqual(seen, Array.from({ length: n }, (_, i) => `Paragraph ${i + 1}`));
      // A line cut by the page end leaves ink down to the text area's edge, and its rest at the next page's top.
      const bottom = A4.height - A4.margin;
      pages.forEach((p, i) => {
        const ink = inkExtent(p);
        if (!ink) return;
        if (i < pages.length - 1) assert.ok(ink.bottom < bottom - 0.3, `page ${i + 1} ink ends at ${ink.bottom.toFixed(2)} mm`);
        if (i > 0) assert.ok(ink.top > A4.margin + 0.3, `page ${i + 1} ink starts at ${ink.top.toFixed(2)} mm`);
      });
      clean();
    } finally {
      await close(page);
    }
  });

  test("remote pictures: blocked ones are never requested, allowed ones are waited for", async () => {
    const { page, clean } = await open();
    try {
      const url = `http://127.0.0.1:${remote.address().port}`;
      const html = `<p>Pictures</p><img src="${url}/a.png" width="40" height="40"><p style="background:url(${url}/b.png)">b</p>`;
      await messagesAs(page, { html, remote_content_blocked: true });
      remoteHits.length = 0;
      await printFirstMessage(page);
      await page.waitForTimeout(900);
      assert.deepEqual(remoteHits, []);
      await page.clock.resume();
      await page.waitForFunction(() => document.getElementById("mv-print-message").childElementCount === 0);

      await messagesAs(page, { html, remote_content_blocked: false, remote_content_allowed: true });
      await page.locator("[role=listbox] [role=option]").nth(1).click();
      await page.waitForSelector('[data-reader="message"]');
      remoteHits.length = 0;
      served.clear();
      printStarts.length = 0;
      await page.getByRole("button", { name: "More actions" }).click();
      await page.getByRole("menuitem", { name: "Print" }).click();
      await printedCount(page, 2);
      await eventually(() => printStarts.length, 1, "the print's start is recorded");
      assert.ok(remoteHits.includes("/a.png"));
      assert.ok(served.has("/a.png") && served.get("/a.png") <= printStarts[0], "the picture had arrived when printing started");
      clean();
    } finally {
      await close(page);
    }
  });
});

describe("printed calendar", () => {
  test("a five-week month prints five rows of 46 mm, from Ctrl+P and Enter", async () => {
    const { page, clean } = await open({ prefs: { calView: "month" } });
    try {
      await toApp(page, "Calendar");
      await page.getByRole("heading", { name: "March 2026" }).waitFor();
      await page.keyboard.press("Control+p");
      const dialog = page.getByRole("dialog", { name: "Print calendar" });
      await dialog.waitFor();
      assert.equal(await dialog.getByLabel("Print style").inputValue(), "month");
      assert.match(await dialog.locator("p").first().innerText(), /^Prints \d+ visible calendars?: .+\. Choose a printer or "Save as PDF" in the next dialog\.$/);
      await page.keyboard.press("Enter");
      await printedCount(page, 1);
      await dialog.waitFor({ state: "detached" });
      const [{ title }] = await page.evaluate(() => window.__printed);
      assert.equal(title, "Calendar - March 2026");
      const doc = await pdf(page);
      const [pages, text] = await Promise.all([pdfPages(doc), pdfText(doc)]);
      assert.equal(pages.length, 1);
      assert.match(text[0], /^\s*March 2026\s*\n/);
      assert.ok(!text[0].includes("New event"), "the calendar page itself is not printed");
      const rules = horizontalRules(pages[0], { fromMm: A4.margin + 1, toMm: A4.width - A4.margin - 1 });
      // The heading row's top and bottom, then the bottom of each week.
      assert.equal(rules.length, 7, `rules at ${rules.map((r) => r.toFixed(1)).join(", ")} mm`);
      for (let i = 2; i < rules.length; i++) {
        const h = rules[i] - rules[i - 1];
        assert.ok(Math.abs(h - 46) <= 0.5, `week ${i - 1} is ${h.toFixed(2)} mm tall`);
      }
      clean();
    } finally {
      await close(page);
    }
  });

  test("Print… on an event prints the event's day in the Day style", async () => {
    const { page, clean } = await open({ prefs: { calView: "week" } });
    try {
      await toApp(page, "Calendar");
      const chip = page.locator(".cal-main [data-event-id][role=button]").first();
      await chip.waitFor();
      const subject = (await chip.getAttribute("aria-label")).split(",")[0];
      await chip.click();
      await page.getByRole("dialog", { name: subject }).getByRole("button", { name: "More" }).click();
      await page.getByRole("menuitem", { name: "Print…" }).click();
      const dialog = page.getByRole("dialog", { name: "Print calendar" });
      assert.equal(await dialog.getByLabel("Print style").inputValue(), "day");
      await dialog.getByRole("button", { name: "Print…" }).click();
      await printedCount(page, 1);
      const [{ title }] = await page.evaluate(() => window.__printed);
      const heading = await page.locator("#pim-print-root h1").innerText();
      assert.equal(title, `Calendar - ${heading}`);
      assert.match(heading, /^\w+day, \w+ \d+, 2026$/);
      assert.ok((await page.locator("#pim-print-root").innerText()).includes(subject));
      clean();
    } finally {
      await close(page);
    }
  });

  test("closing the calendar while its print waits leaves no print content and no pim-printing class", async () => {
    const { page, clean } = await open();
    try {
      const { content, arg } = fakeBridgeScript({ answers: { app_print: { hold: true, ok: null } } });
      await toApp(page, "Calendar");
      await page.getByRole("button", { name: "Print (Ctrl+P)" }).waitFor();
      // The shell's bridge arrives after the demo started: printing goes through app_print.
      await page.evaluate(content, arg);
      await page.getByRole("button", { name: "Print (Ctrl+P)" }).click();
      const dialog = page.getByRole("dialog", { name: "Print calendar" });
      await dialog.getByRole("button", { name: "Print…" }).click();
      await page.waitForFunction(() => window.__bridgeCalls.some((c) => c.cmd === "app_print"));
      const busy = dialog.getByRole("button", { name: "Preparing…" });
      assert.equal(await busy.getAttribute("aria-busy"), "true");
      assert.ok(await busy.isDisabled());
      assert.ok(await page.evaluate(() => document.documentElement.classList.contains("pim-printing")));
      assert.ok((await page.locator("#pim-print-root").innerText()).length > 0);
      // The view goes while the dialog is still up (a click that reaches the rail past the dialog).
      await page.evaluate(() => document.querySelector('nav[aria-label="Apps"] button[aria-label="Mail"]').click());
      await dialog.waitFor({ state: "detached" });
      const left = () =>
        page.evaluate(() => ({
          printing: document.documentElement.classList.contains("pim-printing"),
          host: document.getElementById("pim-print-root")?.childElementCount ?? 0,
        }));
      assert.deepEqual(await left(), { printing: false, host: 0 });
      await page.evaluate(() => window.__bridgeRelease("app_print"));
      await page.waitForTimeout(200);
      assert.deepEqual(await left(), { printing: false, host: 0 });
      clean();
    } finally {
      await close(page);
    }
  });

  test("a failing app_print ends Preparing… with its message and clears the print", async () => {
    const { page, clean } = await open();
    try {
      const { content, arg } = fakeBridgeScript({ answers: { app_print: { err: "current webview is not a WebviewWindow" } } });
      await toApp(page, "Calendar");
      await page.getByRole("button", { name: "Print (Ctrl+P)" }).waitFor();
      await page.evaluate(content, arg);
      await page.getByRole("button", { name: "Print (Ctrl+P)" }).click();
      const dialog = page.getByRole("dialog", { name: "Print calendar" });
      await dialog.getByLabel("Print style").selectOption("agenda");
      const details = dialog.getByRole("checkbox", { name: "Include locations and descriptions" });
      assert.ok(await details.isChecked());
      await details.focus();
      await page.keyboard.press("Enter");
      assert.equal(await dialog.getByRole("alert").innerText(), "current webview is not a WebviewWindow");
      // The button, the class and the print's content are put back around the message.
      await eventually(
        async () => ({
          enabled: await dialog.getByRole("button", { name: "Print…" }).isEnabled(),
          printing: await page.evaluate(() => document.documentElement.classList.contains("pim-printing")),
          content: await page.locator("#pim-print-root").innerHTML(),
        }),
        { enabled: true, printing: false, content: "" },
      );
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      clean();
    } finally {
      await close(page);
    }
  });
});
