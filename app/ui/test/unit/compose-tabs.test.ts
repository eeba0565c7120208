// @vitest-environment happy-dom
// Compose tabs in one page: which tab is shown after a close, a draft opened twice, titles,
// the save of every tab when the page goes, and a close whose save failed.
import { afterEach, describe, expect, test } from "vitest";
import { ComposeTabHost } from "../../src/compose/ComposeTabHost";
import { CloseGuard, UNSAVED_QUESTION } from "../../src/compose/ComposeView";
import { ComposeController } from "../../src/compose/controller";
import { FakeCompose } from "./fakeCompose";

const wait = (ms = 0) => new Promise<void>((r) => setTimeout(r, ms));
async function until(check: () => boolean, what: string) {
  // Generous: a loaded machine can take seconds where this one takes milliseconds.
  const end = Date.now() + 30_000;
  while (Date.now() < end) {
    if (check()) return;
    await wait(5);
  }
  throw new Error(`timed out waiting for ${what}`);
}

let hosts: ComposeTabHost[] = [];
afterEach(async () => {
  for (const h of hosts) h.dispose();
  hosts = [];
  await wait(5);
  document.body.innerHTML = "";
});

function makeHost(core = new FakeCompose()) {
  const container = document.createElement("div");
  document.body.append(container);
  const host = new ComposeTabHost(container, core, { debounceMs: 10_000, maxWaitMs: 10_000 });
  hosts.push(host);
  return { host, core, container };
}

const active = (host: ComposeTabHost) => host.list().find((t) => t.active)?.id ?? null;

describe("the tab host", () => {
  test("closing the middle, active tab of three shows the first; closing the only tab empties the host", async () => {
    const { host, container } = makeHost();
    const ids = [host.open({ subject: "one" }), host.open({ subject: "two" }), host.open({ subject: "three" })];
    await until(() => host.list().every((t, i) => t.title === ["one", "two", "three"][i]), "titles");
    host.activate(ids[1]);
    expect(host.list().map((t) => t.active)).toEqual([false, true, false]);
    await host.closeTab(ids[1]);
    expect(host.list().map((t) => t.id)).toEqual([ids[0], ids[2]]);
    expect(active(host)).toBe(ids[0]);
    const panes = () => Array.from(container.querySelectorAll<HTMLElement>("[data-compose-tab]"));
    await until(() => panes().length === 2, "the pane to go");
    expect(panes().map((p) => p.hidden)).toEqual([false, true]);
    // Closing the first (active) tab shows the one that is left.
    await host.closeTab(ids[0]);
    expect(active(host)).toBe(ids[2]);
    await host.closeTab(ids[2]);
    expect(host.list()).toEqual([]);
    expect(active(host)).toBeNull();
    await until(() => container.querySelector("[role=tablist]") === null, "the strip to go");
  });

  test("opening a draft a tab already shows switches to that tab and makes nothing", async () => {
    const { host, core } = makeHost();
    const first = host.open({});
    await until(() => host.controllerOf(first)!.draft.id !== null, "the draft");
    const draftId = host.controllerOf(first)!.draft.id!;
    host.open({ subject: "other" });
    const saves = core.calls("draft_save").length;
    expect(host.open({ accountId: 1, draftId })).toBe(first);
    expect(host.list()).toHaveLength(2);
    expect(active(host)).toBe(first);
    expect(core.calls("draft_get")).toEqual([]);
    expect(core.calls("draft_save")).toHaveLength(saves);
    // Another account's draft of the same number is another draft.
    expect(host.open({ accountId: 2, draftId })).not.toBe(first);
  });

  test("a tab's title follows its subject; the strip names the close buttons", async () => {
    const { host, container } = makeHost();
    const id = host.open({});
    await until(() => host.controllerOf(id)!.state.ready, "ready");
    expect(host.list()[0].title).toBe("New message");
    const versions = host.version;
    host.controllerOf(id)!.setSubject("  Budget  ");
    expect(host.version).toBeGreaterThan(versions);
    expect(host.list()[0].title).toBe("Budget");
    await until(() => container.querySelector('[aria-label="Close Budget"]') !== null, "the strip");
    expect(container.querySelector("[role=tablist]")!.getAttribute("aria-label")).toBe("Messages being written");
  });

  test("the page going saves every tab with changes", async () => {
    const { host, core } = makeHost();
    const a = host.open({});
    const b = host.open({});
    await until(() => [a, b].every((id) => host.controllerOf(id)!.state.ready), "ready");
    host.controllerOf(a)!.setSubject("changed");
    const before = core.calls("draft_save").length;
    window.dispatchEvent(new Event("pagehide"));
    await until(() => core.calls("draft_save").length === before + 1, "the save");
    const saved = core.calls("draft_save").at(-1)![1] as { subject: string; ui: { open: boolean } };
    expect(saved).toMatchObject({ subject: "changed", ui: { open: true } });
  });
});

describe("closing after a failed save", () => {
  test("asks first; keeping the message lets it save again, closing lets it go", async () => {
    const core = new FakeCompose();
    const c = new ComposeController(core, {}, { debounceMs: 10_000, maxWaitMs: 10_000, retryMs: 10_000 });
    await c.init();
    const guard = new CloseGuard(c);
    core.fail.draft_save = { kind: "io", message: "disk full" };
    c.setSubject("important");
    const first = guard.close();
    await until(() => guard.store.get().asking, "the question");
    expect(UNSAVED_QUESTION).toBe("Close without saving your latest changes?");
    guard.respond(false);
    expect(await first).toBe(false);
    expect(c.state.closed).toBe(false);
    expect(core.calls("draft_close")).toEqual([]);
    // Still the user's message: once the core takes saves again, the text reaches it, open.
    delete core.fail.draft_save;
    await c.save();
    expect(core.openDrafts()[0]).toMatchObject({ subject: "important", ui: { open: true } });

    core.fail.draft_save = { kind: "io", message: "disk full" };
    c.setSubject("more");
    const second = guard.close();
    await until(() => guard.store.get().asking, "the question again");
    guard.respond(true);
    expect(await second).toBe(true);
  });

  test("a close the core refuses keeps the compose, with the error shown", async () => {
    const core = new FakeCompose();
    const c = new ComposeController(core, { subject: "kept" });
    await c.init();
    const guard = new CloseGuard(c);
    core.fail.draft_close = { kind: "io", message: "database locked" };
    expect(await guard.close()).toBe(false);
    expect(guard.store.get()).toEqual({ asking: false, error: "database locked" });
    expect(core.openDrafts()[0].subject).toBe("kept");
  });
});
