// @vitest-environment happy-dom
// The main page's compose dock in a plain browser: a compose asked for while its tab host still
// loads opens once the drafts left open at the last exit are reopened, so the restore never takes
// it for one of them.
import { afterEach, describe, expect, test, vi } from "vitest";
import { createElement } from "react";
import type { ComposeOptions, Draft } from "../../src/compose/types";
import { FakeCompose } from "./fakeCompose";
import { cleanup, render, until } from "./rules/render";

const dock = vi.hoisted(() => ({
  backend: null as unknown as FakeCompose,
  opened: [] as ComposeOptions[],
  loaded: null as null | (() => void),
}));

vi.mock("../../src/backend/holder", async (original) => ({
  ...(await original<typeof import("../../src/backend/holder")>()),
  // The editor and the demo store arrive when the test lets them.
  openDockedComposeDemo: () => new Promise((resolve) => (dock.loaded = () => resolve(dock.backend))),
}));

// A tab host whose new compose is saved at once as an open, blank draft, as the editor's is.
vi.mock("../../src/compose/ComposeTabHost", () => ({
  ComposeTabHost: class {
    version = 0;
    subscribe = () => () => undefined;
    list = () => dock.opened;
    dispose() {}
    open(options: ComposeOptions) {
      dock.opened.push(options);
      if (options.draftId == null) void dock.backend.draft_save(draft(null, { subject: options.subject ?? "" }));
      return dock.opened.length;
    }
  },
}));

const { ComposeDock } = await import("../../src/compose/ComposeDock");
const { openCompose } = await import("../../src/compose/open");

function draft(id: number | null, over: Partial<Draft> = {}): Draft {
  return {
    id, account_id: 1, to: [], cc: [], bcc: [], subject: "", html: "<p></p>", text: null, attachments: [], mode: "new",
    source_message_id: null, importance: "normal", read_receipt: false,
    ui: { open: true, selection_start: 0, selection_end: 0, focus: null, window: null }, revision: 1, saved_at: 1,
    ...over,
  };
}

afterEach(cleanup);

describe("a compose asked for before the dock's tab host is there", () => {
  test("opens after the last exit's drafts, and the restore leaves it alone", async () => {
    dock.backend = new FakeCompose();
    dock.backend.drafts.set("1/7", draft(7, { subject: "left open" }));
    dock.backend.drafts.set("1/8", draft(8));  // blank: the restore closes it
    await render(createElement(ComposeDock));
    const early = openCompose({});
    dock.loaded!();
    await early;
    await until(() => dock.opened.length === 2, "both composes");
    expect(dock.opened).toEqual([{ draftId: 7, accountId: 1 }, {}]);
    const open = (await dock.backend.drafts_open()).map((d) => d.id);
    expect(open).toHaveLength(2);
    expect(open).toContain(7);
    expect(dock.backend.log.filter(([op]) => op === "draft_close")).toEqual([["draft_close", 1, 8, false]]);
  });
});
