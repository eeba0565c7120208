// @vitest-environment happy-dom
// The rule wizard: row defaults, the checks of the last step, and where a rule may run.
import { afterEach, describe, expect, test } from "vitest";
import { createElement } from "react";
import { createDemoRulesApi } from "../../../src/rules/demo/service";
import { RuleWizard } from "../../../src/rules/RuleWizard";
import type { PickerAccount, Rule, RuleAction } from "../../../src/rules/types";
import { blankRule, forwardAddressOk, validateRule } from "../../../src/rules/wizardModel";
import { button, cleanup, click, enter, labelled, render } from "./render";

afterEach(cleanup);

const account: PickerAccount = {
  account_id: 1,
  email: "alex@lab.example",
  display_name: "Alex (Lab)",
  folders: [{ loc: { account_id: 1, folder_id: 1, local: false, path: "INBOX" }, name: "Inbox", depth: 0, kind: "inbox" }],
};

async function wizard(rule: Rule | null = null) {
  const saved: Rule[] = [];
  const host = await render(
    createElement(RuleWizard, { api: createDemoRulesApi(), account, accounts: [account], rule, vacation: false, onCancel: () => {}, onSave: (r) => saved.push(r) }),
  );
  const step = (name: string) => click([...host.querySelectorAll(".rl-steps button")].find((b) => b.textContent!.endsWith(name))!);
  const problem = () => host.querySelector("[role=alert]")?.textContent ?? null;
  return { host, saved, step, problem };
}

describe("the wizard", () => {
  test("From changed to “Size is larger than” becomes 5,000,000 bytes shown as 5000 KB", async () => {
    const { host, saved, step } = await wizard();
    await click(button(host, "+ Add condition"));
    expect(labelled<HTMLSelectElement>(host, "Field 1").value).toBe("from");
    await enter(labelled(host, "Value 1"), "billing");
    await enter(labelled<HTMLSelectElement>(host, "Field 1"), "size_over");
    expect(labelled(host, "Size in KB").value).toBe("5000");
    expect(host.querySelector('[aria-label="Value 1"]')).toBeNull();
    expect(host.querySelector("[aria-label=Preview]")!.textContent).toBe("When larger than 5.0 MB, then …");
    await enter(labelled(host, "Size in KB"), "250");
    await step("Actions");
    await click(button(host, "+ Add action"));
    await step("Name and options");
    await enter(host.querySelector<HTMLInputElement>("#rl-rule-name")!, "Big mail");
    await click(button(host, "Save rule"));
    expect(saved[0].conditions).toEqual([{ field: "size_over", bytes: 250_000 }]);
    expect(saved[0].actions).toEqual([{ action: "move_to", folder: { store: "server", path: "INBOX" } }]);
  });

  test("“Give the rule a name.” shows on the last step only, with Save rule disabled", async () => {
    const { host, step, problem } = await wizard();
    for (const s of ["Conditions", "Actions", "Exceptions"]) {
      await step(s);
      expect(problem(), s).toBeNull();
      expect(host.querySelector(".rl-error"), s).toBeNull();
    }
    await step("Name and options");
    expect(problem()).toBe("Give the rule a name.");
    expect(button(host, "Save rule").disabled).toBe(true);
    await enter(host.querySelector<HTMLInputElement>("#rl-rule-name")!, "   ");
    expect(problem()).toBe("Give the rule a name.");
    await enter(host.querySelector<HTMLInputElement>("#rl-rule-name")!, "Tidy");
    expect(problem()).toBe("Choose at least one action.");
  });

  test("a forward typed as a list is split and checked", async () => {
    const { host, step, problem, saved } = await wizard({ ...blankRule("r1"), name: "Fwd" });
    await step("Actions");
    await click(button(host, "+ Add action"));
    await enter(labelled<HTMLSelectElement>(host, "Action 1"), "forward");
    await enter(labelled(host, "Addresses 1"), "ann@north.example; bob@localhost");
    await step("Name and options");
    expect(problem()).toBe("Enter valid addresses to forward or redirect to.");
    await step("Actions");
    await enter(labelled(host, "Addresses 1"), "ann@north.example;  bob@south.example,");
    await step("Name and options");
    expect(problem()).toBeNull();
    await click(button(host, "Save rule"));
    expect(saved[0].actions).toEqual([{ action: "forward", to: ["ann@north.example", "bob@south.example"] }]);
  });

  test("“Server only” is refused while a target is local or in another account; a rule set to it keeps it", async () => {
    const local: RuleAction = { action: "copy_to", folder: { store: "local", path: "Statements", account: "alex@lab.example" } };
    const { host, step } = await wizard({ ...blankRule("r1"), name: "Keep", mode: "server_only", actions: [local] });
    await step("Name and options");
    const radio = (label: string) => [...host.querySelectorAll("label")].find((l) => l.textContent!.includes(label))!;
    const serverOnly = radio("Server only").querySelector("input")!;
    expect(serverOnly.disabled).toBe(true);
    expect(serverOnly.checked).toBe(true);
    expect(radio("Server only").textContent).toContain("Not possible: the rule targets a local folder or another account");
    await click(radio("Automatic").querySelector("input")!);
    expect(serverOnly.checked).toBe(false);
    expect(serverOnly.disabled).toBe(true);
    // Back to a server folder of its own account, the choice is open again.
    await step("Actions");
    await enter(labelled<HTMLSelectElement>(host, "Action 1"), "move_to");
    await step("Name and options");
    expect(radio("Server only").querySelector("input")!.disabled).toBe(false);
    expect(radio("Server only").textContent).toContain("Runs 24/7 on the server; never on this computer");
  });
});

describe("the checks", () => {
  test.each<[string, boolean]>([
    ["ann@north.example", true],
    ["ann.lee+x@mail.north.example", true],
    ["ann@localhost", false],
    ["ann", false],
    ["ann@north.", false],
    ["ann@.example", false],
    ["ann@@north.example", false],
    ["ann@no@rth.example", false],
    ["<ann@north.example>", false],
    ['"ann"@north.example', false],
  ])("forward to %j: %s", (address, ok) => {
    expect(forwardAddressOk(address)).toBe(ok);
  });

  test.each<[string, Partial<Rule>, string | null]>([
    ["no name", { name: "" }, "Give the rule a name."],
    ["no action", { actions: [] }, "Choose at least one action."],
    ["an empty exception value", { exceptions: [{ field: "subject", op: "contains", value: " " }] }, "Fill in “Subject”."],
    ["no account chosen", { conditions: [{ field: "account", account: "" }] }, "Fill in “Account is”."],
    ["a forward to nobody", { actions: [{ action: "redirect", to: [] }] }, "Enter valid addresses to forward or redirect to."],
    ["a move without a folder", { actions: [{ action: "move_to", folder: { store: "server", path: "" } }] }, "Choose a folder."],
    ["the name comes first", { name: " ", actions: [] }, "Give the rule a name."],
    ["a complete rule", {}, null],
  ])("%s", (_what, patch, want) => {
    expect(validateRule({ ...blankRule("r1"), name: "Rule", actions: [{ action: "flag" }], ...patch })).toBe(want);
  });
});
