import { createMockBackend } from "../../src/demo/mockBackend";
import { readFileSync } from "node:fs";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { Account, UpdateState, UpdateStatus } from "../../src/backend/types";
import {
  accountAddRequest,
  accountNotice,
  accountStateLine,
  accountStatusText,
  statusReason,
  budgetOptions,
  budgetValue,
  cacheUsage,
  EMPTY_FORM,
  formError,
  movedOrder,
} from "../../src/settings/model";
import {
  bannerKind,
  canCheck,
  checkForUpdates,
  dismissUpdate,
  followUpdates,
  ipcClient,
  openDownload,
  setUpdateClient,
  statusText,
  updateClient,
  updateLater,
  updateState,
  type UpdateClient,
} from "../../src/settings/updates";
import { aboutRows, serverText } from "../../src/settings/AboutDialog";
import { UI_COMMIT } from "../../src/buildCommit";
import { execFileSync } from "node:child_process";
import { resetBackend, setBackend } from "../../src/backend/holder";
import type { Backend } from "../../src/backend/backend";
import { updateSettings } from "../../src/main/actions";
import { settingsState, uiState } from "../../src/main/stores";
import { flush, installBridge } from "./support";

const GIB = 1_073_741_824;

const status = (state: UpdateState, extra: Partial<UpdateStatus> = {}): UpdateStatus => ({
  state,
  current_version: "0.1.2",
  version: null,
  notes: null,
  reason: null,
  checked_at: null,
  later: false,
  self_update: true,
  ...extra,
});

describe("content cache budget", () => {
  test("the choices are labelled in the size format, with no budget last", () => {
    const opts = budgetOptions(2 * GIB);
    expect(opts.map((o) => o.label)).toEqual(["512 MB", "1.0 GB", "2.0 GB", "5.0 GB", "10 GB", "20 GB", "50 GB", "Keep everything (offline)"]);
    expect(opts.map((o) => o.value)).toContain(budgetValue(2 * GIB));
  });

  test("a budget set elsewhere is an extra entry, in size order, that stays selected", () => {
    const opts = budgetOptions(3 * GIB);
    expect(opts.map((o) => o.label)).toEqual(["512 MB", "1.0 GB", "2.0 GB", "3.0 GB", "5.0 GB", "10 GB", "20 GB", "50 GB", "Keep everything (offline)"]);
    expect(opts.find((o) => o.value === budgetValue(3 * GIB))?.bytes).toBe(3 * GIB);
  });

  test("no budget selects the keep-everything entry and adds nothing", () => {
    const opts = budgetOptions(null);
    expect(opts).toHaveLength(8);
    expect(opts.find((o) => o.value === budgetValue(null))?.bytes).toBeNull();
  });

  test.each([
    [734003200, null, 100, "700 MB used"],
    [734003200, 2 * GIB, (734003200 / (2 * GIB)) * 100, "700 MB used of 2.0 GB"],
    [3 * GIB, 2 * GIB, 100, "3.0 GB used of 2.0 GB"],
  ])("usage of %d bytes with budget %s", (used, budget, percent, text) => {
    expect(cacheUsage(used, budget)).toEqual({ percent, text });
  });
});

describe("add-account form", () => {
  test.each([
    [{ email: "   ", password: "secret" }, "email"],
    [{ email: "", password: "" }, "email"],
    [{ email: "a@example.org", password: "" }, "password"],
    [{ email: "  a@example.org  ", password: "secret" }, null],
  ])("%o marks %s", (f, field) => {
    expect(formError({ ...EMPTY_FORM, ...f })).toBe(field);
  });

  test("address and password go as typed; blank optional fields are null", () => {
    expect(accountAddRequest({ email: "  a@example.org  ", password: " pw ", server_url: "", username: "  " })).toEqual({
      email: "  a@example.org  ",
      password: " pw ",
      server_url: null,
      username: null,
    });
    expect(accountAddRequest({ email: "a@x.org", password: "p", server_url: "mail.x.org", username: "DOM\\a" })).toMatchObject({
      server_url: "mail.x.org",
      username: "DOM\\a",
    });
  });
});

describe("account rows", () => {
  const acc = (id: number): Account => ({
    id,
    email: `a${id}@x.org`,
    display_name: "",
    server_url: "https://x.org",
    protocol_version: "14.1",
    signature_html: null,
    sort_order: id,
    imap: null,
  });
  const order = [acc(1), acc(2), acc(3)];

  test.each([
    [1, -1, null],
    [3, 1, null],
    [1, 1, [2, 1, 3]],
    [3, -1, [1, 3, 2]],
  ] as const)("moving %d by %d", (id, dir, want) => {
    expect(movedOrder(order, id, dir)).toEqual(want);
  });

  test.each([
    [undefined, null],
    [{ state: "idle", message: null }, null],
    [{ state: "pushing", message: "x" }, null],
    [{ state: "offline", message: null }, "offline"],
    [{ state: "error", message: "Password rejected by the server (401)" }, "error: Password rejected by the server (401)"],
  ])("state %o reads %s", (st, line) => {
    expect(accountStateLine(st)).toBe(line);
  });

  // What the tree, the status bar and the account's row say of an account that waits on the user.
  test.each([
    [
      { state: "error", message: "no password in the keychain for this account" },
      "password missing, add the account again",
      "The password of this account is not in the keyring. Remove the account in Settings and add it again.",
    ],
    [
      { state: "error", message: "the server rejected the user name or password" },
      "password refused, add the account again",
      "The server refused the password. Remove the account in Settings and add it again with the current password.",
    ],
    [
      { state: "error", message: "IMAP login failed" },
      "password refused, add the account again",
      "The server refused the password. Remove the account in Settings and add it again with the current password.",
    ],
    [
      { state: "offline", message: "waiting for the keychain" },
      "waiting for the keyring to be unlocked",
      "Waiting for the keyring. Unlock it when it asks; the account starts then.",
    ],
    [
      { state: "error", message: "keychain: Cannot autolaunch D-Bus without X11 $DISPLAY" },
      "keyring not available, see Settings",
      "The keyring could not be read (Cannot autolaunch D-Bus without X11 $DISPLAY). Make sure it runs and is unlocked, then restart Morvane.",
    ],
  ])("%o is told as %s", (st, reason, text) => {
    expect(accountNotice(st)).toEqual({ reason, text });
    expect(accountStateLine(st)).toBe(text);
  });

  test.each([
    [undefined],
    [{ state: "idle", message: null }],
    [{ state: "syncing", message: "waiting for the keychain" }],
    [{ state: "offline", message: "network: could not connect" }],
    [{ state: "error", message: "HTTP 502" }],
  ])("%o asks nothing of the user", (st) => {
    expect(accountNotice(st)).toBeNull();
  });

  test.each([
    [null, "error"],
    ["login refused", "login refused"],
    [
      "the server's certificate is not trusted (SHA-256 AB:CD; unable to get local issuer certificate): add its CA with MORVANE_EXTRA_CA or to the system trust store",
      "the server's certificate is not trusted",
    ],
    ["protocol: no ActiveSync service at mail.example (tried https://mail.example/Microsoft-Server-ActiveSync)", "protocol: no ActiveSync service at mail.example"],
    [" (only details)", "(only details)"],
    ["x".repeat(120), `${"x".repeat(89)}…`],
  ])("the status bar's reason for %s is %s", (message, reason) => {
    expect(statusReason(message)).toBe(reason);
  });

  test.each([
    [{ state: "syncing", message: null, reason: null }, "syncing"],
    [{ state: "offline", message: "network: could not connect: Connection refused", reason: "unreachable" }, "offline, the server is not answering"],
    [{ state: "offline", message: "network: timed out", reason: null }, "offline"],
    [{ state: "error", message: "the server rejected the user name or password", reason: "password" }, "the server refused the password"],
    [
      { state: "error", message: "the server's certificate has expired (SHA-256 AB): its administrator has to renew it", reason: "certificate" },
      "the server's certificate has expired",
    ],
    [{ state: "error", message: "certificate refused", reason: "certificate" }, "the server's certificate is not trusted"],
    [{ state: "error", message: "WBXML: malformed WBXML: attributes are not used by EAS", reason: "unreadable" }, "the server's answer could not be read"],
    [{ state: "error", message: "the server refused the request (403); the device may be blocked", reason: "refused" }, "the server refused this device"],
    [{ state: "error", message: "db: database disk image is malformed", reason: "damaged" }, "the local data is damaged"],
    [{ state: "error", message: "HTTP 503", reason: "server" }, "the server reported an error"],
    // No reason, or one this build does not know: the message's head, as before.
    [{ state: "error", message: "db: database or disk is full", reason: null }, "db: database or disk is full"],
    [{ state: "error", message: "no password in the keychain for this account", reason: "keyring" }, "no password in the keychain for this account"],
    [{ state: "error", message: null }, "error"],
  ])("the status bar says %o as %s", (st, text) => {
    expect(accountStatusText(st)).toBe(text);
  });
});

describe("update texts and banner", () => {
  test.each([
    [null, "…"],
    [status("disabled"), "Updates are off."],
    [status("disabled", { reason: "Updates are off in this build." }), "Updates are off in this build."],
    [status("idle"), "Not checked yet"],
    [status("checking"), "Checking…"],
    [status("up_to_date"), "Up to date"],
    [status("downloading", { version: "0.2.0" }), "Downloading version 0.2.0…"],
    [status("ready", { version: "0.2.0" }), "Version 0.2.0 ready — Restart"],
    [status("installing", { version: "0.2.0" }), "Installing version 0.2.0…"],
    [status("available", { version: "0.2.0" }), "Version 0.2.0 is available"],
    [status("failed", { reason: "the update feed could not be read" }), "Couldn't check: the update feed could not be read"],
    [status("failed"), "Couldn't check: unknown error"],
  ])("%o reads %s", (s, text) => {
    expect(statusText(s)).toBe(text);
  });

  test.each([
    [null, false],
    [status("idle"), true],
    [status("failed"), true],
    [status("checking"), false],
    [status("downloading"), false],
    [status("installing"), false],
    [status("disabled"), false],
  ])("check for updates with %o: %s", (s, can) => {
    expect(canCheck(s)).toBe(can);
  });

  test("ready shows until later; available until its version is dismissed", () => {
    expect(bannerKind(status("ready", { version: "0.2.0" }), null)).toBe("ready");
    expect(bannerKind(status("ready", { version: "0.2.0", later: true }), null)).toBeNull();
    expect(bannerKind(status("available", { version: "0.2.0" }), "0.2.0")).toBeNull();
    expect(bannerKind(status("available", { version: "0.2.1" }), "0.2.0")).toBe("available");
    expect(bannerKind(status("up_to_date"), null)).toBeNull();
  });
});

describe("update actions", () => {
  let pushed: ((s: UpdateStatus) => void) | null;
  const fake = (over: Partial<UpdateClient> = {}): UpdateClient => ({
    status: async () => status("idle"),
    checkNow: async () => status("up_to_date"),
    restart: async () => status("installing", { version: "0.2.0" }),
    later: async () => status("ready", { version: "0.2.0", later: true }),
    download: async () => undefined,
    listen: (cb) => {
      pushed = cb;
      return () => (pushed = null);
    },
    ...over,
  });
  beforeEach(() => {
    pushed = null;
    updateState.set({ status: null, dismissed: null });
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
  });
  afterEach(() => {
    setUpdateClient(null);
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
  });

  test("dismissal is per version: 0.2.0 hides its banner, 0.2.1 shows again", async () => {
    setUpdateClient(fake());
    const off = followUpdates();
    pushed!(status("available", { version: "0.2.0" }));
    dismissUpdate();
    const { status: s, dismissed } = updateState.get();
    expect(bannerKind(s, dismissed)).toBeNull();
    pushed!(status("available", { version: "0.2.1" }));
    expect(bannerKind(updateState.get().status, updateState.get().dismissed)).toBe("available");
    off();
  });

  test("a failed check turns the known status into failed with the error's message", async () => {
    let seen: UpdateStatus | null = null;
    setUpdateClient(
      fake({
        checkNow: async () => {
          seen = updateState.get().status;
          throw { kind: "network", message: "no route to host" };
        },
      }),
    );
    updateState.set({ status: status("up_to_date", { reason: "stale" }) });
    await checkForUpdates();
    expect(seen).toMatchObject({ state: "checking", reason: null });
    expect(updateState.get().status).toMatchObject({ state: "failed", reason: "no route to host", current_version: "0.1.2" });
    expect(console.warn).toHaveBeenCalledWith("update action failed", expect.anything());
  });

  test("a failed action with no status known stores nothing", async () => {
    setUpdateClient(fake({ later: async () => Promise.reject("Command update_later not found") }));
    await updateLater();
    expect(updateState.get().status).toBeNull();
  });

  test("a failed download still dismisses the version", async () => {
    setUpdateClient(fake({ download: async () => Promise.reject(new Error("could not open the browser: x")) }));
    updateState.set({ status: status("available", { version: "0.2.0" }) });
    await openDownload();
    expect(updateState.get().dismissed).toBe("0.2.0");
    expect(console.warn).toHaveBeenCalledWith("opening the download page failed", expect.anything());
  });

  test("the preview reports the desktop program's version", async () => {
    const { readFileSync } = await import("node:fs");
    const config = readFileSync(new URL("../../../config/src/app_config.cpp", import.meta.url), "utf8");
    const desktop = [...config.matchAll(/\.version = "([^"]+)"/g)].map((m) => m[1]);
    expect(new Set(desktop).size).toBe(1);
    expect((await createMockBackend({ latency: 0 }).app_about()).app_version).toBe(desktop[0]);
  });

  test("in a plain browser the preview status is fixed and checks cannot start", async () => {
    setUpdateClient(null);
    const c = updateClient();
    const s = await c.checkNow();
    // The same version the preview's about box shows.
    const about = await createMockBackend({ latency: 0 }).app_about();
    expect(s).toMatchObject({ state: "disabled", current_version: about.app_version, reason: "Updates are off in the browser preview.", later: false, self_update: true });
    expect(statusText(s)).toBe("Updates are off in the browser preview.");
    expect(canCheck(s)).toBe(false);
  });

  test("in the desktop the commands go straight to the shell and app://update is followed", async () => {
    const bridge = installBridge({
      update_status: () => status("idle"),
      update_later: () => status("ready", { version: "0.2.0", later: true }),
    });
    setUpdateClient(null);
    const off = followUpdates();
    await flush();
    expect(updateState.get().status?.state).toBe("idle");
    expect(bridge.calls.find((c) => c.cmd === "update_status")?.body).toEqual({});
    bridge.emit("app://update", status("ready", { version: "0.2.0" }));
    expect(bannerKind(updateState.get().status, null)).toBe("ready");
    await updateLater();
    expect(updateState.get().status?.later).toBe(true);
    off();
    await flush();
    expect(bridge.listening()).not.toContain("app://update");
  });

  test("the desktop client's commands are the core's, each sent without arguments", async () => {
    const core = new Set(readFileSync(new URL("../fixtures/commands.txt", import.meta.url), "utf8").split("\n").filter(Boolean));
    const answer = () => status("idle");
    const bridge = installBridge({ update_status: answer, update_check_now: answer, update_restart: answer, update_later: answer, update_download: () => null });
    const c = ipcClient;
    await Promise.all([c.status(), c.checkNow(), c.restart(), c.later(), c.download()]);
    const sent = bridge.calls.map((x) => x.cmd);
    expect(sent).toEqual(["update_status", "update_check_now", "update_restart", "update_later", "update_download"]);
    for (const cmd of sent) expect(core.has(cmd)).toBe(true);
    expect(bridge.calls.every((x) => JSON.stringify(x.body) === "{}")).toBe(true);
  });

  test("a status that cannot be read is only logged", async () => {
    setUpdateClient(fake({ status: async () => Promise.reject("Command update_status not found") }));
    followUpdates();
    await flush();
    expect(updateState.get().status).toBeNull();
    expect(console.warn).toHaveBeenCalledWith("update status unavailable", "Command update_status not found");
  });
});

describe("about rows", () => {
  test.each([
    [null, "not connected"],
    [{ url: "https://eas.x.org/Microsoft-Server-ActiveSync" }, "https://eas.x.org/Microsoft-Server-ActiveSync"],
    [{ url: "https://eas.x.org", version: null }, "https://eas.x.org"],
    [{ url: "https://eas.x.org", version: "SOGo 5" }, "https://eas.x.org (SOGo 5)"],
  ])("server %o reads %s", (server, text) => {
    expect(serverText(server)).toBe(text);
  });

  test("the front-end knows the commit it was built from: git's, or plainly none", () => {
    let head = "";
    try {
      head = execFileSync("git", ["rev-parse", "--short=12", "HEAD"], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] }).trim();
    } catch {
      // not a git checkout
    }
    if (head) expect([head, `${head}-modified`]).toContain(UI_COMMIT);
    else expect(UI_COMMIT).toBe("not recorded (built outside a git checkout)");
  });

  test.each([
    ["the same commit", UI_COMMIT, UI_COMMIT],
    ["another commit", "abc123", `abc123 (UI ${UI_COMMIT})`],
  ])("the Commit row for %s as the program's", (_name, core, want) => {
    const row = aboutRows({ app_version: "0.1.2", git_commit: core, build_date: "", shell_version: "", webview_version: "", os: "", eas_protocol_version: "", server: null });
    expect(row.find((r) => r.label === "Commit")?.value).toBe(want);
  });

  test("every value is … until the core answers; the commit names the UI's own", () => {
    expect(aboutRows(null).filter((r) => r.value !== null).every((r) => r.value === "…")).toBe(true);
    const rows = aboutRows({
      app_version: "0.1.2",
      git_commit: "abc123",
      build_date: "2026-10-30T01:26:42Z",
      shell_version: "2.42.1",
      webview_version: "605.1.15",
      os: "linux",
      eas_protocol_version: "16.1",
      server: null,
      web_sandbox: "off: bubblewrap cannot make its namespaces",
    });
    expect(Object.fromEntries(rows.map((r) => [r.label, r.value]))).toMatchObject({
      Version: "0.1.2",
      Commit: `abc123 (UI ${UI_COMMIT})`,
      "Web-view shell": "2.42.1",
      Server: "not connected",
      "Web sandbox": "off: bubblewrap cannot make its namespaces",
    });
    // A core that cannot tell (the preview's) leaves the state unknown rather than claiming one.
    const unknown = aboutRows({ app_version: "0.1.2", git_commit: "", build_date: "", shell_version: "", webview_version: "", os: "", eas_protocol_version: "", server: null });
    expect(unknown.find((r) => r.label === "Web sandbox")?.value).toBe("unknown");
  });
});

describe("settings changes", () => {
  afterEach(() => resetBackend());

  test("a refused change stays shown, shows its error and reports false", async () => {
    settingsState.set({
      settings: {
        theme: "light",
        density: "compact",
        reading_pane: "right",
        remote_content: "block",
        sync_window_days: 30,
        cache_budget_bytes: 2 * GIB,
        data_dir: null,
        max_server_requests: 4,
      },
    });
    vi.stubGlobal("document", { documentElement: { setAttribute() {}, removeAttribute() {} } });
    const sent: unknown[] = [];
    setBackend({
      kind: "test",
      listen: () => () => undefined,
      settings_set: async (s: unknown) => {
        sent.push(s);
        throw { kind: "io", message: "disk full" };
      },
    } as unknown as Backend);
    expect(await updateSettings({ data_dir: "/mnt/mail" })).toBe(false);
    expect(sent).toEqual([expect.objectContaining({ data_dir: "/mnt/mail", cache_budget_bytes: 2 * GIB })]);
    expect(settingsState.get().settings?.data_dir).toBe("/mnt/mail");
    expect(uiState.get().toast).toMatchObject({ text: "disk full", kind: "error" });
    vi.unstubAllGlobals();
  });
});
