// The demo's fixed world of rules: two accounts with their folders, rule sets, server agent,
// vacation responder and activity log. Made once when the module loads; the operations change it.
import type { AgentStatus, PickerAccount, Rule, RuleAuditEntry, RuleDoc } from "../types";
import { ACCOUNTS } from "../../demo/data";
import { DEMO_LOADED_AT } from "./handlers";

const MIN = 60_000;
const HOUR = 60 * MIN;

// The accounts of the preview's folder tree: the panels show no other.
const [FIRST, SECOND] = ACCOUNTS;
export const LAB_SERVER = new URL(FIRST.server_url).host;
export const ALEX = FIRST.email;
export const SAM = SECOND.email;

function folders(accountId: number, list: [number, string, string, number, string?][]) {
  return list.map(([folder_id, path, name, depth, kind]) => ({
    loc: { account_id: accountId, folder_id, local: false, path },
    name,
    depth,
    ...(kind ? { kind } : {}),
  }));
}

export const pickerAccounts: PickerAccount[] = [
  {
    account_id: 1,
    email: ALEX,
    display_name: FIRST.display_name,
    folders: folders(1, [
      [1, "INBOX", "Inbox", 0, "inbox"],
      [2, "Bills", "Bills", 1],
      [3, "Newsletters", "Newsletters", 1],
      [4, "Archive", "Archive", 0],
      [5, "Archive/2025", "2025", 1],
      [6, "Sent", "Sent Items", 0, "sent"],
      [7, "Trash", "Deleted Items", 0, "trash"],
      [8, "Junk", "Junk Email", 0, "junk"],
    ]),
  },
  {
    account_id: SECOND.id,
    email: SAM,
    display_name: SECOND.display_name,
    folders: folders(SECOND.id, [
      [1, "INBOX", "Inbox", 0, "inbox"],
      [2, "Projects", "Projects", 0],
      [3, "Archive", "Archive", 0],
      [4, "Trash", "Deleted Items", 0, "trash"],
    ]),
  },
];

function rule(r: Partial<Rule> & Pick<Rule, "id" | "name" | "conditions" | "actions">): Rule {
  return { enabled: true, mode: "auto", on_arrival: true, schedule: null, match: "all", exceptions: [], ...r };
}

export const ruleDocs = new Map<number, RuleDoc>([
  [
    1,
    {
      account_id: 1,
      version: 7,
      updated_at: DEMO_LOADED_AT - HOUR,
      rules: {
        schema: 1,
        rules: [
          rule({
            id: "bills",
            name: "Invoices to Bills",
            conditions: [{ field: "subject", op: "contains", value: "invoice" }],
            exceptions: [{ field: "from", op: "contains", value: "no-reply@shop.example" }],
            actions: [{ action: "move_to", folder: { store: "server", path: "Bills" } }, { action: "flag" }],
          }),
          rule({
            id: "news",
            name: "Newsletters",
            match: "any",
            conditions: [
              { field: "header", name: "List-Unsubscribe", op: "contains", value: "@" },
              { field: "body", op: "contains", value: "unsubscribe" },
            ],
            actions: [{ action: "move_to", folder: { store: "server", path: "Newsletters" } }, { action: "mark_read" }],
          }),
          rule({
            id: "bank",
            name: "Bank statements to this computer",
            conditions: [{ field: "from", op: "ends_with", value: "@bank.example" }],
            actions: [{ action: "copy_to", folder: { store: "local", path: "Statements", account: ALEX } }],
          }),
          rule({
            id: "proj",
            name: `Projects to ${SAM}`,
            conditions: [{ field: "subject", op: "starts_with", value: "[morvane]" }],
            actions: [{ action: "move_to", folder: { store: "account", path: "Projects", account: SAM } }, { action: "stop" }],
          }),
          rule({
            id: "old",
            name: "Archive mail older than 1 year",
            on_arrival: false,
            conditions: [{ field: "older_than_days", days: 365 }],
            actions: [{ action: "move_to", folder: { store: "server", path: "Archive/2025" } }],
          }),
          rule({
            id: "ooo",
            name: "Out of office reply",
            conditions: [{ field: "any_recipient", op: "contains", value: ALEX }],
            actions: [{ action: "auto_reply", subject: "Out of office", body: "I’m away until Monday.", days: 7 }],
          }),
          rule({
            id: "boss",
            name: "Forward from the boss",
            mode: "server_only",
            enabled: false,
            conditions: [{ field: "from", op: "is", value: "jordan@morvane-lab.example" }],
            actions: [{ action: "forward", to: ["alex.mobile@phonemail.example"] }],
          }),
        ],
      },
    },
  ],
  [
    SECOND.id,
    {
      account_id: SECOND.id,
      version: 2,
      updated_at: DEMO_LOADED_AT - 24 * HOUR,
      rules: {
        schema: 1,
        rules: [
          rule({
            id: "vip",
            name: "Flag mail from VIPs",
            conditions: [{ field: "from", op: "contains", value: "Maria" }],
            actions: [{ action: "flag" }, { action: "set_importance", level: "high" }],
          }),
          rule({
            id: "big",
            name: "Large attachments to Archive",
            mode: "local_only",
            conditions: [{ field: "size_over", bytes: 10_000_000 }, { field: "has_attachment" }],
            actions: [{ action: "move_to", folder: { store: "server", path: "Archive" } }],
          }),
        ],
      },
    },
  ],
]);

export const vacationOn = new Map<number, boolean>([
  [1, true],
  [SECOND.id, false],
]);

export function agentOf(accountId: number): AgentStatus {
  if (accountId === 1) {
    return {
      available: true,
      version: "0.1.0",
      scheduled_jobs_enabled: false,
      reason: null,
      sieve_blocked: null,
      checked_at: DEMO_LOADED_AT,
      capabilities: {
        version: "0.1.0",
        sieve_extensions: ["fileinto", "mailbox", "copy", "imap4flags", "body", "vacation", "regex"],
        features: ["rules", "run", "append", "audit"],
        scheduled_jobs_enabled: false,
        max_append_bytes: 52_428_800,
        on_conflict: "warn",
      },
      conflicts: [],
    };
  }
  return {
    available: false,
    version: null,
    scheduled_jobs_enabled: false,
    reason: "no Morvane server agent on this server",
    sieve_blocked: null,
    checked_at: DEMO_LOADED_AT,
    capabilities: { version: "", sieve_extensions: [], features: [], scheduled_jobs_enabled: false, max_append_bytes: 0, on_conflict: "warn" },
    conflicts: [],
  };
}

export function vacationSettingsUrl(accountId: number): string | null {
  return accountId === 1 ? `https://${LAB_SERVER}/SOGo/so/${ALEX}/Preferences#!/mailer` : null;
}

export const auditLog: RuleAuditEntry[] = [
  { at: DEMO_LOADED_AT - MIN, source: "server", rule_id: "bills", rule_name: "Invoices to Bills", message_id: "<2291.invoice@shop.example>", subject: "Invoice #2291", action: "fileinto Bills", result: "ok" },
  { at: DEMO_LOADED_AT - 2 * MIN, source: "local", rule_id: "bank", rule_name: "Bank statements to this computer", message_id: "<oct-statement@bank.example>", subject: "Your October statement", action: "copy", result: "transfer:40" },
  { at: DEMO_LOADED_AT - 5 * MIN, source: "server", rule_id: "news", rule_name: "Newsletters", message_id: "<digest-44@news.example>", subject: "Weekly digest", action: "fileinto Newsletters", result: "ok" },
  { at: DEMO_LOADED_AT - 15 * MIN, source: "server", rule_id: null, rule_name: null, message_id: null, subject: null, action: "rules.put", result: "ok: revision 7, 4 rules, sieve effective=true" },
  { at: DEMO_LOADED_AT - 30 * MIN, source: "local", rule_id: "proj", rule_name: `Projects to ${SAM}`, message_id: "<build-0.0.2@morvane-lab.example>", subject: "[morvane] build 0.0.2", action: "move", result: "transfer:39" },
];
