// The rules interface: the demo service's world and answers, and the core's commands with their
// argument keys, errors and events.
import { afterEach, describe, expect, test, vi } from "vitest";
import { createDemoRulesApi } from "../../../src/rules/demo/service";
import { createIpcRulesApi, httpsAddress } from "../../../src/rules/api";
import type { RuleWhere } from "../../../src/rules/types";
import { flush, installBridge } from "../support";

afterEach(() => {
  vi.unstubAllGlobals();
});

const brief = (w: RuleWhere[]) => Object.fromEntries(w.map((p) => [p.rule_id, [p.mode, p.run_now_mode, p.conflict != null]]));

describe("the demo rules service", () => {
  test("the accounts are the preview's own, as its folder tree shows them, with no product named", async () => {
    const { ACCOUNTS } = await import("../../../src/demo/data");
    const api = createDemoRulesApi();
    const accounts = await api.pickerAccounts();
    expect(accounts.map((a) => [a.account_id, a.email, a.display_name])).toEqual(ACCOUNTS.map((a) => [a.id, a.email, a.display_name]));
    const status = await api.rulesStatus(1);
    expect(JSON.stringify([status.message, status.conflicts, (await api.rulesWhere(1)).map((w) => w.conflict)])).not.toMatch(/SOGo/);
  });

  test("account 1: placements by where each rule's targets are, and the mixed status", async () => {
    const api = createDemoRulesApi();
    const where = await api.rulesWhere(1);
    expect(brief(where)).toEqual({
      bills: ["server-sieve", "server-agent", false],
      news: ["server-sieve", "server-agent", false],
      bank: ["local", "local", false],
      proj: ["local", "local", false],
      old: ["off", "server-agent", false],
      ooo: ["server-sieve", "server-agent", true],
      boss: ["off", "off", false],
    });
    const reason = (id: string) => where.find((w) => w.rule_id === id)!.reason;
    expect(reason("bank")).toBe('Runs locally because it copies to a local folder ("Statements")');
    expect(reason("proj")).toBe('Runs locally because it moves to another account\'s folder (ops@fabrikam.example: "Projects")');
    expect(reason("old")).toBe("Not applied to new mail");
    expect(where.find((w) => w.rule_id === "ooo")!.conflict).toBe("Vacation reply is on: this auto-reply won’t run while it is");
    const status = await api.rulesStatus(1);
    expect(status.summary).toBe("mixed");
    expect(status.message).toBe(
      "3 rule(s) on server; 2 running locally because they target local folders or other accounts. Vacation reply is on: 1 auto-reply rule(s) won’t run while it is",
    );
    expect(status.conflicts).toEqual([{ kind: "vacation_autoreply", rule_ids: ["ooo"], source: "sogo", detail: "Vacation message on the server is on" }]);
    expect([status.local_version, status.server_version, status.agent.available]).toEqual([7, 7, true]);
    expect(httpsAddress(status.vacation_settings_url)).not.toBeNull();
  });

  test("the second account: everything local for its two reasons, and the local status", async () => {
    const api = createDemoRulesApi();
    const where = await api.rulesWhere(2);
    expect(where.map((w) => [w.rule_id, w.mode, w.reason])).toEqual([
      ["vip", "local", "Running locally because the server agent is not available (no Morvane server agent on this server)"],
      ["big", "local", "Set to run on this computer only"],
    ]);
    const status = await api.rulesStatus(2);
    expect([status.summary, status.message, status.conflicts, status.server_version, status.vacation_settings_url]).toEqual([
      "local",
      "Running locally because the server agent is not available (no Morvane server agent on this server)",
      [],
      null,
      null,
    ]);
  });

  test("a server-only rule that the server cannot run, by target and by a missing agent", async () => {
    const api = createDemoRulesApi();
    const doc = await api.rulesGet(2);
    const base = doc.rules.rules[0];
    const rules = [
      { ...base, id: "a", mode: "server_only" as const },
      { ...base, id: "b", mode: "server_only" as const, actions: [{ action: "move_to" as const, folder: { store: "local" as const, path: "Tax 2025" } }] },
    ];
    await api.rulesSet({ account_id: 2, rules: { ...doc.rules, rules }, base_version: doc.version, on_conflict: "warn" });
    expect((await api.rulesWhere(2)).map((w) => [w.mode, w.reason])).toEqual([
      ["none", "Server only, but the server agent is not available (no Morvane server agent on this server)"],
      ["none", 'Server only, but it moves to a local folder ("Tax 2025"); the server can only touch its own mailbox'],
    ]);
    expect((await api.rulesStatus(2)).summary).toBe("local");
  });

  test("saving while the out-of-office rule is on stores version 8, refused; base 7 again is a conflict", async () => {
    const api = createDemoRulesApi();
    const doc = await api.rulesGet(1);
    expect(doc.version).toBe(7);
    const renamed = doc.rules.rules.map((r) => (r.id === "bills" ? { ...r, name: "Bills!" } : r));
    const saved = await api.rulesSet({ account_id: 1, rules: { ...doc.rules, rules: renamed }, base_version: 7, on_conflict: "reject" });
    expect([saved.doc.version, saved.rejected, saved.conflicts[0].rule_ids]).toEqual([8, true, ["ooo"]]);
    // Refused for the server, but kept.
    expect((await api.rulesGet(1)).rules.rules[0].name).toBe("Bills!");
    await expect(api.rulesSet({ account_id: 1, rules: doc.rules, base_version: 7, on_conflict: "reject" })).rejects.toEqual({
      kind: "invalid",
      message: "conflict: rules were changed elsewhere (now version 8)",
    });
    // Without an enabled auto-reply the same policy lets the save through.
    const off = renamed.map((r) => (r.id === "ooo" ? { ...r, enabled: false } : r));
    const next = await api.rulesSet({ account_id: 1, rules: { ...doc.rules, rules: off }, base_version: 8, on_conflict: "reject" });
    expect([next.doc.version, next.rejected, next.conflicts[0].rule_ids]).toEqual([9, false, []]);
    expect((await api.rulesStatus(1)).message).toBe("2 rule(s) on server; 2 running locally because they target local folders or other accounts");
  });

  test("answers are copies, reads wait, and each instance keeps its own jobs", async () => {
    const a = createDemoRulesApi();
    const b = createDemoRulesApi();
    const accounts = await a.pickerAccounts();
    accounts[0].folders.length = 0;
    expect((await a.pickerAccounts())[0].folders).toHaveLength(8);
    const t0 = performance.now();
    await a.rulesAudit(1, 200);
    expect(performance.now() - t0).toBeGreaterThanOrEqual(25);
    const folder = accounts[1].folders[0].loc;
    const id = await a.rulesRun({ account_id: 2, folder, rule_ids: ["vip"] });
    expect(id).toBe("job-1");
    expect(await b.rulesRun({ account_id: 1, folder, rule_ids: [] })).toBe("job-1");
    expect(await a.rulesJob("job-1")).toMatchObject({ placement: "local", state: "running", done: 1240, total: 5310, matched: 87 });
    expect(await b.rulesJob("job-1")).toMatchObject({ placement: "server-agent" });
    await a.rulesJobCancel("job-1");
    expect([(await a.rulesJob("job-1"))!.state, (await b.rulesJob("job-1"))!.state]).toEqual(["cancelled", "running"]);
    expect(await a.rulesJob("job-9")).toBeNull();
    await expect(a.call("no_such_command")).rejects.toEqual({ kind: "io", message: "Command no_such_command not found" });
  });
});

describe("the core's rules interface", () => {
  test("each operation invokes its command with camelCase top-level keys", async () => {
    const bridge = installBridge(Object.fromEntries(["rules_get", "rules_set", "rules_push", "rules_run", "rules_job", "rules_audit", "local_folders"].map((c) => [c, () => null])));
    const api = createIpcRulesApi();
    const folder = { account_id: 1, folder_id: 2, local: false, path: "Bills" };
    const req = { account_id: 1, rules: { schema: 1, rules: [] }, base_version: 3, on_conflict: "reject" as const };
    await api.rulesGet(1);
    await api.rulesSet(req);
    await api.rulesPush(1, true, null);
    await api.rulesRun({ account_id: 1, folder, rule_ids: ["a"] });
    await api.rulesJob("job-1");
    await api.rulesAudit(1, 200);
    await api.localFolders(null);
    expect(bridge.calls.map((c) => [c.cmd, c.body])).toEqual([
      ["rules_get", { accountId: 1 }],
      ["rules_set", { req }],
      ["rules_push", { accountId: 1, force: true, onConflict: null }],
      ["rules_run", { req: { account_id: 1, folder, rule_ids: ["a"] } }],
      ["rules_job", { jobId: "job-1" }],
      ["rules_audit", { accountId: 1, limit: 200 }],
      ["local_folders", { accountId: null }],
    ]);
  });

  test("a command the core lacks rejects as an AppError with the shell's text", async () => {
    installBridge();
    await expect(createIpcRulesApi().rulesStatus(1)).rejects.toEqual({ kind: "io", message: "Command rules_status not found" });
  });

  test("one subscription listens to the three events and hands each payload over; undo releases them", async () => {
    const bridge = installBridge();
    const got: unknown[] = [];
    const undo = createIpcRulesApi().subscribe((e) => got.push(e));
    await flush();
    expect(bridge.listening().sort()).toEqual(["rules://job", "rules://status", "transfer://progress"]);
    bridge.emit("rules://job", { type: "rule_job", job: { job_id: "job-1" } });
    bridge.emit("transfer://progress", { type: "transfer_progress", transfer: { id: 41 } });
    expect(got).toEqual([
      { type: "rule_job", job: { job_id: "job-1" } },
      { type: "transfer_progress", transfer: { id: 41 } },
    ]);
    undo();
    await flush();
    expect(bridge.listening()).toEqual([]);
  });

  test.each<[string, string | null]>([
    ["https://mail.lab.example/SOGo/so/a@lab.example/Preferences#!/mailer", "https://mail.lab.example/SOGo/so/a@lab.example/Preferences#!/mailer"],
    ["http://mail.lab.example/prefs", null],
    ["javascript:alert(1)", null],
    ["file:///etc/passwd", null],
    ["mail.lab.example/prefs", null],
  ])("the vacation page %j opens as %j", async (url, opened) => {
    const bridge = installBridge({ "plugin:opener|open_url": () => null });
    await createIpcRulesApi().openUrl(url);
    expect(bridge.calls.filter((c) => c.cmd === "plugin:opener|open_url").map((c) => (c.body as { url: string }).url)).toEqual(opened ? [opened] : []);
  });

  test("when the opener fails, the page opens in a new tab without an opener", async () => {
    installBridge();
    const open = vi.fn();
    (window as unknown as { open: typeof open }).open = open;
    await createIpcRulesApi().openUrl("https://mail.lab.example/prefs");
    expect(open).toHaveBeenCalledWith("https://mail.lab.example/prefs", "_blank", "noopener,noreferrer");
  });
});
