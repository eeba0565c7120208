// The built pages in Chromium, served with the page policy: each loads without a violation,
// the demo backends are chosen in a plain browser, and the desktop backend with the bridge.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { serveDist } from "../harness/serve.mjs";
import { guardedPage, launchBrowser, until } from "../harness/browser.mjs";
import { installFakeBridge } from "../harness/fakeBridge.mjs";
import settings from "../fixtures/settings.json" with { type: "json" };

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

async function open(path, setup) {
  const g = await guardedPage(browser.context);
  if (setup) await setup(g.page);
  await g.page.goto(server.url + path);
  return g;
}

describe("pages under the page policy", () => {
  const cases = [
    { path: "/", title: "Morvane", root: "root" },
    { path: "/index.html", title: "Morvane", root: "root" },
    { path: "/compose.html", title: "New message", root: "compose-root" },
    { path: "/compose", title: "New message", root: "compose-root" },
    // The message window's title becomes the demo message's subject once it has loaded.
    { path: "/message.html#account=1&id=134217728", title: "Price quote: 400G optics", root: "root" },
    { path: "/no/such/page", title: "Morvane", root: "root" },
  ];
  for (const c of cases) {
    test(`${c.path} loads with #${c.root}`, async () => {
      const g = await open(c.path);
      try {
        await g.page.waitForFunction((id) => document.getElementById(id)?.childElementCount > 0, c.root);
        await g.page.waitForFunction((t) => document.title === t, c.title);
        // No inline script or style: every script is a module file under /assets/.
        const scripts = await g.page.$$eval("script", (s) => s.map((e) => ({ src: e.getAttribute("src"), text: e.textContent })));
        for (const s of scripts) {
          assert.match(s.src ?? "", /^\/assets\/[\w.-]+-[\w-]{8}\.js$/);
          assert.equal(s.text, "");
        }
        assert.equal(await g.page.$$eval("style", (s) => s.length), 0);
        // The message's body frame asks for the font style sheets, which this build does not carry yet.
        for (let i = g.problems.length - 1; i >= 0; i--) if (/\/fonts\/[\w-]+\.css/.test(g.problems[i])) g.problems.splice(i, 1);
        g.assertClean();
      } finally {
        await g.page.close();
      }
    });
  }
});

describe("the harness itself", () => {
  test("an inline script is refused by the policy and reported", async () => {
    const g = await open("/compose.html");
    try {
      await g.page.waitForSelector("#compose-root p");
      await g.page.evaluate(() => {
        const s = document.createElement("script");
        s.textContent = "window.__ran = true";
        document.body.append(s);
      });
      await g.page.waitForFunction(() => true);
      await new Promise((r) => setTimeout(r, 200));
      assert.equal(await g.page.evaluate(() => window.__ran), undefined);
      assert.throws(() => g.assertClean(), /policy violation: script-src/);
    } finally {
      await g.page.close();
    }
  });

  test("the server answers every page with the policy header", async () => {
    for (const path of ["/", "/compose", "/message.html", "/a/b/c"]) {
      const r = await fetch(server.url + path);
      assert.equal(r.status, 200);
      assert.match(r.headers.get("content-security-policy"), /^default-src 'self'; script-src 'self'( 'sha256-[A-Za-z0-9+/=]+')*; /);
    }
    // An encoded path out of dist gets the main page, never the file.
    const out = await fetch(server.url + "/assets/..%2f..%2fpackage.json");
    assert.equal(out.headers.get("content-type"), "text/html; charset=utf-8");
    assert.doesNotMatch(await out.text(), /morvane-ui/);
  });
});

describe("backend choice in a plain browser", () => {
  test("the worker demo backend shows the demo folders", async () => {
    const g = await open("/");
    try {
      await g.page.waitForSelector('[data-account="1"] [data-folder="7"]');
      assert.equal(await g.page.evaluate(() => window.__mock.kind), "mock");
      // The worker form is a proxy: its `then` stays undefined, and it has a `call`.
      assert.equal(await g.page.evaluate(() => typeof window.__mock.then), "undefined");
      assert.equal(await g.page.evaluate(() => typeof window.__mock.call), "function");
      assert.equal(await g.page.evaluate(() => typeof window.__mock.dispose), "function");
      const archive = '[data-account="1"] [data-folder="7"]';
      assert.equal(await g.page.textContent(`${archive} .mv-row-name`), "Archive");
      assert.equal(await g.page.textContent(`${archive} .mv-count`), (100000).toLocaleString());
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });

  test("?inpage=1 runs the demo on the page's thread", async () => {
    const g = await open("/?inpage=1");
    try {
      // A folder at the top of the pane. The pane draws only the rows in view once it has measured
      // itself; Local Folders, below them, are drawn only for the moment before, which a loaded
      // machine's polling misses.
      await g.page.waitForSelector('[data-account="1"] [data-folder="7"]');
      const inPage = await g.page.evaluate(() => typeof window.__mock.simulateNewMail === "function" && !("then" in window.__mock));
      assert.ok(inPage);
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });

  test("the message window opens a demo message", async () => {
    const g = await open("/message.html#account=1&id=134217728");
    try {
      await g.page.waitForSelector("[data-reader=message] .mv-reader-subject");
      assert.ok((await g.page.textContent(".mv-reader-subject")).length > 0);
      // The body frame asks for the font style sheets, which this build does not carry yet.
      for (let i = g.problems.length - 1; i >= 0; i--) if (/\/fonts\/[\w-]+\.css/.test(g.problems[i])) g.problems.splice(i, 1);
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });
});

describe("desktop backend with the shell's bridge", () => {
  const folders = [
    { id: 1, account_id: 1, parent_id: null, name: "Inbox", kind: "inbox", unread: 2, total: 5 },
  ];
  const answers = {
    account_list: {
      ok: [
        {
          id: 1,
          email: "a@example.org",
          display_name: "A",
          server_url: "https://eas.example.org/Microsoft-Server-ActiveSync",
          protocol_version: "14.1",
          signature_html: null,
          sort_order: 0,
          imap: null,
        },
      ],
    },
    folders_list: { ok: folders },
    settings_get: { ok: settings },
    sync_status: { ok: { accounts: [], cache_bytes: 0, cache_budget: 0 } },
    drafts_open: { ok: [] }, // the compose dock reopens the drafts left open
  };

  test("isDesktop is true and invokes carry the command names and keys", async () => {
    const g = await open("/", (page) => installFakeBridge(page, { answers }));
    try {
      await g.page.waitForSelector('[data-account="1"] [data-folder="1"]');
      assert.equal(await g.page.evaluate(() => "__mock" in window), false);
      const calls = await g.page.evaluate(() => window.__bridgeCalls);
      const names = calls.map((c) => c.cmd);
      assert.deepEqual(names.slice(0, 1), ["account_list"]);
      assert.deepEqual(calls.find((c) => c.cmd === "folders_list").body, { account_id: 1 });
      // Account 1's local folders are asked for, and account 0 asks for nothing but those.
      const local = calls.filter((c) => c.cmd === "local_folders").map((c) => c.body);
      assert.deepEqual(local, [{ accountId: 1 }, { accountId: null }]);
      assert.equal(names.filter((n) => n === "folders_list").length, 1);
      // local_folders is not a core command: the fake rejects it and the page shows no error
      // and no Local Folders section.
      assert.equal(await g.page.locator('[data-account="0"]').count(), 0);
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });

  test("window events reach the views through the bridge", async () => {
    const g = await open("/", (page) => installFakeBridge(page, { answers }));
    try {
      await g.page.waitForSelector('[data-account="1"] [data-folder="1"]');
      await g.page.waitForFunction(() => window.__bridgeListeners().includes("folders://changed"));
      const before = await g.page.evaluate(() => window.__bridgeCalls.filter((c) => c.cmd === "folders_list").length);
      await g.page.evaluate(() => window.__bridgeEmit("folders://changed", { type: "folders_changed", account_id: 1 }));
      await g.page.waitForFunction(
        (n) => window.__bridgeCalls.filter((c) => c.cmd === "folders_list").length > n,
        before,
      );
      // The listen registrations name a handler id, never a window label of the page's choosing.
      const listen = await g.page.evaluate(() => window.__bridgeCalls.find((c) => c.cmd === "plugin:event|listen").body);
      assert.deepEqual(Object.keys(listen).sort(), ["event", "handler", "target"]);
      assert.deepEqual(listen.target, { kind: "Any" });
      assert.equal(typeof listen.handler, "number");
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });
});

describe("worker and in-page demo", () => {
  const code = (seed, index) => seed * 2 ** 27 + index;
  const CALLS = [
    ["account_list", []],
    ["folders_list", [1]],
    ["folders_list", [0]],
    ["messages_page", [{ account_id: 1, folder_id: 7, sort: { field: "subject", dir: "asc" }, offset: 0, limit: 20 }]],
    ["messages_page", [{ account_id: 2, folder_id: 21, sort: { field: "date", dir: "desc" }, offset: 40, limit: 20 }]],
    ["messages_page", [{ account_id: 1, folder_id: 99, sort: { field: "date", dir: "desc" }, offset: 0, limit: 20 }]],
    ["unified_page", [{ view: "all_inboxes", sort: { field: "from", dir: "desc" }, offset: 0, limit: 20 }]],
    ["message_get", [1, code(1, 5)]],
    ["message_get", [1, 12345]],
    ["attachment_path", [1, code(1, 5), 2]],
    ["account_add", [{}]],
    ["settings_get", []],
    ["sync_status", []],
    ["app_about", []],
    ["licences_list", []],
    ["calendar_range", [{}]],
  ];

  async function answers(path) {
    const g = await open(path);
    try {
      await g.page.waitForFunction(() => window.__mock !== undefined);
      const out = await g.page.evaluate(async (calls) => {
        const results = [];
        for (const [method, args] of calls) {
          try {
            results.push({ ok: await window.__mock[method](...args) });
          } catch (e) {
            results.push({ err: e });
          }
        }
        return results;
      }, CALLS);
      g.assertClean();
      return out;
    } finally {
      await g.page.close();
    }
  }

  test("a table of calls is answered identically by both forms", async () => {
    const [worker, inPage] = await Promise.all([answers("/"), answers("/?inpage=1")]);
    CALLS.forEach(([method], i) => assert.deepEqual(worker[i], inPage[i], `${method} #${i}`));
    assert.deepEqual(worker[5], { err: { kind: "notfound", message: "no folder 1:99" } });
    assert.deepEqual(worker[8], { err: { kind: "notfound", message: "message not found" } });
  });

  test("the worker proxy refuses names outside the operation table", async () => {
    const workers = [];
    const g = await open("/", (page) => page.on("worker", (w) => workers.push(new URL(w.url()).pathname)));
    try {
      await g.page.waitForFunction(() => window.__mock !== undefined);
      const r = await g.page.evaluate(async () => {
        const refusals = [];
        for (const f of [() => window.__mock.no_such_op(), () => window.__mock.call("constructor"), () => window.__mock.call("__init")]) {
          try {
            await f();
            refusals.push(null);
          } catch (e) {
            refusals.push(e);
          }
        }
        return { refusals };
      });
      assert.deepEqual(r.refusals, [
        { kind: "invalid", message: "no method no_such_op" },
        { kind: "invalid", message: "no method constructor" },
        { kind: "invalid", message: "no method __init" },
      ]);
      // The worker's event can reach the test after the page's answers do.
      await until(() => workers.length > 0, "the demo's worker");
      assert.equal(workers.length, 1);
      assert.match(workers[0], /^\/assets\/mock\.worker-[\w-]{8}\.js$/);
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });

  test("worker events reach the page's listeners", async () => {
    const g = await open("/?newmail=1");
    try {
      await g.page.waitForFunction(() => window.__mock !== undefined);
      const ev = await g.page.evaluate(
        () =>
          new Promise((resolve) => {
            const off = window.__mock.listen("mail://new", (p) => {
              off();
              resolve(p);
            });
          }),
      );
      assert.equal(ev.type, "mail_new");
      assert.equal(ev.folder_id, 1);
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });
});
