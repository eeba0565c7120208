// The fixed tables of the browser demo mailbox.
import type { Account, Addr, FolderKind, Settings } from "../backend/types";

/** 2026-10-28T12:00:00Z: the demo's messages run back from here. */
export const REFERENCE_SECONDS = 1793188800;

/** Messages created while the demo runs (new mail, copies) carry this seed. */
export const RUNTIME_SEED = 31;

export const ACCOUNTS: readonly Account[] = [
  {
    id: 1,
    email: "demo.user@northwind.example",
    display_name: "Demo User",
    server_url: "https://mail.northwind.example/Microsoft-Server-ActiveSync",
    protocol_version: "14.1",
    signature_html: null,
    sort_order: 0,
    imap: null,
  },
  {
    id: 2,
    email: "ops@fabrikam.example",
    display_name: "Ops Team",
    server_url: "https://eas.fabrikam.example/Microsoft-Server-ActiveSync",
    protocol_version: "16.1",
    signature_html: null,
    sort_order: 1,
    imap: null,
  },
];

export interface FolderDef {
  id: number;
  account: number;
  parent: number | null;
  name: string;
  kind: FolderKind;
  seed: number;
  count: number;
  step: number;
  local: boolean;
}

const F = (
  id: number,
  account: number,
  parent: number | null,
  name: string,
  kind: FolderKind,
  count: number,
  step: number,
  local = false,
): FolderDef => ({ id, account, parent, name, kind, seed: id, count, step, local });

export const FOLDERS: readonly FolderDef[] = [
  F(1, 1, null, "Inbox", "inbox", 2500, 1800),
  F(2, 1, null, "Drafts", "drafts", 3, 86400),
  F(3, 1, null, "Sent Items", "sent", 400, 7200),
  F(4, 1, null, "Deleted Items", "trash", 50, 3600),
  F(5, 1, null, "Junk Email", "junk", 20, 3600),
  F(6, 1, null, "Outbox", "outbox", 0, 60),
  F(7, 1, null, "Archive", "user", 1_000_000, 600),
  F(8, 1, null, "Projects", "user", 40, 9000),
  F(9, 1, 8, "Helios", "user", 35, 9000),
  F(10, 1, 9, "2026", "user", 30, 9000),
  F(11, 1, 10, "Q4", "user", 25, 9000),
  F(12, 1, 11, "Vendors", "user", 20, 9000),
  F(13, 1, 12, "Quotes", "user", 15, 9000),
  F(14, 1, 12, "Legal", "user", 12, 9000),
  F(15, 1, null, "Newsletters", "user", 600, 14400),
  F(16, 1, null, "Calendar", "calendar", 0, 60),
  F(17, 1, null, "Contacts", "contacts", 0, 60),
  F(18, 1, null, "Kept on this computer", "user", 25, 86400, true),
  F(19, 0, null, "Archive 2019", "user", 1200, 21600, true),
  F(20, 0, 19, "Legal", "user", 40, 86400, true),
  F(21, 2, null, "Inbox", "inbox", 300, 5400),
  F(22, 2, null, "Drafts", "drafts", 0, 60),
  F(23, 2, null, "Sent Items", "sent", 80, 7200),
  F(24, 2, null, "Deleted Items", "trash", 5, 3600),
  F(25, 2, null, "Junk Email", "junk", 9, 3600),
  F(26, 2, null, "Outbox", "outbox", 0, 60),
  F(27, 2, null, "Alerts", "user", 5000, 300),
  F(28, 1, null, "Team", "calendar", 0, 60),
  F(29, 2, null, "Calendar", "calendar", 0, 60),
  F(30, 2, null, "Contacts", "contacts", 0, 60),
];

export const SENDERS: readonly Addr[] = [
  { name: "Alex Morgan", email: "alex.morgan@northwind.example" },
  { name: "Priya Shah", email: "priya.shah@northwind.example" },
  { name: "Sam Carter", email: "sam.carter@northwind.example" },
  { name: "Network Operations", email: "noc@northwind.example" },
  { name: "田中 優子", email: "yuko.tanaka@example.co.jp" },
  { name: "أحمد المنصوري", email: "ahmed.almansouri@example.ae" },
  { name: "Billing", email: "billing@northwind.example" },
  { name: "CodeForge", email: "notifications@codeforge.example" },
  { name: "Contoso Optics Quotes", email: "quotes@contoso-optics.example" },
  { name: "The Infra Weekly", email: "newsletter@infraweekly.example" },
  { name: "María José García", email: "mjgarcia@example.es" },
  { name: "Jürgen Groß", email: "juergen.gross@example.de" },
  { name: "Дмитрий Иванов", email: "d.ivanov@example.ru" },
  { name: "Amélie Lefèvre", email: "amelie.lefevre@example.fr" },
  { name: "Siobhán Ó Briain", email: "siobhan.obriain@example.ie" },
  { name: "Venkataraman Subramanian", email: "venkat.s@example.in" },
];

export const ASSISTANT: Addr = { name: "Morvane Assistant", email: "assistant@northwind.example" };

export const SUBJECTS: readonly string[] = [
  "Quarterly capacity review",
  "Re: Rack 14 power budget",
  "Invoice #{n} attached",
  "Lunch on Thursday? 🍕",
  "Latency report: object-storage proxy p99 regression",
  "Fwd: Contract redline v{n}",
  "Your weekly digest",
  "Meeting notes — storage roadmap",
  "Build #{n} passed ✅",
  "Build #{n} failed ❌",
  "Re: Re: BGP peer flapping on border-rtr-02",
  "Welcome aboard! 🎉",
  "Résumé et prochaines étapes",
  "会議の議事録",
  "Datacenter access request",
  "Price quote: 400G optics",
];

export const PREVIEWS: readonly string[] = [
  "Hi all, attached is the summary we discussed. Please review before Friday and let me know if anything looks off.",
  "Thanks for the quick turnaround. A couple of comments inline below; the numbers look good otherwise.",
  "Reminder: the maintenance window starts at 22:00 local time. Expect brief interruptions on the storage network.",
  "Can you take a look at this when you get a chance? I think the graph on page 3 needs a second pair of eyes.",
  "Here is the latest version with the changes from legal. Changes are highlighted in yellow.",
  "The pipeline finished. 1,204 tests ran, artefacts are attached to the release page.",
];

export const COMMENTARY_PREVIEW =
  "Why this matters: the sender is waiting on a decision from you; the attached figures differ from last quarter.";

export const NEW_MAIL_PREVIEW = "This arrived while you were working. Nothing you were doing should have moved.";

export interface AttachmentDef {
  name: string;
  mime: string;
  size: number;
}

export const ATTACHMENTS: readonly AttachmentDef[] = [
  { name: "Q4-capacity-review.pdf", mime: "application/pdf", size: 482113 },
  { name: "rack14-photo.jpg", mime: "image/jpeg", size: 2404112 },
  {
    name: "budget 2027 (final).xlsx",
    mime: "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    size: 88201,
  },
  { name: "datacenter-tour.mp4", mime: "video/mp4", size: 2147483648 },
  { name: "notes.txt", mime: "text/plain", size: 1204 },
  {
    name: "contract-redline-v7.docx",
    mime: "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    size: 311870,
  },
];

export const DEFAULT_SETTINGS: Settings = {
  theme: "system",
  density: "compact",
  reading_pane: "right",
  remote_content: "block",
  sync_window_days: 0,
  cache_budget_bytes: 2147483648,
  data_dir: null,
  max_server_requests: 4,
};

export const LICENCES: readonly { name: string; licence: string; text?: string }[] = [
  {
    name: "Morvane",
    licence: "Proprietary",
    text: "Morvane, a mail, calendar and contacts client; all rights reserved by its authors.",
  },
  { name: "Selawik", licence: "OFL-1.1" },
  { name: "Carlito and Caladea", licence: "OFL-1.1" },
  { name: "Liberation fonts", licence: "OFL-1.1" },
  { name: "Noto Color Emoji", licence: "OFL-1.1" },
  { name: "Noto Emoji", licence: "Apache-2.0" },
  { name: "Noto Emoji flags", licence: "Public-Domain" },
  { name: "React", licence: "MIT" },
  { name: "TipTap", licence: "MIT" },
  { name: "lucide-react", licence: "ISC" },
];
