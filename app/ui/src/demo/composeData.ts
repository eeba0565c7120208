// Sample data of the browser demo's compose backend: two accounts, a few messages to answer and
// the people that recipient suggestions offer.
import type { Account, Addr, MessageContent, MessageSummary } from "../backend/types";

export const MOCK_ACCOUNTS: Account[] = [
  {
    id: 1,
    email: "dana.whitfield@orvix.example",
    display_name: "Dana Whitfield",
    server_url: "https://mail.orvix.example/Microsoft-Server-ActiveSync",
    protocol_version: "14.1",
    signature_html: "<p>Dana Whitfield<br>Infrastructure lead, Orvix Networks</p>",
    sort_order: 0,
    imap: null,
  },
  {
    id: 2,
    email: "dana@lab.orvix.example",
    display_name: "Dana (lab)",
    server_url: "https://eas.lab.orvix.example/Microsoft-Server-ActiveSync",
    protocol_version: "16.1",
    signature_html: "<p>-- <br>Sent from the lab</p>",
    sort_order: 1,
    imap: null,
  },
];

/** A 24 by 24 picture that stands in for every image the demo has no bytes for. */
export const PLACEHOLDER_PNG_BASE64 =
  "iVBORw0KGgoAAAANSUhEUgAAABgAAAAYCAIAAABvFaqvAAAAKElEQVR42mPQDp9FFcRAZYOuPflKNho1aNSgUYNGDRo1iL4GDaJaBADSs/TtY8rScAAAAABJRU5ErkJggg==";
export const PLACEHOLDER_PNG = `data:image/png;base64,${PLACEHOLDER_PNG_BASE64}`;

export function placeholderBytes(): Uint8Array {
  return Uint8Array.from(atob(PLACEHOLDER_PNG_BASE64), (c) => c.charCodeAt(0));
}

const REFERENCE = Date.UTC(2026, 9, 27, 14, 15);
const HOUR = 3_600_000;

const partner: Addr = { name: "Marek Novak", email: "marek.novak@fabrikam.example" };
const vendor: Addr = { name: "Contoso Colocation", email: "orders@contoso-colo.example" };

function summary(id: number, account_id: number, from: Addr, subject: string, preview: string, has_attachments: boolean): MessageSummary {
  return {
    id,
    account_id,
    folder_id: account_id * 10 + 1,
    from,
    to_preview: "",
    subject,
    preview,
    date: REFERENCE - id * HOUR,
    read: true,
    flagged: false,
    has_attachments,
    importance: "normal",
    size: 40_000,
    conversation_id: null,
    last_verb: null,
    keywords: [],
    key: `${account_id}:${id}`,
  };
}

function newsletter(): string {
  const paras: string[] = [];
  for (let i = 1; i <= 400; i++) {
    paras.push(`<p>Item ${i}: rack density, cooling budgets and the week's peering changes, in brief.</p>`);
  }
  return `<table width="600" style="width:600px"><tr><td><h1>Orvix Weekly #42</h1>${paras.join("")}</td></tr></table>`;
}

/** Fresh copies of the sample messages, by id. */
export function mockMessages(): Map<number, MessageContent> {
  const me = MOCK_ACCOUNTS[0];
  const meAddr: Addr = { name: me.display_name, email: me.email };
  const list: MessageContent[] = [
    {
      summary: summary(101, 1, partner, "Q4 rack plan", "Here is the plan for the fourth quarter", true),
      to: [meAddr, { name: "Priya Raman", email: "priya.raman@orvix.example" }],
      cc: [{ name: "Tom Becker", email: "tom.becker@fabrikam.example" }],
      bcc: [],
      reply_to: [],
      html:
        "<p>Hi Dana,</p><p>Here is the plan for the fourth quarter:</p>" +
        "<ul><li>two new racks in hall B</li><li>power upgrade to 2 × 32 A</li><li>cross-connects to the new carrier</li></ul>" +
        '<p>Regards,<br>Marek</p><p><img src="morvane://localhost/blob/1/101/100" alt="Fabrikam"></p>',
      text: null,
      attachments: [
        { id: 1, name: "rack-plan.pdf", mime: "application/pdf", size: 482113, inline: false, content_id: null },
        {
          id: 2,
          name: "power.xlsx",
          mime: "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
          size: 38201,
          inline: false,
          content_id: null,
        },
        { id: 100, name: "logo.png", mime: "image/png", size: 160, inline: true, content_id: "logo@fabrikam.example" },
      ],
      remote_content_blocked: false, remote_content_allowed: false,
      meeting: null,
    },
    {
      summary: summary(102, 1, vendor, "RE: Re: cross-connect order", "Your order is confirmed", false),
      to: [meAddr],
      cc: [{ name: "Priya Raman", email: "priya.raman@orvix.example" }],
      bcc: [],
      reply_to: [{ name: "Contoso order desk", email: "orderdesk@contoso-colo.example" }],
      html: null,
      text: "Your order CX-2291 is confirmed for next Tuesday.\n\n> Can you confirm the install date?\n\nContoso Colocation",
      attachments: [],
      remote_content_blocked: false, remote_content_allowed: false,
      meeting: null,
    },
    {
      summary: summary(103, 1, { name: "Orvix Weekly", email: "weekly@orvix.example" }, "Orvix Weekly #42", "Rack density, cooling", false),
      to: [meAddr],
      cc: [],
      bcc: [],
      reply_to: [],
      html: newsletter(),
      text: null,
      attachments: [],
      remote_content_blocked: false, remote_content_allowed: false,
      meeting: null,
    },
    {
      summary: summary(201, 2, { name: "Build robot", email: "ci@lab.orvix.example" }, "Build 1234 passed", "All green.", false),
      to: [{ name: MOCK_ACCOUNTS[1].display_name, email: MOCK_ACCOUNTS[1].email }],
      cc: [],
      bcc: [],
      reply_to: [],
      html: "<p>All green.</p>",
      text: null,
      attachments: [],
      remote_content_blocked: false, remote_content_allowed: false,
      meeting: null,
    },
  ];
  return new Map(list.map((m) => [m.summary.id, m]));
}

export const SUGGESTION_CONTACTS: Addr[] = [
  { name: "Priya Raman", email: "priya.raman@orvix.example" },
  { name: "Tom Becker", email: "tom.becker@fabrikam.example" },
  { name: "Marek Novak", email: "marek.novak@fabrikam.example" },
  { name: "Aiko Tanaka", email: "aiko.tanaka@orvix.example" },
  { name: "Luis Ortega", email: "luis.ortega@contoso-colo.example" },
  { name: "Network operations", email: "noc@orvix.example" },
  { name: "Facilities desk", email: "facilities@orvix.example" },
];

export const DEFAULT_RECENT: Addr[] = [{ name: "Sam Oduya", email: "sam.oduya@orvix.example" }];
