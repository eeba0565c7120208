// @vitest-environment happy-dom
// The rule list's edits: moves at the ends, dragging, copies; and the editor over the demo service.
import { afterEach, describe, expect, test } from "vitest";
import { createElement } from "react";
import { copyRule, dropRule, moveRule, newRuleId } from "../../../src/rules/editorModel";
import { createDemoRulesApi } from "../../../src/rules/demo/service";
import { RulesEditor } from "../../../src/rules/RulesEditor";
import type { Rule } from "../../../src/rules/types";
import { button, cleanup, click, render, until } from "./render";

afterEach(cleanup);

const named = (...names: string[]): Rule[] =>
  names.map((name) => ({ id: name.toLowerCase(), name, enabled: true, mode: "auto", on_arrival: true, schedule: null, match: "all", conditions: [], exceptions: [], actions: [{ action: "flag" }] }));
const names = (rules: Rule[]) => rules.map((r) => r.name);

describe("editing the order", () => {
  test.each<[string, (r: Rule[]) => Rule[], string[]]>([
    ["the last one down stays", (r) => moveRule(r, 2, 1), ["A", "B", "C"]],
    ["the first one up stays", (r) => moveRule(r, 0, -1), ["A", "B", "C"]],
    ["the middle one up", (r) => moveRule(r, 1, -1), ["B", "A", "C"]],
    ["the first one down", (r) => moveRule(r, 0, 1), ["B", "A", "C"]],
    ["the third dragged onto the first goes first", (r) => dropRule(r, 2, 0), ["C", "A", "B"]],
    ["the first dragged onto the third goes just before it", (r) => dropRule(r, 0, 2), ["B", "A", "C"]],
    ["a rule dropped on itself stays", (r) => dropRule(r, 1, 1), ["A", "B", "C"]],
  ])("%s", (_what, edit, want) => {
    const rules = named("A", "B", "C");
    expect(names(edit(rules))).toEqual(want);
    expect(names(rules)).toEqual(["A", "B", "C"]);
  });

  test("a copy of “News” is appended as “News (copy)” with a new id, selected, and shares nothing", () => {
    const rules = named("News", "Bills");
    const { rules: out, selected } = copyRule(rules, 0);
    expect(names(out)).toEqual(["News", "Bills", "News (copy)"]);
    expect(selected).toBe(2);
    expect(out[2].id).not.toBe("news");
    expect(out[2].id).toMatch(/^r[0-9a-z]{12}$/);
    out[2].actions.push({ action: "stop" });
    expect(rules[0].actions).toEqual([{ action: "flag" }]);
  });

  test("new ids: r, eight random characters, the time's last four", () => {
    expect(newRuleId(36 ** 5 + 35, () => 0.999)).toBe("rzzzzzzzz000z");
  });
});

describe("the editor on the demo service", () => {
  const rowNames = (host: HTMLElement) => [...host.querySelectorAll("[data-rule-row] .rl-rule-name")].map((e) => e.textContent);
  const row = (host: HTMLElement, name: string) => [...host.querySelectorAll<HTMLElement>("[data-rule-row]")].find((r) => r.querySelector(".rl-rule-name")?.textContent === name)!;

  test("the moves are disabled at the ends; copy, move and save keep the new order", async () => {
    const api = createDemoRulesApi();
    const host = await render(createElement(RulesEditor, { api, accountId: 2, onClose: () => {} }));
    await until(() => rowNames(host).length === 2, "the second account's rules");
    expect(host.textContent).toContain("Version 2");
    await click(row(host, "Flag mail from VIPs"));
    expect([button(host, "Move up").disabled, button(host, "Move down").disabled]).toEqual([true, false]);
    await click(row(host, "Large attachments to Archive"));
    expect([button(host, "Move up").disabled, button(host, "Move down").disabled]).toEqual([false, true]);
    expect(button(host, "Save").disabled).toBe(true);

    await click(button(host, "Copy"));
    expect(rowNames(host)).toEqual(["Flag mail from VIPs", "Large attachments to Archive", "Large attachments to Archive (copy)"]);
    expect(row(host, "Large attachments to Archive (copy)").getAttribute("aria-selected")).toBe("true");
    await click(button(host, "Move up"));
    await click(button(host, "Move up"));
    expect(rowNames(host)[0]).toBe("Large attachments to Archive (copy)");
    expect(host.textContent).toContain("Unsaved changes. Where each rule runs is shown again after you save.");
    await click(button(host, "Save"));
    await until(() => host.textContent!.includes("Version 3"), "the saved version");
    expect(rowNames(host)[0]).toBe("Large attachments to Archive (copy)");
    expect((await api.rulesGet(2)).rules.rules.map((r) => r.name)[0]).toBe("Large attachments to Archive (copy)");
  });

  test("a save that finds another version keeps the edits and shows the core's text", async () => {
    const api = createDemoRulesApi();
    const host = await render(createElement(RulesEditor, { api, accountId: 2, onClose: () => {} }));
    await until(() => rowNames(host).length > 0, "the rules");
    const before = (await api.rulesGet(2)).version;
    const doc = await api.rulesGet(2);
    await api.rulesSet({ account_id: 2, rules: doc.rules, base_version: doc.version, on_conflict: "warn" });
    await click(row(host, "Flag mail from VIPs"));
    await click(button(host, "Delete"));
    await click(button(host, "Save"));
    await until(() => host.querySelector("[role=alert]") != null, "the error");
    expect(host.querySelector("[role=alert]")!.textContent).toBe(`conflict: rules were changed elsewhere (now version ${before + 1})`);
    expect(rowNames(host)).not.toContain("Flag mail from VIPs");
    expect(button(host, "Save").disabled).toBe(false);
  });
});

describe("the vacation responder in the editor", () => {
  const rowNames = (host: HTMLElement) => [...host.querySelectorAll("[data-rule-row] .rl-rule-name")].map((e) => e.textContent);
  const banner = (host: HTMLElement) => host.querySelector("[aria-label=Vacation]");

  test("the banner names the stopped rule; a refused save opens the dialog, and disabling there saves at once", async () => {
    const api = createDemoRulesApi();
    const pushes: unknown[] = [];
    const push = api.rulesPush;
    api.rulesPush = (...a) => (pushes.push(a), push(...a));
    const host = await render(createElement(RulesEditor, { api, accountId: 1, onClose: () => {} }));
    await until(() => rowNames(host).length === 7 && banner(host) != null, "account 1 with its banner");
    expect(banner(host)!.textContent).toBe(
      "🏖Vacation reply is on. “Out of office reply” won’t send replies while it is: the vacation message already answers, and the server allows one reply per message." +
        "Disable this ruleOpen vacation settings…",
    );
    expect(host.querySelector("[aria-label='Rules status'] b")!.textContent).toBe(
      "3 rule(s) on server; 2 running locally because they target local folders or other accounts",
    );
    expect(host.querySelector("[aria-label='Rules status']")!.textContent).toContain("Morvane server agent 0.1.0 · rules version 7 on the server");

    // Any change hides the banner until it is saved; this save is refused for the server.
    await click(host.querySelector<HTMLInputElement>("[aria-label='Enable Newsletters']")!);
    expect(banner(host)).toBeNull();
    await click(button(host, "Save"));
    await until(() => host.querySelector("[role=alertdialog]") != null, "the vacation dialog");
    const dialog = host.querySelector("[role=alertdialog]")!;
    expect(dialog.textContent).toContain("Out of office reply");
    expect(dialog.textContent).toContain("Server: Vacation message on the server is on");
    expect((await api.rulesGet(1)).version).toBe(8);

    await click(button(dialog, "Disable this rule"));
    await until(() => host.textContent!.includes("Version 9"), "the second save");
    const saved = (await api.rulesGet(1)).rules.rules;
    expect(saved.filter((r) => !r.enabled).map((r) => r.id).sort()).toEqual(["boss", "news", "ooo"]);
    expect(banner(host)).toBeNull();
    expect(host.querySelector("[role=alertdialog]")).toBeNull();
    expect(pushes).toEqual([]);
  });

  test("“Save anyway” pushes with the warn policy", async () => {
    const api = createDemoRulesApi();
    const pushes: unknown[] = [];
    const push = api.rulesPush;
    api.rulesPush = (...a) => (pushes.push(a), push(...a));
    const doc = await api.rulesGet(1);
    const ooo = doc.rules.rules.map((r) => (r.id === "ooo" ? { ...r, enabled: true } : r));
    await api.rulesSet({ account_id: 1, rules: { ...doc.rules, rules: ooo }, base_version: doc.version, on_conflict: "warn" });
    const host = await render(createElement(RulesEditor, { api, accountId: 1, onClose: () => {} }));
    await until(() => banner(host) != null, "the banner");
    await click(host.querySelector<HTMLInputElement>("[aria-label='Enable Invoices to Bills']")!);
    await click(button(host, "Save"));
    await until(() => host.querySelector("[role=alertdialog]") != null, "the vacation dialog");
    await click(button(host.querySelector("[role=alertdialog]")!, "Save anyway"));
    await until(() => pushes.length === 1 && host.querySelector("[role=alertdialog]") == null, "the push");
    expect(pushes).toEqual([[1, false, "warn"]]);
  });
});
