// Writing a message on the demo in Chromium: compose tabs in the main page (autosave and the
// draft coming back after a reload, sending with Ctrl+Enter, files dropped and pasted) and the
// compose page on the demo's sample mailbox (the quote, links, the signature of a reply).
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { serveDist } from "../harness/serve.mjs";
import { eventually, guardedPage, launchBrowser, untilInPage, TEST_NOW } from "../harness/browser.mjs";

let server;
let browser;
before(async () => {
  server = await serveDist();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

// A 1×1 PNG.
const PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";

/** A page whose compose store starts empty (and stays as it is across its own reloads). */
async function freshPage(context = browser.context) {
  const g = await guardedPage(context);
  await g.page.addInitScript(() => {
    // Not in the page's mail frames, which have no storage of their own.
    if (window !== window.top) return;
    if (sessionStorage.getItem("compose-fresh")) return;
    sessionStorage.setItem("compose-fresh", "1");
    indexedDB.deleteDatabase("morvane-compose-mock");
  });
  return g;
}

/** The main page with one new compose tab open; answers the tab's id. */
async function openTab(page, options = {}) {
  await page.waitForFunction(() => window.__morvaneCompose?.host);
  const id = await page.evaluate((o) => window.__morvaneCompose.host.open(o), options);
  await page.locator(`[data-compose-tab="${id}"] .mv-body-editor`).waitFor();
  return id;
}

const tabState = (page, id) => page.evaluate((i) => window.__morvaneCompose.host.controllerOf(i).state, id);

/** Records the compose backend's calls of `op` in window.__calls[op]. */
async function record(page, op, where = "__morvaneCompose") {
  await page.evaluate(
    ([o, w]) => {
      const b = window[w].backend;
      const orig = b[o].bind(b);
      window.__calls ??= {};
      window.__calls[o] = [];
      b[o] = (...args) => {
        window.__calls[o].push(JSON.parse(JSON.stringify(args)));
        return orig(...args);
      };
    },
    [op, where],
  );
}
const calls = (page, op) => page.evaluate((o) => window.__calls[o], op);

const until = untilInPage;

/** Drops files (name, type, base64 or text) on the element, as a drag from the desktop would. */
function dropFiles(page, selector, files) {
  return page.evaluate(
    ([sel, list]) => {
      const dt = new DataTransfer();
      for (const f of list) {
        const bytes = f.base64 ? Uint8Array.from(atob(f.base64), (c) => c.charCodeAt(0)) : new TextEncoder().encode(f.text ?? "x");
        dt.items.add(new File([bytes], f.name, { type: f.type }));
      }
      const target = document.querySelector(sel);
      const r = target.getBoundingClientRect();
      const init = { bubbles: true, cancelable: true, composed: true, dataTransfer: dt, clientX: r.left + 10, clientY: r.top + 10 };
      for (const type of ["dragenter", "dragover", "drop"]) target.dispatchEvent(new DragEvent(type, init));
    },
    [selector, files],
  );
}

function pasteFiles(page, selector, files) {
  return page.evaluate(
    ([sel, list]) => {
      const dt = new DataTransfer();
      for (const f of list) {
        const bytes = f.base64 ? Uint8Array.from(atob(f.base64), (c) => c.charCodeAt(0)) : new TextEncoder().encode(f.text ?? "x");
        dt.items.add(new File([bytes], f.name, { type: f.type }));
      }
      document.querySelector(sel).dispatchEvent(new ClipboardEvent("paste", { bubbles: true, cancelable: true, clipboardData: dt }));
    },
    [selector, files],
  );
}

const a_png = { name: "a.png", type: "image/png", base64: PNG };
const b_pdf = { name: "b.pdf", type: "application/pdf", text: "%PDF-1.4 tiny" };

describe("compose tabs in the main page", () => {
  test("a change is saved 800 ms later, once; after a reload the text and the caret come back", async () => {
    // The fake clock belongs to the whole browser context: this test has a browser of its own.
    const own = await launchBrowser();
    const g = await freshPage(own.context);
    const { page } = g;
    try {
      await page.clock.install({ time: TEST_NOW });
      await page.goto(`${server.url}/`);
      const id = await openTab(page);
      await until(page, (i) => window.__morvaneCompose.host.controllerOf(i).state.save.state === "saved", id, "the first save");
      await record(page, "draft_save");
      // The page's clock (installed at the harness's TEST_NOW), not the real one.
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
      await page.locator(`[data-compose-tab="${id}"] .mv-body-editor`).focus();
      await page.keyboard.type("Hello world");
      await page.clock.runFor(799);
      assert.equal((await calls(page, "draft_save")).length, 0);
      await page.clock.runFor(1);
      await until(page, () => window.__calls.draft_save.length > 0, null, "the save");
      await page.clock.runFor(2000);
      const saves = await calls(page, "draft_save");
      assert.equal(saves.length, 1);
      const [draft] = saves[0];
      assert.match(draft.html, /^<p>Hello world<\/p>/);
      assert.deepEqual([draft.ui.open, draft.ui.selection_start, draft.ui.selection_end, draft.ui.focus], [true, 12, 12, "body"]);
      await until(page, (i) => window.__morvaneCompose.host.controllerOf(i).state.save.state === "saved", id, "saved");

      await page.clock.resume();
      await page.reload();
      await page.waitForFunction(() => window.__morvaneCompose?.host.list().length === 1);
      const editor = page.locator(".mv-body-editor");
      await editor.waitFor();
      await page.waitForFunction(() => document.querySelector(".mv-body-editor")?.textContent.startsWith("Hello world"));
      await page.waitForFunction(() => document.activeElement?.classList.contains("mv-body-editor"));
      await page.keyboard.type("!");
      assert.equal(await editor.locator("p").first().textContent(), "Hello world!");
      g.assertClean();
    } finally {
      await own.close();
    }
  });

  test("Ctrl+Enter commits the address still being typed, then sends and closes the tab", async () => {
    const g = await freshPage();
    const { page } = g;
    try {
      await page.goto(`${server.url}/`);
      const id = await openTab(page, { subject: "Ping" });
      await record(page, "compose_send");
      await page.locator(`[data-compose-tab="${id}"] .cf-row`).first().locator("input").fill("ann@x.example");
      await page.keyboard.press("Control+Enter");
      await until(page, () => window.__calls.compose_send.length === 1, null, "the send");
      const [[sent]] = await calls(page, "compose_send");
      assert.deepEqual(sent.to, [{ name: null, email: "ann@x.example" }]);
      assert.equal(sent.subject, "Ping");
      assert.doesNotMatch(sent.html, /<br>/);
      await page.waitForFunction(() => window.__morvaneCompose.host.list().length === 0);
      assert.equal(await page.locator(".mv-compose-dock").isHidden(), true);
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("dropped files: pictures go inline on the body, everything is attached elsewhere and in plain text", async () => {
    const g = await freshPage();
    const { page } = g;
    try {
      await page.goto(`${server.url}/`);
      const tab = (id) => `[data-compose-tab="${id}"]`;
      const listed = async (id) => (await tabState(page, id)).attachments.map((a) => `${a.name}${a.inline ? " inline" : ""}`).sort();

      const body = await openTab(page);
      await dropFiles(page, `${tab(body)} .mv-body-editor p`, [a_png, b_pdf]);
      await until(page, (i) => window.__morvaneCompose.host.controllerOf(i).state.attachments.length === 2, body, "two attachments");
      assert.deepEqual(await listed(body), ["a.png inline", "b.pdf"]);
      const img = page.locator(`${tab(body)} .mv-body-editor img[alt="a.png"]`);
      await img.waitFor();
      assert.equal(await img.getAttribute("alt"), "a.png");
      assert.deepEqual(await page.locator(`${tab(body)} .mv-att-name`).allTextContents(), ["b.pdf"]);

      const headers = await openTab(page);
      await dropFiles(page, `${tab(headers)} .mv-subject`, [a_png, b_pdf]);
      await until(page, (i) => window.__morvaneCompose.host.controllerOf(i).state.attachments.length === 2, headers, "two attachments");
      assert.deepEqual(await listed(headers), ["a.png", "b.pdf"]);
      assert.equal(await page.locator(`${tab(headers)} .mv-body-editor img[alt]:not([alt=""])`).count(), 0);

      const plain = await openTab(page);
      await page.evaluate((i) => window.__morvaneCompose.host.controllerOf(i).setPlain(true), plain);
      await page.locator(`${tab(plain)} textarea.mv-plain`).waitFor();
      await dropFiles(page, `${tab(plain)} textarea.mv-plain`, [a_png, b_pdf]);
      await until(page, (i) => window.__morvaneCompose.host.controllerOf(i).state.attachments.length === 2, plain, "two attachments");
      assert.deepEqual(await listed(plain), ["a.png", "b.pdf"]);
      assert.equal(await page.locator(`${tab(plain)} .mv-drop-overlay`).count(), 0);
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("a pasted screenshot becomes a picture and no list entry; a pasted PDF is attached and inserts nothing", async () => {
    const g = await freshPage();
    const { page } = g;
    try {
      await page.goto(`${server.url}/`);
      const id = await openTab(page);
      const editor = `[data-compose-tab="${id}"] .mv-body-editor`;
      await page.locator(editor).focus();
      await page.keyboard.type("see ");
      await pasteFiles(page, editor, [{ ...a_png, name: "screenshot.png" }]);
      await page.locator(`${editor} img[alt="screenshot.png"]`).waitFor();
      await until(page, (i) => window.__morvaneCompose.host.controllerOf(i).state.pending.length === 0, id, "the upload to finish");
      assert.equal(await page.locator(`[data-compose-tab="${id}"] .mv-tray`).count(), 0);
      // The document, not the editor's DOM: the view may touch attributes (selection, picture
      // addresses) without any change to what is written.
      const body = () => page.evaluate((i) => window.__morvaneCompose.host.controllerOf(i).currentHtml(), id);
      const before = await body();
      assert.match(before, /<img[^>]+alt="screenshot.png"/);
      await pasteFiles(page, editor, [{ name: "report.pdf", type: "application/pdf", text: "%PDF" }]);
      await page.locator(`[data-compose-tab="${id}"] .mv-att-name`).filter({ hasText: "report.pdf" }).waitFor();
      // The tray names an upload while it is still going; the attachment is there once it is done.
      await until(page, (i) => window.__morvaneCompose.host.controllerOf(i).state.attachments.length === 2, id, "the PDF's upload");
      assert.equal(await body(), before);
      assert.deepEqual((await tabState(page, id)).attachments.map((a) => [a.name, a.inline]), [["screenshot.png", true], ["report.pdf", false]]);
      g.assertClean();
    } finally {
      await page.close();
    }
  });
});

/** The compose page on the demo's sample mailbox; `options` go in the address. */
async function openComposePage(options) {
  const g = await freshPage();
  await g.page.goto(`${server.url}/compose.html#${encodeURIComponent(JSON.stringify(options))}`);
  await g.page.waitForFunction(() => window.__morvaneComposePage?.controller.state.ready);
  await g.page.locator(".mv-body-editor").waitFor();
  return g;
}

const quoteInner = (html) =>
  // Run in the page: the browser's own parser.
  `(() => { const d = new DOMParser().parseFromString(${JSON.stringify(html)}, "text/html").querySelector("[data-morvane-quote]"); return d ? d.innerHTML : null; })()`;

describe("the compose page on the demo", () => {
  test("an unedited reply saved as it is keeps the quote's markup to the byte", async () => {
    const g = await openComposePage({ mode: "reply", sourceMessageId: 101, accountId: 1 });
    const { page } = g;
    try {
      const first = await page.evaluate(() => window.__morvaneComposePage.controller.initialHtml);
      await page.getByRole("button", { name: "Save" }).click();
      await page.waitForFunction(() => window.__morvaneComposePage.controller.state.save.state === "saved");
      const { account_id, id } = await page.evaluate(() => window.__morvaneComposePage.controller.draft);
      const stored = await page.evaluate(([a, d]) => window.__morvaneComposePage.backend.draft_get(a, d).then((x) => x.html), [account_id, id]);
      const was = await page.evaluate(quoteInner(first));
      assert.ok(was && was.includes("Here is the plan"));
      assert.equal(await page.evaluate(quoteInner(stored)), was);
      assert.match(stored, /<div data-morvane-signature="">/);
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("the quote's Remove deletes it and undo brings it back", async () => {
    const g = await openComposePage({ mode: "reply", sourceMessageId: 101, accountId: 1 });
    const { page } = g;
    try {
      const quote = page.locator("[data-morvane-quote-view]");
      assert.equal(await quote.getAttribute("data-morvane-quote-view"), "reply");
      assert.equal(await quote.locator(".mv-quote-bar span").textContent(), "Quoted message");
      const frame = quote.locator("iframe");
      assert.equal(await frame.getAttribute("sandbox"), "allow-scripts");
      assert.match(await frame.getAttribute("srcdoc"), /default-src 'none'/);
      await page.getByRole("button", { name: "Remove", exact: true }).click();
      assert.equal(await quote.count(), 0);
      assert.equal(await page.evaluate(() => document.activeElement?.classList.contains("mv-body-editor")), true);
      await page.keyboard.press("Control+z");
      await quote.waitFor();
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("a typed address becomes a link that a click does not open; the link form adds https://", async () => {
    const g = await openComposePage({});
    const { page } = g;
    try {
      const editor = page.locator(".mv-body-editor");
      await editor.focus();
      await page.keyboard.type("visit example.org now");
      const link = editor.locator("a");
      assert.equal(await link.getAttribute("href"), "https://example.org");
      assert.equal(await link.getAttribute("target"), null);
      const url = page.url();
      const pages = page.context().pages().length;
      await link.click();
      await page.waitForTimeout(200);
      assert.equal(page.url(), url);
      assert.equal(page.context().pages().length, pages);

      // Select "now" and link it from the form, without a scheme.
      await page.keyboard.press("End");
      for (let i = 0; i < 3; i++) await page.keyboard.press("Shift+ArrowLeft");
      await page.keyboard.press("Control+k");
      const address = page.getByRole("textbox", { name: "Link address" });
      assert.equal(await address.inputValue(), "https://");
      await address.fill("orvix.example/now");
      await page.getByRole("button", { name: "OK" }).click();
      assert.deepEqual(await editor.locator("a").evaluateAll((as) => as.map((a) => [a.textContent, a.getAttribute("href")])), [
        ["example.org", "https://example.org"],
        ["now", "https://orvix.example/now"],
      ]);
      // Emptied, the form takes the link away; Escape closes it first.
      await page.getByRole("button", { name: "Link (Ctrl+K)" }).click();
      assert.equal(await address.inputValue(), "https://orvix.example/now");
      await address.fill("");
      await address.press("Enter");
      assert.equal(await editor.locator("a").count(), 1);
      await page.keyboard.press("Control+k");
      await address.press("Escape");
      assert.equal(await address.count(), 0);
      g.assertClean();
    } finally {
      await page.close();
    }
  });

  test("changing the account of a reply swaps the signature in place and moves no text", async () => {
    const g = await openComposePage({ mode: "reply", sourceMessageId: 101, accountId: 1 });
    const { page } = g;
    try {
      const editor = page.locator(".mv-body-editor");
      await editor.locator("p").first().click();
      await page.keyboard.type("Typed first");
      const order = () =>
        editor.evaluate((el) =>
          Array.from(el.children).map((c) => (c.matches("[data-morvane-signature]") ? `sig:${c.textContent}` : c.matches(".mv-quote") ? "quote" : c.textContent)),
        );
      assert.deepEqual((await order()).slice(0, 3), ["Typed first", "sig:Dana WhitfieldInfrastructure lead, Orvix Networks", "quote"]);
      await page.getByLabel("From").selectOption({ index: 1 });
      await page.waitForFunction(() => window.__morvaneComposePage.controller.state.account_id === 2);
      await page.waitForFunction(() => !document.querySelector(".mv-from").disabled);
      assert.deepEqual((await order()).slice(0, 3), ["Typed first", "sig:-- Sent from the lab", "quote"]);
      g.assertClean();
    } finally {
      await page.close();
    }
  });
});

describe("the compose page's theme", () => {
  test("a reply window takes the theme chosen in the main window, and every later change while it is open", async () => {
    const main = await guardedPage(browser.context);
    const g = await openComposePage({ mode: "reply", sourceMessageId: 101, accountId: 1 });
    try {
      await main.page.goto(`${server.url}/`);
      await main.page.getByRole("button", { name: "Settings", exact: true }).click();
      const themes = main.page.getByRole("dialog", { name: "Settings" }).getByRole("radiogroup", { name: "Theme" });
      // What the window draws: the page, the toolbar's area and the body's editor.
      const look = () =>
        g.page.evaluate(() => {
          const bg = (sel) => getComputedStyle(document.querySelector(sel)).backgroundColor;
          return { page: getComputedStyle(document.documentElement).backgroundColor, compose: bg(".mv-compose"), scheme: getComputedStyle(document.querySelector(".mv-body-editor")).colorScheme };
        });
      const dark = { page: "rgb(31, 31, 31)", compose: "rgb(31, 31, 31)", scheme: "dark" };
      const light = { page: "rgb(255, 255, 255)", compose: "rgb(255, 255, 255)", scheme: "light" };
      for (const [choice, system, want] of [
        ["Dark", "light", dark],
        ["Light", "dark", light],
        ["System", "dark", dark],
        ["System", "light", light],
      ]) {
        await g.page.emulateMedia({ colorScheme: system });
        await themes.getByText(choice, { exact: true }).click();
        await eventually(look, want, `${choice} under a ${system} system`);
      }
      // A window opened after the choice starts in it.
      await themes.getByText("Dark", { exact: true }).click();
      await g.page.reload();
      await g.page.locator(".mv-body-editor").waitFor();
      assert.deepEqual(await look(), dark);
      g.assertClean();
      main.assertClean();
    } finally {
      await g.page.close();
      await main.page.close();
    }
  });
});
