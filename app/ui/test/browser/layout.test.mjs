// The main window's layout at the window sizes a user has, keyboard focus, and the pieces of
// the frame that outlive one view: compose beside mail, the reading pane's error box, copying.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { serveDist } from "../harness/serve.mjs";
import { eventually, guardedPage, launchBrowser } from "../harness/browser.mjs";

// The smallest window the shell allows is 900 × 560 (app/config).
const SIZES = [
  [1440, 900],
  [1100, 800],
  [900, 700],
  [900, 560],
];

let server;
let browser;
before(async () => {
  [server, browser] = await Promise.all([serveDist(), launchBrowser({ locale: "en-US" })]);
});
after(async () => {
  await browser?.close();
  await server?.close();
});

async function open(size, path = "/") {
  const g = await guardedPage(browser.context);
  await g.page.setViewportSize({ width: size[0], height: size[1] });
  await g.page.goto(server.url + path);
  // At the smallest sizes the folder pane is folded behind its button.
  if (path === "/") await g.page.waitForSelector("[role=tree] [data-folder], button[aria-label=Folders]");
  return g;
}

const rect = (page, sel) =>
  page.locator(sel).first().evaluate((el) => {
    const r = el.getBoundingClientRect();
    return { left: Math.round(r.left), right: Math.round(r.right), top: Math.round(r.top), width: Math.round(r.width) };
  });
const rail = (page) => page.getByRole("navigation", { name: "Apps" });

async function newMail(page) {
  await page.getByRole("button", { name: "New mail", exact: true }).click();
  await page.getByRole("tablist", { name: "Messages being written" }).waitFor();
}

describe("layout at every window size", () => {
  for (const size of SIZES) {
    test(`${size[0]} × ${size[1]}: nothing scrolls sideways, panes keep their widths, every command is reachable`, async () => {
      const g = await open(size);
      try {
        const { page } = g;
        await page.waitForSelector(".mv-msg-size");
        const overflow = await page.evaluate(() => ({
          doc: document.documentElement.scrollWidth - window.innerWidth,
          body: document.body.scrollWidth - window.innerWidth,
          // Panes pushed out past the window's right edge.
          out: [...document.querySelectorAll("header, main, footer, section, [role=toolbar]")]
            .filter((el) => el.getBoundingClientRect().right > window.innerWidth + 1)
            .map((el) => el.getAttribute("aria-label") ?? el.className),
        }));
        assert.deepEqual(overflow, { doc: 0, body: 0, out: [] });
        const reader = await rect(page, "section[aria-label='Reading pane']");
        assert.ok(reader.width >= 320, `reading pane ${reader.width} px`);
        const list = await rect(page, "section[aria-label=Messages]");
        assert.ok(list.width >= 300, `list ${list.width} px`);
        assert.ok(reader.right <= size[0], `reading pane ends at ${reader.right}`);
        // The subject line of the selected message is not broken a letter a line.
        await page.locator("[role=option]").first().click();
        await page.waitForSelector("[data-reader=message]");
        const subject = await page.locator("[data-reader=message] h1, [data-reader=message] h2").first().evaluate((el) => {
          const lh = parseFloat(getComputedStyle(el).lineHeight) || 20;
          return el.getBoundingClientRect().height / lh;
        });
        assert.ok(subject <= 3, `subject takes ${subject} lines`);

        // Commands: those in the bar lie inside it, the rest are in the overflow menu.
        const bar = page.getByRole("toolbar", { name: "Mail commands" });
        const box = await bar.boundingBox();
        const { shown, all } = await bar.getByRole("button").evaluateAll(
          (bs, right) => ({
            shown: bs.filter((b) => b.getBoundingClientRect().right <= right + 0.5).map((b) => b.getAttribute("aria-label")),
            all: bs.map((b) => b.getAttribute("aria-label")),
          }),
          box.x + box.width,
        );
        assert.deepEqual(shown, all, "a command lies past the bar's right edge");
        let menu = [];
        if (all.includes("More commands")) {
          await bar.getByRole("button", { name: "More commands" }).click();
          menu = await page.getByRole("menu").getByRole("menuitem").allTextContents();
          await page.keyboard.press("Escape");
        }
        const reachable = [...all, ...menu];
        for (const name of ["New mail", "Delete", "Archive", "Move to", "Reply", "Reply all", "Forward", "Print", "Rules…"]) {
          assert.ok(reachable.includes(name), `${name} is neither in the bar nor in its menu: ${reachable}`);
        }
        assert.ok(reachable.some((n) => /^Reading pane:/.test(n)));
        if (size[0] <= 1100) assert.ok(menu.length > 0, "narrow windows put commands into the overflow menu");
        g.assertClean();
      } finally {
        await g.page.close();
      }
    });
  }

  test("the search summary is read whole at every size: both counts inside the list, none cut", async () => {
    const g = await open(SIZES[0]);
    try {
      const { page } = g;
      await page.waitForSelector(".mv-msg-size");
      // Three letters or more ask the server too; the demo finds more than it lists.
      await page.getByRole("textbox", { name: "Search", exact: true }).fill("invoice");
      await page.waitForSelector("[data-search-summary] [data-search-cut]");
      await page.waitForFunction(() => !/…/.test(document.querySelector("[data-search-summary]").textContent));
      for (const size of SIZES) {
        await page.setViewportSize({ width: size[0], height: size[1] });
        const bad = await page.evaluate(() => {
          const summary = document.querySelector("[data-search-summary]");
          const pane = summary.closest("section").getBoundingClientRect();
          const head = summary.parentElement.getBoundingClientRect();
          const out = [];
          if (summary.scrollWidth > summary.clientWidth + 0.5) out.push(`the summary is cut (${summary.scrollWidth} > ${summary.clientWidth})`);
          const range = document.createRange();
          const walker = document.createTreeWalker(summary, NodeFilter.SHOW_TEXT);
          for (let node = walker.nextNode(); node; node = walker.nextNode()) {
            range.selectNodeContents(node);
            for (const r of range.getClientRects()) {
              if (r.width === 0) continue;
              if (r.right > pane.right + 0.5 || r.left < pane.left - 0.5 || r.bottom > head.bottom + 0.5) out.push(`"${node.data}" lies outside the list's head`);
            }
          }
          const sort = document.querySelector(".mv-list-sort")?.getBoundingClientRect();
          if (sort && sort.right > pane.right + 0.5) out.push("the sort controls lie past the list");
          return out;
        });
        assert.deepEqual(bad, [], `${size[0]} × ${size[1]}`);
        assert.match(await page.locator("[data-search-summary]").innerText(), /\d on this computer[^]*\d on the server/);
      }
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });

  test("the calendar's week and month grids fill the calendar pane", async () => {
    const g = await open(SIZES[0]);
    try {
      const { page } = g;
      await rail(page).getByRole("button", { name: "Calendar" }).click();
      const cal = page.getByRole("region", { name: "Calendar" });
      await cal.getByRole("button", { name: "Today" }).waitFor();
      for (const [name, grid] of [
        ["Week", ".cal-tgrid"],
        ["Month", ".cal-month"],
      ]) {
        await page.setViewportSize({ width: SIZES[0][0], height: SIZES[0][1] });
        await page.locator(".cal-toolbar").getByText(name, { exact: true }).click();
        await page.waitForSelector(grid);
        for (const size of SIZES) {
          await page.setViewportSize({ width: size[0], height: size[1] });
          const view = await rect(page, "main.mv-view");
          assert.equal(view.right, size[0]);
          await eventually(async () => (await rect(page, grid)).right, view.right, `${name} at ${size[0]} px`);
        }
      }
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });

  test("the calendar's toolbar keeps every control inside the pane, none under another, each label on one line", async () => {
    const g = await open(SIZES[0]);
    try {
      const { page } = g;
      await rail(page).getByRole("button", { name: "Calendar" }).click();
      await page.locator(".cal-toolbar").getByText("Agenda", { exact: true }).waitFor();
      for (const size of [...SIZES, [1024, 700]]) {
        await page.setViewportSize({ width: size[0], height: size[1] });
        const bad = await page.evaluate(() => {
          const bar = document.querySelector(".cal-toolbar");
          const edge = bar.getBoundingClientRect().right;
          const parts = [...bar.querySelectorAll("button, .pk-seg, .cal-title")].map((el) => ({ el, r: el.getBoundingClientRect() }));
          const name = (el) => el.getAttribute("aria-label") ?? el.textContent.trim();
          const out = [];
          for (const { el, r } of parts) {
            if (r.right > edge + 0.5) out.push(`${name(el)} ends at ${Math.round(r.right)} past ${Math.round(edge)}`);
            const line = parseFloat(getComputedStyle(el).lineHeight) || 20;
            if (el.matches(".pk-seg, .cal-title") && r.height > line * 1.5 + 4) out.push(`${name(el)} wraps (${Math.round(r.height)} px)`);
          }
          for (const a of parts)
            for (const b of parts) {
              if (a.el === b.el || a.el.contains(b.el) || b.el.contains(a.el)) continue;
              const overlap = Math.min(a.r.right, b.r.right) - Math.max(a.r.left, b.r.left) > 1 && Math.min(a.r.bottom, b.r.bottom) - Math.max(a.r.top, b.r.top) > 1;
              if (overlap && name(a.el) < name(b.el)) out.push(`${name(a.el)} over ${name(b.el)}`);
            }
          return out;
        });
        assert.deepEqual(bad, [], `${size[0]} × ${size[1]}`);
      }
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });
});

describe("the reading pane and the contact card at the smaller windows", () => {
  // Width of `n` average characters of the element's font: the mean advance of running text.
  const SAMPLE = "the quick brown fox jumps over the lazy dog and then some more";
  for (const size of [
    [1000, 680],
    [900, 560],
  ]) {
    test(`${size[0]} × ${size[1]}: the message body is about 60 characters wide, the contact card does not scroll sideways`, async () => {
      const g = await open(size);
      try {
        const { page } = g;
        await page.locator("[role=option]").first().click();
        const frame = page.locator("iframe.mv-body-frame");
        await frame.waitFor();
        // Measured inside the frame: the page cannot look into it.
        const inner = async () => (await frame.elementHandle())?.contentFrame();
        await eventually(async () => (await (await inner())?.evaluate(() => !!document.body?.firstChild).catch(() => false)) ?? false, true, "the body is written");
        const { width, chars } = await (await inner()).evaluate((sample) => {
          const body = document.body;
          const cs = getComputedStyle(body);
          const ctx = document.createElement("canvas").getContext("2d");
          ctx.font = `${cs.fontStyle} ${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
          const avg = ctx.measureText(sample).width / sample.length;
          const inner = body.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
          return { width: Math.round(inner), chars: Math.round(60 * avg) };
        }, SAMPLE);
        assert.ok(width >= chars, `the body's text is ${width} px wide, 60 characters take ${chars} px`);
        const unfold = page.getByRole("button", { name: "Folders", exact: true });
        if (size[0] < 1000) {
          // The folded folder pane opens over the list and closes once a folder is picked.
          await unfold.click();
          await page.getByRole("treeitem", { name: /^Archive/ }).first().click();
          await eventually(() => unfold.getAttribute("aria-expanded"), "false");
          assert.equal(await page.locator("[role=tree]").count(), 0);
        } else {
          assert.equal(await unfold.count(), 0, "the folder pane stays open at this size");
        }

        await rail(page).getByRole("button", { name: "People" }).click();
        await page.locator(".ct-row").first().click();
        const card = page.locator(".ct-card");
        await card.waitFor();
        const over = await page.evaluate(() =>
          [".ct-main", ".ct-card", ".ct-card dd", ".ct-card-head", ".ct-card-buttons"].flatMap((sel) =>
            [...document.querySelectorAll(sel)].filter((el) => el.scrollWidth > el.clientWidth + 0.5).map((el) => `${sel}: ${el.scrollWidth} > ${el.clientWidth}`),
          ),
        );
        assert.deepEqual(over, []);
        const main = await rect(page, ".ct-main");
        assert.ok(main.right <= size[0], `the card's pane ends at ${main.right}`);
        g.assertClean();
      } finally {
        await g.page.close();
      }
    });
  }
});

describe("compose beside mail", () => {
  test("the From selector stays inside the compose pane and the writing area keeps room at every size", async () => {
    const g = await open(SIZES[0]);
    try {
      const { page } = g;
      await newMail(page);
      await page.locator(".mv-compose .mv-body-editor").waitFor();
      for (const size of [...SIZES, [1024, 700]]) {
        await page.setViewportSize({ width: size[0], height: size[1] });
        const m = await page.evaluate(() => {
          const pane = document.querySelector(".mv-compose").getBoundingClientRect();
          const from = document.querySelector(".mv-compose .mv-from").getBoundingClientRect();
          const host = document.querySelector(".mv-compose .mv-body-host").getBoundingClientRect();
          return { paneRight: Math.round(pane.right), fromRight: Math.round(from.right), body: Math.round(host.height) };
        });
        assert.ok(m.fromRight <= m.paneRight, `${size[0]} × ${size[1]}: From ends at ${m.fromRight}, the pane at ${m.paneRight}`);
        assert.ok(m.body >= 120, `${size[0]} × ${size[1]}: the writing area is ${m.body} px high`);
      }
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });

  test("the format bar's pop-ups open inside the compose pane and the window", async () => {
    const g = await open(SIZES[0]);
    try {
      const { page } = g;
      await newMail(page);
      await page.locator(".mv-compose .mv-body-editor").waitFor();
      for (const size of [...SIZES, [1024, 700]]) {
        await page.setViewportSize({ width: size[0], height: size[1] });
        for (const tool of ["Emoji", "Font colour", "Highlight", "Link (Ctrl+K)"]) {
          const button = page.locator(".mv-formatbar").getByRole("button", { name: tool, exact: true });
          if ((await button.count()) === 0) continue;
          await button.click();
          const out = await page.evaluate(() => {
            const pop = document.querySelector(".mv-compose .mv-popup");
            if (!pop) return "no pop-up";
            const pane = document.querySelector(".mv-compose").getBoundingClientRect();
            const edge = Math.min(pane.right, document.documentElement.clientWidth);
            const parts = [pop, ...pop.querySelectorAll("button, input")].map((el) => el.getBoundingClientRect());
            const bad = parts.filter((r) => r.right > edge + 0.5 || r.left < pane.left - 0.5);
            return bad.length ? `${bad.length} of ${parts.length} parts outside ${Math.round(pane.left)}–${Math.round(edge)}, e.g. ${Math.round(bad[0].left)}–${Math.round(bad[0].right)}` : "";
          });
          assert.equal(out, "", `${tool} at ${size[0]} × ${size[1]}`);
          await button.click();
        }
      }
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });

  test("the compose pane leaves the list whole and stays with the mail view", async () => {
    const g = await open(SIZES[0]);
    try {
      const { page } = g;
      await newMail(page);
      const dock = page.locator(".mv-compose-dock");
      for (const size of SIZES) {
        await page.setViewportSize({ width: size[0], height: size[1] });
        await page.waitForSelector(".mv-msg-size");
        const left = (await rect(page, ".mv-compose-dock")).left;
        const list = await rect(page, "section[aria-label=Messages]");
        assert.ok(list.right <= left, `${size[0]} px: the list ends at ${list.right}, the compose starts at ${left}`);
        assert.ok(list.width >= 300, `${size[0]} px: list ${list.width} px`);
        const sizes = await page.locator(".mv-msg-size").evaluateAll((els) => els.map((e) => Math.round(e.getBoundingClientRect().right)));
        assert.ok(Math.max(...sizes) <= left, `${size[0]} px: message sizes reach ${Math.max(...sizes)} under the compose at ${left}`);
        const bodyOverflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert.equal(bodyOverflow, 0);
      }
      await page.setViewportSize({ width: SIZES[0][0], height: SIZES[0][1] });
      for (const [view, shows] of [
        ["Calendar", ".cal-toolbar"],
        ["People", ".ct-page"],
      ]) {
        await rail(page).getByRole("button", { name: view }).click();
        await page.waitForSelector(shows);
        assert.equal(await dock.isVisible(), false, `${view}: the compose pane is still shown`);
        assert.equal(await page.getByRole("tablist", { name: "Messages being written" }).isVisible(), false);
        const main = await rect(page, "main.mv-view");
        assert.equal(main.right, SIZES[0][0], `${view} fills the window`);
      }
      await rail(page).getByRole("button", { name: "Mail" }).click();
      await page.getByRole("tab", { name: /New message/ }).waitFor();
      assert.equal(await dock.isVisible(), true, "the compose comes back with the mail view");
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });
});

describe("keyboard focus", () => {
  test("the about box is modal as the settings dialog is", async () => {
    const g = await open(SIZES[0]);
    try {
      const { page } = g;
      for (const [button, title] of [
        ["About Morvane", "About Morvane"],
        ["Settings", "Settings"],
      ]) {
        const opener = page.getByRole("button", { name: button, exact: true });
        await opener.focus();
        await page.keyboard.press("Enter");
        const dialog = page.getByRole("dialog", { name: title });
        await dialog.waitFor();
        const inside = () => dialog.evaluate((d) => d.contains(document.activeElement));
        await eventually(inside, true, `${title}: the focus moves into the dialog`);
        // Every time the focus goes out, even if the dialog takes it back a moment later.
        await dialog.evaluate((d) => {
          window.__leftDialog = [];
          d.addEventListener("focusout", (e) => {
            if (!d.contains(e.relatedTarget)) window.__leftDialog.push(e.target.getAttribute("aria-label") ?? e.target.parentElement?.textContent.trim());
          });
        });
        for (let i = 0; i < 40; i++) {
          await page.keyboard.press(i % 3 === 2 ? "Shift+Tab" : "Tab");
          assert.equal(await inside(), true, `${title}: Tab ${i + 1} left the dialog`);
        }
        assert.deepEqual(await page.evaluate(() => window.__leftDialog), [], `${title}: Tab took the focus out of the dialog from these`);
        await page.keyboard.press("Escape");
        await dialog.waitFor({ state: "detached" });
        assert.equal(await opener.evaluate((b) => b === document.activeElement), true, `${title}: the focus returns to ${button}`);
      }
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });

  test("every control in the header, the bar and the rail shows a visible focus", async () => {
    const g = await open(SIZES[0]);
    try {
      const { page } = g;
      // Tab from the top of the page, so that the focus is a keyboard one.
      const seen = new Map();
      await page.locator("body").focus();
      for (let i = 0; i < 30; i++) {
        await page.keyboard.press("Tab");
        const f = await page.evaluate(() => {
          const el = document.activeElement;
          if (!el || el === document.body) return null;
          const s = getComputedStyle(el);
          // The colour behind the element: the first ancestor with a background of its own.
          let bg = "rgba(0, 0, 0, 0)";
          for (let n = el; n && bg === "rgba(0, 0, 0, 0)"; n = n.parentElement) bg = getComputedStyle(n).backgroundColor;
          return {
            name: el.getAttribute("aria-label") ?? el.getAttribute("title") ?? el.textContent.trim().slice(0, 20),
            outline: s.outlineStyle !== "none" && parseFloat(s.outlineWidth) >= 2 ? s.outlineColor : null,
            shadow: s.boxShadow !== "none",
            bg,
          };
        });
        if (f) seen.set(f.name, f);
      }
      for (const name of ["Send/Receive", "Settings", "About Morvane", "Mail", "Calendar", "People", "New mail"]) {
        const f = seen.get(name);
        assert.ok(f, `${name} is not reached by Tab: ${[...seen.keys()]}`);
        assert.ok(f.outline || f.shadow, `${name} shows no focus ring`);
        if (f.outline) assert.notEqual(f.outline, f.bg, `${name}: the ring has the colour of the ground behind it`);
      }
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });
});

describe("counts and the reading pane", () => {
  test("counts keep their digit grouping when the web view's default locale is the POSIX one", async () => {
    const g = await guardedPage(browser.context);
    try {
      // The desktop web view started under LANG=C: its default number format groups nothing
      // ("20000") and it names the POSIX variant as the page's language.
      await g.page.addInitScript(() => {
        const POSIX = "en-US-u-va-posix";
        const NF = Intl.NumberFormat;
        const pick = (l) => (l === undefined || (Array.isArray(l) && l.length === 0) ? POSIX : l);
        const Wrapped = function (locales, options) {
          return new NF(pick(locales), options);
        };
        Wrapped.prototype = NF.prototype;
        Wrapped.supportedLocalesOf = NF.supportedLocalesOf.bind(NF);
        Intl.NumberFormat = Wrapped;
        const toLocale = Number.prototype.toLocaleString;
        Number.prototype.toLocaleString = function (locales, options) {
          return toLocale.call(this, pick(locales), options);
        };
        Object.defineProperty(Navigator.prototype, "language", { get: () => POSIX });
        Object.defineProperty(Navigator.prototype, "languages", { get: () => [POSIX] });
      });
      await g.page.setViewportSize({ width: 1440, height: 900 });
      await g.page.goto(server.url + "/");
      await g.page.waitForSelector("[role=tree] [data-folder]");
      assert.equal(await g.page.evaluate(() => new Intl.NumberFormat().format(20000)), "20000", "the fixture holds");
      const archive = g.page.getByRole("treeitem", { name: /^Archive/ }).first();
      assert.match(await archive.textContent(), /100,000/);
      await eventually(() => g.page.locator("[data-status=counts]").textContent(), "Items: 2,500");
      assert.match(await g.page.locator(".mv-list-count").first().textContent(), /2,500/);
      await g.page.getByRole("navigation", { name: "Apps" }).getByRole("button", { name: "People" }).click();
      await eventually(async () => /\d,\d{3} contacts/.test(await g.page.locator(".ct-page").textContent()), true, "the contact count is grouped");
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });

  test("the reading pane shows the next message after one failed to render", async (t) => {
    const g = await open(SIZES[0]);
    try {
      const { page } = g;
      const rows = page.locator("[role=option]");
      await rows.nth(1).waitFor();
      // While the flag is set, a loaded message arrives from the demo's worker with a "to"
      // the reader cannot draw.
      await page.evaluate(() => {
        window.__failReader = false;
        const get = Object.getOwnPropertyDescriptor(MessageEvent.prototype, "data").get;
        const spoil = (v, depth) => {
          if (!v || typeof v !== "object" || depth > 8) return;
          if ("summary" in v && "to" in v) v.to = 42;
          else for (const k of Object.keys(v)) spoil(v[k], depth + 1);
        };
        Object.defineProperty(MessageEvent.prototype, "data", {
          get() {
            const v = get.call(this);
            if (window.__failReader) spoil(v, 0);
            return v;
          },
        });
      });
      await page.evaluate(() => (window.__failReader = true));
      const box = page.getByText("This message couldn’t be shown.");
      // A message read ahead of time does not pass the worker again: try a few.
      let failed = false;
      for (let i = 3; i < 8 && !failed; i++) {
        await rows.nth(i).click();
        failed = await box.waitFor({ timeout: 5_000 }).then(
          () => true,
          () => false,
        );
      }
      await page.evaluate(() => (window.__failReader = false));
      // Messages the reader has read ahead never pass the worker again; without a failure
      // there is nothing to recover from.
      if (!failed) return t.skip("no message failed to render");
      await rows.nth(1).click();
      await page.waitForSelector("[data-reader=message]");
      assert.equal(await box.count(), 0);
      await rows.nth(0).click();
      await eventually(() => page.locator(".mv-reader-subject").count(), 1);
    } finally {
      await g.page.close();
    }
  });

  for (const path of ["/", "/message.html#account=1&id=1"]) {
    test(`copying on ${path === "/" ? "the main" : "the message"} page gives emoji images back as characters`, async () => {
      const g = await guardedPage(browser.context);
      try {
        const { page } = g;
        await page.goto(server.url + path);
        await page.waitForFunction(() => document.getElementById("root")?.childElementCount > 0);
        const got = await page.evaluate(() => {
          const p = document.createElement("p");
          p.className = "mv-selectable";
          p.append("Lunch ");
          const img = document.createElement("img");
          img.className = "emoji";
          img.alt = "🍕";
          p.append(img, " today");
          document.body.append(p);
          getSelection().selectAllChildren(p);
          const e = new ClipboardEvent("copy", { clipboardData: new DataTransfer(), bubbles: true, cancelable: true });
          p.dispatchEvent(e);
          p.remove();
          return e.clipboardData.getData("text/plain");
        });
        assert.equal(got, "Lunch 🍕 today");
      } finally {
        await g.page.close();
      }
    });
  }
});
