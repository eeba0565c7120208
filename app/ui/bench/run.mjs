// Front-end benchmarks in Chromium: builds the benchmark page, serves it under the page policy
// and prints one `ratio <what>: <n>x` line per comparison.
import { serveDist } from "../test/harness/serve.mjs";
import { guardedPage } from "../test/harness/browser.mjs";
import { benchMail } from "./mail.mjs";
import { fmt, openBenchPage } from "./page.mjs";
import { benchCompose } from "./reply.mjs";
import { benchTransfers } from "./transfers.mjs";

const { server, browser, g, close } = await openBenchPage();

try {
  const { page } = g;

  // 1. messages_page of 100 rows on the Archive through the worker.
  const pageTimes = await page.evaluate(async () => {
    const b = window.__bench.createWorkerBackend({ latency: 0 });
    const req = (offset) => ({
      account_id: 1,
      folder_id: 7,
      sort: { field: "date", dir: "desc" },
      offset,
      limit: 100,
    });
    await b.messages_page(req(0)); // builds the date order once
    const times = [];
    for (let k = 0; k < 300; k++) {
      const offset = (k * 7919 * 100) % 999_900;
      const t = performance.now();
      await b.messages_page(req(offset));
      times.push(performance.now() - t);
    }
    return times;
  });
  pageTimes.sort((a, b) => a - b);
  const p95 = pageTimes[Math.floor(pageTimes.length * 0.95)];
  console.log(`demo page of 100 rows through the worker: p50 ${fmt(pageTimes[150])} ms, p95 ${fmt(p95)} ms`);
  console.log(`ratio demo page p95 vs 16 ms frame: ${fmt(16 / p95)}x`);

  // 2. Re-sorting the 1,000,000-row Archive by subject, and the page's longest task meanwhile.
  const resort = await page.evaluate(async () => {
    const b = window.__bench.createWorkerBackend({ latency: 0 });
    const req = (field) => ({ account_id: 1, folder_id: 7, sort: { field, dir: "asc" }, offset: 0, limit: 100 });
    await b.messages_page(req("date"));
    await new Promise((r) => setTimeout(r, 500)); // the worker's start-up work is done
    let longest = 0;
    let last = performance.now();
    let running = true;
    const observer = new PerformanceObserver((list) => {
      for (const e of list.getEntries()) longest = Math.max(longest, e.duration);
    });
    observer.observe({ type: "longtask", buffered: false });
    const probe = () => {
      const now = performance.now();
      longest = Math.max(longest, now - last);
      last = now;
      if (running) setTimeout(probe, 0);
    };
    setTimeout(probe, 0);
    const t = performance.now();
    await b.messages_page(req("subject"));
    const elapsed = performance.now() - t;
    running = false;
    observer.disconnect();
    return { elapsed, longest };
  });
  console.log(`archive re-sort by subject: ${fmt(resort.elapsed)} ms to the first page; longest main-thread gap ${fmt(resort.longest)} ms`);
  console.log(`ratio archive re-sort vs 1000 ms: ${fmt(1000 / resort.elapsed)}x`);
  console.log(`ratio main-thread long task vs 50 ms: ${fmt(50 / Math.max(resort.longest, 1))}x`);

  // 3. 1,000 events in one second through the batching wrapper.
  const batching = await page.evaluate(async () => {
    const { setBackend, resetBackend } = window.__bench;
    const listeners = [];
    const fake = {
      kind: "mock",
      listen(_event, cb) {
        listeners.push(cb);
        return () => {};
      },
    };
    resetBackend();
    const installed = setBackend(fake);
    const seen = [];
    let frames = 0;
    let flushes = 0;
    let flushesThisFrame = 0;
    let maxPerFrame = 0;
    let lastLen = 0;
    let running = true;
    const onFrame = () => {
      frames++;
      flushesThisFrame = 0;
      if (running) requestAnimationFrame(onFrame);
    };
    requestAnimationFrame(onFrame);
    installed.listen("mail://new", (p) => {
      seen.push(p);
      queueMicrotask(() => {
        if (seen.length !== lastLen) {
          lastLen = seen.length;
          flushes++;
          flushesThisFrame++;
          maxPerFrame = Math.max(maxPerFrame, flushesThisFrame);
        }
      });
    });
    const start = performance.now();
    let sent = 0;
    await new Promise((resolve) => {
      const tick = () => {
        const due = Math.min(1000, Math.floor(performance.now() - start) + 1);
        while (sent < due) listeners[0](sent++);
        if (sent < 1000) setTimeout(tick, 1);
        else resolve();
      };
      tick();
    });
    await new Promise((r) => setTimeout(r, 200));
    running = false;
    const inOrder = seen.length === 1000 && seen.every((v, i) => v === i);
    return { frames, flushes, maxPerFrame, inOrder, ms: performance.now() - start - 200 };
  });
  console.log(
    `1000 events in ${fmt(batching.ms)} ms: ${batching.flushes} flushes over ${batching.frames} frames, ` +
      `at most ${batching.maxPerFrame} per frame, order ${batching.inOrder ? "kept" : "LOST"}`,
  );
  console.log(`ratio frames per flush: ${fmt(batching.frames / batching.flushes)}x`);

  // 4. The folder pane over 2,000 folders of one account.
  const tree = await page.evaluate(() => window.__bench.benchTreeRender(15));
  const treeMedian = tree.slice(3).sort((a, b) => a - b)[Math.floor((tree.length - 3) / 2)];
  console.log(`folder tree of 2000 folders: median render ${fmt(treeMedian)} ms`);
  console.log(`ratio folder tree render vs 16 ms frame: ${fmt(16 / treeMedian)}x`);
  g.assertClean();

  // 5. Cold start of the main page on the demo backend to the first painted folder tree.
  const main = await serveDist();
  try {
    const starts = [];
    for (let i = 0; i < 10; i++) {
      const m = await guardedPage(browser.context);
      await m.page.goto(main.url + "/");
      await m.page.waitForFunction(() => performance.getEntriesByName("morvane:folders-painted").length > 0);
      starts.push(await m.page.evaluate(() => performance.getEntriesByName("morvane:folders-painted")[0].startTime));
      m.assertClean();
      await m.page.close();
    }
    starts.sort((a, b) => a - b);
    const median = (starts[4] + starts[5]) / 2;
    console.log(`main window cold start to the painted folder tree: median ${fmt(median)} ms over 10 runs`);
    console.log(`ratio main window first paint vs 1000 ms: ${fmt(1000 / median)}x`);
  } catch (e) {
    await main.close();
    throw e;
  }
  // 6. The message list: wheel scrolling at 3,000 px/s, and the first paint of a chosen folder.
  const lg = await guardedPage(browser.context);
  try {
    const lp = lg.page;
    await lp.setViewportSize({ width: 1400, height: 900 });
    await lp.goto(server.url + "/");
    await lp.waitForFunction(() => window.__bench !== undefined);
    await lp.evaluate(() => window.__bench.list.setUpList(100_000));
    const fake = await lp.evaluate(() => window.__bench.list.FAKE);
    const runs = [];
    for (const [name, folder, rows] of [["100,000-row folder", fake, 100_000], ["1,000,000-row Archive", 7, 1_000_000]]) {
      for (const twoLine of [true, false]) {
        await lp.evaluate(([f, t]) => {
          window.__bench.list.mountList(t);
          return window.__bench.list.openFolder(f);
        }, [folder, twoLine]);
        await lp.mouse.move(320, 500);
        await lp.waitForTimeout(300);
        await lp.evaluate(() => window.__bench.list.startFrames());
        const start = Date.now();
        let sent = 0;
        while (Date.now() - start < 5000) {
          const due = Math.round((3000 * (Date.now() - start)) / 1000);
          if (due > sent) {
            await lp.mouse.wheel(0, due - sent);
            sent = due;
          }
          await new Promise((r) => setTimeout(r, 8));
        }
        const r = await lp.evaluate(() => window.__bench.list.stopFrames());
        const mean = r.frames.reduce((a, b) => a + b, 0) / r.frames.length;
        const fps = 1000 / mean;
        const worst = Math.max(...r.frames);
        if (process.env.MORVANE_BENCH_FRAMES) console.log(r.frames.map((f, i) => (f > 20 ? `${i}:${fmt(f)}` : "")).filter(Boolean).join(" "));
        runs.push({ fps, worst });
        console.log(
          `list scroll, ${name} (${rows} rows), ${twoLine ? "two-line" : "one-line"}: ${fmt(fps)} fps, worst frame ${fmt(worst)} ms, ` +
            `${fmt(r.requests / 5)} page requests/s, at most ${r.maxInflight} in flight, at most ${r.maxResident} pages resident, ` +
            `scrolled ${sent} px to row ${r.lastShown}; longest main-thread task ${r.longestTask ? fmt(r.longestTask) + " ms" : "none over 50 ms"}`,
        );
        if (r.maxInflight > 2 || r.maxResident > 16) process.exitCode = 1;
      }
    }
    const minFps = Math.min(...runs.map((r) => r.fps));
    const worstFrame = Math.max(...runs.map((r) => r.worst));
    console.log(`ratio list scroll fps vs 55 fps floor: ${fmt(minFps / 55)}x`);
    console.log(`ratio worst frame vs 50 ms: ${fmt(50 / worstFrame)}x`);

    await lp.evaluate(() => window.__bench.list.mountList(true));
    const paints = [];
    const peers = [];
    for (let i = 0; i < 20; i++) {
      paints.push(await lp.evaluate((f) => window.__bench.list.openFolder(f), i % 2 ? 1 : 3));
      peers.push(await lp.evaluate(() => window.__bench.list.plainList(5000)));
    }
    const med = (a) => {
      const s = [...a].sort((x, y) => x - y);
      return (s[9] + s[10]) / 2;
    };
    const paint = med(paints);
    const peer = med(peers);
    console.log(`list first paint of a chosen folder: median ${fmt(paint)} ms over 20; plain 5,000-row DOM list: median ${fmt(peer)} ms`);
    console.log(`ratio list first paint vs 150 ms: ${fmt(150 / paint)}x`);
    console.log(`ratio list first paint vs plain 5,000-row list: ${fmt(peer / paint)}x`);
    lg.assertClean();
  } finally {
    await lg.page.close();
  }

  // 7. Opening messages in the reading pane of the main window: one ArrowDown at a time, each
  // waited for, over 200 opens (the page's own open timings).
  const rg = await guardedPage(browser.context);
  try {
    const rp = rg.page;
    await rp.setViewportSize({ width: 1300, height: 850 });
    await rp.goto(main.url + "/");
    const LIST = "[role=listbox][aria-label=Messages]";
    await rp.waitForSelector(`${LIST} [role=option] .mv-msg-from`);
    await rp.locator(`${LIST} [role=option]`).first().click();
    await rp.waitForFunction(() => (window.__morvanePerf?.opens.length ?? 0) >= 1);
    const opens = [];
    for (let i = 0; i < 200; i++) {
      const before = await rp.evaluate(() => window.__morvanePerf.opens.length);
      await rp.keyboard.press("ArrowDown");
      await rp.waitForFunction((n) => window.__morvanePerf.opens.length > n, before);
      opens.push(await rp.evaluate(() => window.__morvanePerf.lastOpenMs));
    }
    opens.sort((a, b) => a - b);
    const p95 = opens[Math.floor(opens.length * 0.95)];
    console.log(`message open over 200 opens: p50 ${fmt(opens[100])} ms, p95 ${fmt(p95)} ms`);
    console.log(`ratio message open p95 vs 100 ms: ${fmt(100 / p95)}x`);
  } finally {
    await rg.page.close();
    await main.close();
  }

  // 8. emojifyHtml on a 1 MB body with 2,000 emoji, against DOMParser parse plus serialise.
  const emoji = await page.evaluate(() => {
    const faces = ["\u{1f600}", "\u{1f44d}\u{1f3fb}", "\u2764\ufe0f", "\u{1f468}\u200d\u{1f469}\u200d\u{1f466}", "\u{1f389}"];
    const parts = [];
    let size = 0;
    for (let i = 0; size < 1_000_000; i++) {
      const p = `<p style="margin:0">Line ${i} of the weekly report, with <b>figures</b> and a <a href="https://example.org/${i}">link</a>${
        i < 2000 ? " " + faces[i % faces.length] : ""
      }.</p>`;
      parts.push(p);
      size += p.length;
    }
    const html = `<html><head><title>report</title></head><body>${parts.join("\n")}</body></html>`;
    const median = (f) => {
      const t = [];
      for (let k = 0; k < 9; k++) {
        const s = performance.now();
        f();
        t.push(performance.now() - s);
      }
      return t.sort((a, b) => a - b)[4];
    };
    const base = "morvane://localhost/emoji/";
    const images = (window.__bench.emojifyHtml(html, base).match(/<img/g) ?? []).length;
    const ours = median(() => window.__bench.emojifyHtml(html, base));
    const peer = median(() => new DOMParser().parseFromString(html, "text/html").documentElement.outerHTML);
    return { ours, peer, images, bytes: html.length };
  });
  console.log(`emojifyHtml on ${emoji.bytes} bytes (${emoji.images} images): ${fmt(emoji.ours)} ms; DOMParser round trip ${fmt(emoji.peer)} ms`);
  console.log(`ratio emojifyHtml vs DOMParser round trip: ${fmt(emoji.peer / emoji.ours)}x`);

  // 10. The People page over 100,000 contacts: wheel scrolling at 3,000 px/s for 5 s.
  {
    const cg = await guardedPage(browser.context);
    const cp = cg.page;
    try {
      await cp.setViewportSize({ width: 1400, height: 900 });
      await cp.goto(server.url + "/");
      await cp.waitForFunction(() => window.__bench !== undefined);
      await cp.evaluate(() => window.__bench.contacts.setUpContacts(100_000));
      await cp.mouse.move(400, 400);  // over the list column
      await cp.waitForTimeout(300);
      await cp.evaluate(() => window.__bench.contacts.startFrames());
      const start = Date.now();
      let sent = 0;
      while (Date.now() - start < 5000) {
        const due = Math.round((3000 * (Date.now() - start)) / 1000);
        if (due > sent) {
          await cp.mouse.wheel(0, due - sent);
          sent = due;
        }
        await new Promise((r) => setTimeout(r, 8));
      }
      const r = await cp.evaluate(() => window.__bench.contacts.stopFrames());
      const mean = r.frames.reduce((a, b) => a + b, 0) / r.frames.length;
      console.log(
        `contacts scroll over 100,000 contacts: ${fmt(1000 / mean)} fps, worst frame ${fmt(Math.max(...r.frames))} ms, ` +
          `scrolled to ${r.scrollTop} px, ${r.placeholders} placeholder rows at the end`,
      );
      console.log(`ratio contacts scroll fps vs 55 fps floor: ${fmt(1000 / mean / 55)}x`);
      const phoneList = await cp.evaluate(() => window.__bench.contacts.benchPhoneList(20_000));
      console.log(`phone list of 20,000 contacts to the print call: ${fmt(phoneList)} ms`);
      console.log(`ratio phone list print vs 5000 ms: ${fmt(5000 / phoneList)}x`);
    } finally {
      await cp.close();
    }
  }

  // 9. A reply to a 1 MB thread with its text form, and one autosave's draft serialised.
  await benchCompose({ page });

  // 11. The rules editor over 200 rules, opened to its painted list.
  const rulesOpen = await page.evaluate(() => window.__bench.rules.benchRulesOpen(15));
  rulesOpen.sort((a, b) => a - b);
  const rulesMedian = rulesOpen[Math.floor(rulesOpen.length / 2)];
  console.log(`rules editor with 200 rules, open to first paint: median ${fmt(rulesMedian)} ms`);
  console.log(`ratio rules editor open vs 100 ms: ${fmt(100 / rulesMedian)}x`);

  await benchMail({ page, browser, fmt });
  await benchTransfers({ page, fmt });

  if (!batching.inOrder || batching.maxPerFrame > 1) process.exitCode = 1;
} finally {
  await close();
}

// 7. Opening the settings dialog (its own browser and server).
await import("./settings.mjs");
await import("./calendar.mjs");
await import("./fonts.mjs");

// 8. The compose window: keystrokes in the body editor and the window's start (own browser).
await import("./composewin.mjs");
