// The built pages in Chromium, served with the page policy: each loads without a violation,
// the demo backends are chosen in a plain browser, and the desktop backend with the bridge.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { serveDist } from "../harness/serve.mjs";
import { guardedPage, launchBrowser } from "../harness/browser.mjs";
import { installFakeBridge } from "../harness/fakeBridge.mjs";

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
    { path: "/message.html#account=1&id=134217728", title: "Morvane", root: "root" },
    { path: "/no/such/page", title: "Morvane", root: "root" },
  ];
  for (const c of cases) {
    test(`${c.path} loads with #${c.root}`, async () => {
      const g = await open(c.path);
      try {
        await g.page.waitForFunction((id) => document.getElementById(id)?.childElementCount > 0, c.root);
        assert.equal(await g.page.title(), c.title);
        // No inline script or style: every script is a module file under /assets/.
        const scripts = await g.page.$$eval("script", (s) => s.map((e) => ({ src: e.getAttribute("src"), text: e.textContent })));
        for (const s of scripts) {
          assert.match(s.src ?? "", /^\/assets\/[\w.-]+-[\w-]{8}\.js$/);
          assert.equal(s.text, "");
        }
        assert.equal(await g.page.$$eval("style", (s) => s.length), 0);
        g.assertClean();
      } finally {
        await g.page.close();
      }
    });
  }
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
      const archive = await g.page.textContent('[data-account="1"] [data-folder="7"]');
      assert.equal(archive, "Archive (100000)");
      g.assertClean();
    } finally {
      await g.page.close();
    }
  });

  test("?inpage=1 runs the demo on the page's thread", async () => {
    const g = await open("/?inpage=1");
    try {
      await g.page.waitForSelector('[data-account="0"] [data-folder="19"]');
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
      await g.page.waitForSelector("header h1");
      assert.ok((await g.page.textContent("header h1")).length > 0);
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
      // local_folders is not a core command: the fake rejects it and the page shows no error.
      assert.equal(await g.page.textContent('[data-account="0"] ul'), "");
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
