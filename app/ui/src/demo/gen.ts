// Deterministic generation of the demo's messages from their 32-bit codes (seed in the top 5
// bits, index in the low 27): nothing is stored per message but the code.
import type { Account, Addr, Importance, LastVerb, MessageAttachment, MessageSummary } from "../backend/types";
import {
  ACCOUNTS,
  ASSISTANT,
  ATTACHMENTS,
  COMMENTARY_PREVIEW,
  FOLDERS,
  PREVIEWS,
  REFERENCE_SECONDS,
  SENDERS,
  SUBJECTS,
} from "./data";

export const INDEX_BITS = 27;
const INDEX_MASK = (1 << INDEX_BITS) - 1;

export function makeCode(seed: number, index: number): number {
  return (seed * 2 ** INDEX_BITS + index) >>> 0;
}
export function seedOf(code: number): number {
  return code >>> INDEX_BITS;
}
export function indexOf(code: number): number {
  return code & INDEX_MASK;
}

/** The mixing function on unsigned 32-bit integers. */
export function mix(x: number): number {
  x >>>= 0;
  x ^= x >>> 16;
  x = Math.imul(x, 0x7feb352d) >>> 0;
  x ^= x >>> 15;
  x = Math.imul(x, 0x846ca68b) >>> 0;
  x ^= x >>> 16;
  return x >>> 0;
}

/** The draw for seed s, index i and salt k. */
export function draw(s: number, i: number, k: number): number {
  return mix((Math.imul(s, 0x9e3779b1) ^ i ^ Math.imul(k, 0x85ebca6b)) >>> 0);
}

// Each seed's step and half-step (the jitter range), indexed by seed.
const STEPS = new Float64Array(32).fill(600);
for (const f of FOLDERS) STEPS[f.seed] = f.step;
const JITTER = STEPS.map((step) => Math.max(1, Math.floor(step / 2)));

function subjectOf(s: number, i: number): string {
  return SUBJECTS[draw(s, i, 2) % 16].replace("{n}", String((draw(s, i, 3) % 9000) + 1000));
}

function isCommentary(i: number): boolean {
  return i % 17 === 16;
}

export function generatedRead(s: number, i: number): boolean {
  const r = draw(s, i, 6);
  return i < 12 ? r % 3 === 0 : r % 10 !== 0;
}
export function generatedFlagged(s: number, i: number): boolean {
  return draw(s, i, 7) % 23 === 0;
}
export function generatedDate(s: number, i: number): number {
  return (REFERENCE_SECONDS - i * STEPS[s] - (draw(s, i, 10) % JITTER[s])) * 1000;
}
export function generatedFrom(s: number, i: number): Addr {
  return isCommentary(i) ? ASSISTANT : SENDERS[draw(s, i, 1) % 16];
}
const OUTGOING_KINDS = new Set(["sent", "drafts", "outbox"]);
const OUTGOING_SEEDS = new Set(FOLDERS.filter((d) => OUTGOING_KINDS.has(d.kind)).map((d) => d.seed));

/** Whether the seed's messages are mail the account's owner wrote (Sent Items, Drafts, Outbox). */
export function isOutgoingSeed(s: number): boolean {
  return OUTGOING_SEEDS.has(s);
}

/** The owner of the seed's account: the sender of its outgoing mail. */
export function seedOwner(s: number): Addr {
  const account = FOLDERS.find((d) => d.seed === s)?.account;
  const a = ACCOUNTS.find((x) => x.id === account) ?? ACCOUNTS[0];
  return { name: a.display_name, email: a.email };
}

export function generatedSubject(s: number, i: number): string {
  return isCommentary(i) ? `Commentary: ${subjectOf(s, i + 1)}` : subjectOf(s, i);
}
export function generatedHasAttachments(s: number, i: number): boolean {
  return draw(s, i, 4) % 7 === 0;
}
/**
 * The size of a message: its text and markup and the files the reading pane lists for it (the
 * sum of demoAttachments without building them; sorting by size asks for every message).
 */
export function generatedSize(s: number, i: number): number {
  let size = 2048 + (draw(s, i, 8) % 60000);
  if (generatedHasAttachments(s, i)) {
    const r = draw(s, i, 21);
    const n = 1 + (r % 3);
    for (let k = 0; k < n; k++) size += ATTACHMENTS[(r + 7 * k) % 6].size;
    if (r % 11 === 5) size += EXE_SIZE;
  }
  return size;
}
export function generatedImportance(s: number, i: number): Importance {
  const r = draw(s, i, 5);
  return r % 31 === 0 ? "high" : r % 37 === 0 ? "low" : "normal";
}

const BUCKETS = [3, 12, 40, 75];

/** The summary as generated, before the user's read and flagged overlay. */
export function generatedSummary(code: number, accountId: number, folderId: number, local: boolean): MessageSummary {
  const s = seedOf(code);
  const i = indexOf(code);
  const commentary = isCommentary(i);
  const read = generatedRead(s, i);
  const b = draw(s, i, 14) % 100;
  let bucket = BUCKETS.findIndex((limit) => b < limit);
  if (bucket < 0) bucket = 4;
  let last_verb: LastVerb = null;
  if (read && draw(s, i, 12) % 9 === 0) {
    last_verb = (["forward", "reply_to_all", "reply_to_sender"] as const)[draw(s, i, 13) % 3];
  }
  return {
    id: code,
    account_id: accountId,
    folder_id: folderId,
    // Mail the owner wrote is from the owner, to the generated party.
    from: isOutgoingSeed(s) ? seedOwner(s) : { ...generatedFrom(s, i) },
    to_preview: isOutgoingSeed(s) ? (generatedFrom(s, i).name ?? generatedFrom(s, i).email) : s > 20 ? "Ops Team" : "Demo User",
    subject: generatedSubject(s, i),
    preview: commentary ? COMMENTARY_PREVIEW : PREVIEWS[draw(s, i, 11) % 6],
    date: generatedDate(s, i),
    read,
    flagged: generatedFlagged(s, i),
    has_attachments: generatedHasAttachments(s, i),
    importance: generatedImportance(s, i),
    size: generatedSize(s, i),
    conversation_id: `c${draw(s, commentary ? i + 1 : i, 2) % 997}`,
    last_verb,
    keywords: [commentary ? "$ORV_Companion" : `$ORV_P${bucket}`],
    key: local ? `local:${code}` : `${s}:${i}`,
  };
}

function esc(t: string): string {
  return t.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

const CHART =
  "data:image/svg+xml;base64," +
  btoa(
    '<svg xmlns="http://www.w3.org/2000/svg" width="320" height="120" viewBox="0 0 320 120">' +
      '<rect width="320" height="120" fill="#f3f2f1"/>' +
      [18, 42, 30, 64, 52, 88, 70, 96]
        .map((h, k) => `<rect x="${12 + k * 38}" y="${110 - h}" width="26" height="${h}" fill="#0f6cbd"/>`)
        .join("") +
      "</svg>",
  );

/**
 * The demo's rich HTML body. It is untrusted input like any mail body: it reaches a view only
 * through the mail display path, never as markup of the page.
 */
export function mockHtml(
  seed: number,
  index: number,
  summary: MessageSummary,
  owner: Account,
  remoteBanner: boolean,
): string {
  const a = draw(seed, index, 20);
  const from = summary.from;
  const who = esc(from.name ?? from.email);
  const rows = ["LAX1", "SJC2", "IAD3"]
    .map((site, m) => {
      const racks = ((a >>> m) % 40) + 4;
      const kw = ((a >>> (m + 3)) % 300) / 10 + 5;
      const shade = m % 2 === 1 ? ' style="background:#f3f2f1"' : "";
      return `<tr${shade}><td>${site}</td><td>${racks}</td><td>${kw.toFixed(1)}</td></tr>`;
    })
    .join("");
  const parts = [
    `<div style="font-family:Calibri,sans-serif;font-size:11pt;color:#1f1f1f">`,
    `<p>Hi team,</p>`,
    `<p>${esc(summary.preview)}</p>`,
    `<p>Status: <span style="color:#107c10">green</span> on storage, ` +
      `<span style="background:#fff100">amber</span> on power, <i>pending</i> for optics; ` +
      `owner <u>${esc(owner.display_name)}</u>. ` +
      `<span style="font-family:Cambria,serif;font-size:13pt">Figures are preliminary.</span></p>`,
    `<p style="font-size:16pt">🚀 🇯🇵 🇦🇪 🇮🇪 👍🏽 ✅</p>`,
  ];
  if (from.email.endsWith(".ae")) parts.push(`<p dir="rtl" lang="ar">شكراً لكم على المتابعة السريعة.</p>`);
  if (from.email.endsWith(".jp"))
    parts.push(`<p lang="ja" style="font-family:'MS Gothic',monospace">議事録を添付します。ご確認ください。</p>`);
  parts.push(
    `<table style="border-collapse:collapse"><thead><tr style="background:#0f6cbd;color:#fff">` +
      `<th>Site</th><th>Racks</th><th>kW</th></tr></thead><tbody>${rows}</tbody></table>`,
    `<p><img src="${CHART}" width="320" height="120" alt="Throughput chart"></p>`,
  );
  if (remoteBanner) {
    parts.push(
      `<p><img src="https://images.fabrikam-cdn.example/banner-${a % 9}.png" width="480" height="60" alt="Banner"></p>`,
    );
  }
  parts.push(
    `<p><a href="https://status.northwind.example/">status page</a> · ` +
      `<a href="mailto:${esc(from.email)}">${esc(from.email)}</a></p>`,
    `<p>Regards,<br>${who}</p>`,
    `<blockquote style="color:#605e5c;border-left:2px solid #c8c6c4;padding-left:8px">` +
      `From: Demo User / Sent: earlier<br>Earlier message in the thread.</blockquote>`,
    `</div>`,
  );
  return parts.join("\n");
}

const EXE_SIZE = 734208;

/**
 * The demo's attachments: some messages also carry a program (to show the question before it
 * opens), and some messages without attachments carry only an inline picture with a content id.
 */
export function demoAttachments(has: boolean, r: number): MessageAttachment[] {
  if (has) {
    const list = mockAttachments(r);
    if (r % 11 === 5) list.push({ id: list.length + 1, name: "setup-tool.exe", mime: "application/x-msdownload", size: EXE_SIZE, inline: false, content_id: null });
    return list;
  }
  return r % 13 === 7 ? [{ id: 1, name: "signature-logo.png", mime: "image/png", size: 5120, inline: true, content_id: "logo@demo" }] : [];
}

export function mockAttachments(r: number): MessageAttachment[] {
  const n = 1 + (r % 3);
  const out: MessageAttachment[] = [];
  for (let k = 0; k < n; k++) {
    const def = ATTACHMENTS[(r + 7 * k) % 6];
    out.push({ id: k + 1, name: def.name, mime: def.mime, size: def.size, inline: false, content_id: null });
  }
  return out;
}

// ---- sort keys without building texts -----------------------------------------------------
// A generated subject is fixed by (commentary, template, number), a sender by its list index,
// so their lower-case sort ranks can be tabled once for every message there can be.

const N_VALUES = 9000;
interface RankTable {
  /** The distinct lower-case texts, sorted by code unit. */
  texts: string[];
  /** The rank (index in texts) of each table entry. */
  ranks: Uint32Array;
}
let subjectRanks: RankTable | null = null;
let senderRanks: RankTable | null = null;

export function compareText(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

function textRanks(texts: string[]): RankTable {
  const lower = texts.map((t) => t.toLowerCase());
  const distinct = [...new Set(lower)].sort(compareText);
  const rank = new Map(distinct.map((t, r) => [t, r]));
  return { texts: distinct, ranks: Uint32Array.from(lower, (t) => rank.get(t)!) };
}

/** Ranks of every generated subject, indexed by ((commentary × 16) + template) × 9000 + n − 1000. */
export function subjectRankTable(): RankTable {
  if (!subjectRanks) {
    // Only the templates with a number vary with it: 2 × (12 + 4 × 9000) distinct texts.
    const entries: { text: string; c: number; t: number; n: number }[] = [];
    // Digits have no case, so each template is lower-cased once around its number.
    for (let c = 0; c < 2; c++)
      for (let t = 0; t < 16; t++) {
        const template = ((c ? "Commentary: " : "") + SUBJECTS[t]).toLowerCase();
        const at = template.indexOf("{n}");
        if (at < 0) {
          entries.push({ text: template, c, t, n: -1 });
          continue;
        }
        const head = template.slice(0, at);
        const tail = template.slice(at + 3);
        for (let n = 0; n < N_VALUES; n++) entries.push({ text: head + (n + 1000) + tail, c, t, n });
      }
    entries.sort((x, y) => compareText(x.text, y.text));
    const texts: string[] = [];
    const ranks = new Uint32Array(2 * 16 * N_VALUES);
    for (const e of entries) {
      if (!texts.length || texts[texts.length - 1] !== e.text) texts.push(e.text);
      const r = texts.length - 1;
      const base = (e.c * 16 + e.t) * N_VALUES;
      if (e.n >= 0) ranks[base + e.n] = r;
      else ranks.fill(r, base, base + N_VALUES);
    }
    subjectRanks = { texts, ranks };
  }
  return subjectRanks;
}

/** Sort rank of the generated subject of (s, i) among all generated subjects. */
export function generatedSubjectRank(s: number, i: number): number {
  const c = isCommentary(i) ? 1 : 0;
  const j = i + c;
  return subjectRankTable().ranks[(c * 16 + (draw(s, j, 2) % 16)) * N_VALUES + (draw(s, j, 3) % N_VALUES)];
}

/** Sort rank of the generated sender of (s, i): the 16 senders and the assistant. */
export function senderRankTable(): RankTable {
  if (!senderRanks) senderRanks = textRanks([...SENDERS, ASSISTANT].map((a) => a.name ?? a.email));
  return senderRanks;
}
export function generatedSenderRank(s: number, i: number): number {
  return senderRankTable().ranks[isCommentary(i) ? 16 : draw(s, i, 1) % 16];
}

