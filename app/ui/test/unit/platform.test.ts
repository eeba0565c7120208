import { afterEach, describe, expect, test, vi } from "vitest";
import {
  ask,
  bringForward,
  chooseFolder,
  onCloseRequested,
  openDialog,
  pathJoin,
  saveDialog,
  startDrag,
} from "../../src/platform";
import { flush, installBridge } from "./support";

afterEach(() => vi.unstubAllGlobals());

describe("dialogs", () => {
  test.each([
    ["one path", "/home/u/a.ics", ["/home/u/a.ics"]],
    ["several paths", ["/a", "/b"], ["/a", "/b"]],
    ["cancelled", null, []],
  ])("open with %s gives a list", async (_n, answer, expected) => {
    const bridge = installBridge({ "plugin:dialog|open": () => answer });
    await expect(openDialog({ title: "Attach files", multiple: true })).resolves.toEqual(expected);
    expect(bridge.calls[0].body).toEqual({ options: { title: "Attach files", multiple: true } });
  });

  test("ask compares the answer with the first label", async () => {
    const bridge = installBridge({ "plugin:dialog|message": () => "Open anyway" });
    await expect(ask("This attachment can run programs", "x.exe", "Open anyway", "Cancel")).resolves.toBe(true);
    expect(bridge.calls[0].body).toMatchObject({ buttons: { OkCancelCustom: ["Open anyway", "Cancel"] } });
    installBridge({ "plugin:dialog|message": () => "Cancel" });
    await expect(ask("t", "m", "Open anyway", "Cancel")).resolves.toBe(false);
  });

  test("plain-browser fallbacks call no command", async () => {
    const confirm = vi.fn(() => true);
    vi.stubGlobal("window", { confirm });
    await expect(saveDialog({ title: "Save attachment", defaultPath: "report.pdf" })).resolves.toBe("~/Downloads/report.pdf");
    await expect(chooseFolder("Save all attachments")).resolves.toBe("~/Downloads");
    await expect(openDialog({})).resolves.toBeNull();
    await expect(pathJoin("~/Downloads/", "a b.txt")).resolves.toBe("~/Downloads/a b.txt");
    await expect(ask("t", "m", "Open anyway", "Cancel")).resolves.toBe(true);
    expect(confirm).toHaveBeenCalledOnce();
    await expect(startDrag(["/tmp/x"])).resolves.toBe(false);
  });
});

describe("windows", () => {
  test("bringing a window forward un-minimises, shows and focuses it, in order", async () => {
    const bridge = installBridge({
      "plugin:window|unminimize": () => null,
      "plugin:window|show": () => null,
      "plugin:window|set_focus": () => null,
    });
    await bringForward("message-1-42");
    expect(bridge.calls.map((c) => [c.cmd, c.body])).toEqual([
      ["plugin:window|unminimize", { label: "message-1-42" }],
      ["plugin:window|show", { label: "message-1-42" }],
      ["plugin:window|set_focus", { label: "message-1-42" }],
    ]);
  });

  test.each([
    ["completes", async () => {}, true],
    ["stops the closing", async (e: { preventDefault(): void }) => e.preventDefault(), false],
    [
      "fails",
      async () => {
        throw new Error("draft not saved");
      },
      false,
    ],
  ])("a close handler that %s", async (_n, handler, destroyed) => {
    const bridge = installBridge({ "plugin:window|destroy": () => null });
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    onCloseRequested(handler);
    await flush();
    expect(bridge.calls[0].body).toMatchObject({ event: "window://close-requested", target: { kind: "Window", label: "main" } });
    bridge.emit("window://close-requested", {});
    await flush();
    expect(bridge.calls.some((c) => c.cmd === "plugin:window|destroy")).toBe(destroyed);
    error.mockRestore();
  });

  test("a drag out sends the paths, the first as the image, and forgets its channel", async () => {
    const bridge = installBridge({ "plugin:drag|start_drag": () => null });
    await expect(startDrag(["/tmp/a.pdf", "/tmp/b.pdf"])).resolves.toBe(true);
    expect(bridge.calls[0].body).toMatchObject({ item: ["/tmp/a.pdf", "/tmp/b.pdf"], image: "/tmp/a.pdf", options: {} });
    expect(bridge.callbackCount()).toBe(0);
  });
});
