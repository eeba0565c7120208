// One row of the message list, in the two-line and the one-line layout, and its placeholder.
import { memo } from "react";
import { ArrowDown, ArrowUp, Cloud, CornerUpLeft, Flag, Forward, Paperclip, ReplyAll, Sparkles } from "lucide-react";
import type { Addr, MessageSummary } from "../backend/types";
import { EmojiText } from "../emoji/EmojiText";
import { findFolder } from "../main/stores";
import { Avatar } from "../reader/Avatar";
import { formatAddressShort, formatListDate, formatSize } from "../reader/format";

export interface PriorityBadge {
  level: number;
  title: string;
  bg: string;
  fg: string;
}

const PRIORITY: readonly Omit<PriorityBadge, "level">[] = [
  { title: "P0: act now", bg: "#c50f1f", fg: "white" },
  { title: "P1: today", bg: "#da3b01", fg: "white" },
  { title: "P2: this week", bg: "#ffc83d", fg: "#3b2a00" },
  { title: "P3: when convenient", bg: "#0f6cbd", fg: "white" },
  { title: "P4: low / FYI", bg: "#8a8a8a", fg: "white" },
];

const PRIORITY_KEYWORD = /^\$orv_p([0-4])$/i;
export const COMMENTARY_KEYWORD = "$orv_companion";

export function priorityOf(keywords: readonly string[]): PriorityBadge | null {
  for (const k of keywords) {
    const m = PRIORITY_KEYWORD.exec(k);
    if (m) {
      const level = Number(m[1]);
      return { level, ...PRIORITY[level] };
    }
  }
  return null;
}

export function isCommentary(keywords: readonly string[]): boolean {
  return keywords.some((k) => k.toLowerCase() === COMMENTARY_KEYWORD);
}

export interface RowProps {
  row: MessageSummary | undefined;
  index: number;
  twoLine: boolean;
  selected: boolean;
  focused: boolean;
  /** The folder chip: during a search and in unified views. */
  showFolder: boolean;
  /** Found on the server only. */
  server: boolean;
  ai: boolean;
  now: number;
  onCommentary: (row: MessageSummary, index: number) => void;
}

function Badge({ p }: { p: PriorityBadge }) {
  return (
    <span className="mv-msg-prio" title={p.title} style={{ background: p.bg, color: p.fg }}>
      P{p.level}
    </span>
  );
}

function CommentaryLink({ row, index, onCommentary }: { row: MessageSummary; index: number; onCommentary: RowProps["onCommentary"] }) {
  return (
    <button
      type="button"
      className="mv-msg-commentary"
      title="AI commentary on another message: show the original"
      draggable={false}
      onMouseDown={(e) => e.stopPropagation()}
      onClick={(e) => {
        e.stopPropagation();
        onCommentary(row, index);
      }}
    >
      <Sparkles size={11} aria-hidden /> commentary
    </button>
  );
}

function VerbIcon({ verb }: { verb: MessageSummary["last_verb"] }) {
  if (!verb) return null;
  if (verb === "forward")
    return (
      <span className="mv-msg-verb" title="Forwarded">
        <Forward size={12} aria-hidden />
      </span>
    );
  if (verb === "reply_to_all")
    return (
      <span className="mv-msg-verb" title="Replied to all">
        <ReplyAll size={12} aria-hidden />
      </span>
    );
  return (
    <span className="mv-msg-verb" title="Replied">
      <CornerUpLeft size={12} aria-hidden />
    </span>
  );
}

function ImportanceIcon({ importance }: { importance: MessageSummary["importance"] }) {
  if (importance === "high") return <ArrowUp size={12} className="mv-msg-imp-high" aria-hidden />;
  if (importance === "low") return <ArrowDown size={12} className="mv-msg-imp-low" aria-hidden />;
  return null;
}

function ServerTag() {
  return (
    <span className="mv-msg-server" title="Found on the server (not cached on this computer)">
      <Cloud size={11} aria-hidden /> server
    </span>
  );
}

function FolderChip({ row }: { row: MessageSummary }) {
  const name = findFolder(row.account_id, row.folder_id)?.name;
  return name ? <span className="mv-msg-folder">{name}</span> : null;
}

const OUTGOING = new Set(["sent", "drafts", "outbox"]);

/** Whom a row names: the recipients of mail the user writes (Sent Items, Drafts, Outbox), else the sender. */
export function rowParty(row: MessageSummary): { text: string; address: Addr } {
  const kind = findFolder(row.account_id, row.folder_id)?.kind;
  if (kind && OUTGOING.has(kind)) {
    const to = row.to_preview.trim();
    return { text: to ? `To: ${to}` : "(no recipients)", address: { name: to || null, email: "" } };
  }
  return { text: formatAddressShort(row.from), address: row.from };
}

function Placeholder({ twoLine }: { twoLine: boolean }) {
  return (
    <div className="mv-msg-placeholder" aria-hidden>
      <span className="mv-msg-bar" />
      {twoLine ? <span className="mv-msg-bar mv-msg-bar-short" /> : null}
    </div>
  );
}

function TwoLine({ row, index, ai, showFolder, server, now, onCommentary }: RowProps & { row: MessageSummary }) {
  const prio = ai ? priorityOf(row.keywords) : null;
  const commentary = ai && isCommentary(row.keywords);
  const party = rowParty(row);
  return (
    <div className={`mv-msg-two${commentary ? " mv-msg-indented" : ""}`}>
      <Avatar address={party.address} size={32} />
      <div className="mv-msg-lines">
        <div className="mv-msg-line">
          {prio ? <Badge p={prio} /> : null}
          <span className="mv-msg-from">
            <EmojiText text={party.text} />
          </span>
          {commentary ? <CommentaryLink row={row} index={index} onCommentary={onCommentary} /> : null}
          {server ? <ServerTag /> : null}
          <span className="mv-msg-date">{formatListDate(row.date, now)}</span>
        </div>
        <div className="mv-msg-line">
          <ImportanceIcon importance={row.importance} />
          <VerbIcon verb={row.last_verb} />
          <span className="mv-msg-subject" dir="auto">
            <EmojiText text={row.subject || "(no subject)"} />
          </span>
          {row.has_attachments ? <Paperclip size={12} aria-hidden className="mv-msg-clip" /> : null}
          {row.flagged ? <Flag size={12} aria-hidden className="mv-msg-flag" fill="currentColor" /> : null}
        </div>
        <div className="mv-msg-line mv-msg-muted">
          <span className="mv-msg-preview" dir="auto">
            <EmojiText text={row.preview} />
          </span>
          {showFolder ? <FolderChip row={row} /> : null}
          <span className="mv-msg-size">{formatSize(row.size)}</span>
        </div>
      </div>
    </div>
  );
}

export const ONE_LINE_COLUMNS = "22px 22px minmax(120px, 1.1fr) minmax(160px, 3fr) 132px 72px 28px";

function OneLine({ row, index, ai, showFolder, server, now, onCommentary }: RowProps & { row: MessageSummary }) {
  const prio = ai ? priorityOf(row.keywords) : null;
  const commentary = ai && isCommentary(row.keywords);
  return (
    <div className="mv-msg-one" style={{ gridTemplateColumns: ONE_LINE_COLUMNS }}>
      <span className="mv-msg-cell">
        <ImportanceIcon importance={row.importance} />
      </span>
      <span className="mv-msg-cell">{row.has_attachments ? <Paperclip size={12} aria-hidden /> : null}</span>
      <span className="mv-msg-cell mv-msg-from">
        <EmojiText text={rowParty(row).text} />
      </span>
      <span className="mv-msg-cell mv-msg-subject-cell">
        {prio ? <Badge p={prio} /> : null}
        {commentary ? <CommentaryLink row={row} index={index} onCommentary={onCommentary} /> : null}
        <VerbIcon verb={row.last_verb} />
        <span className="mv-msg-subject" dir="auto">
          <EmojiText text={row.subject || "(no subject)"} />
        </span>
        <span className="mv-msg-preview mv-msg-muted" dir="auto">
          <EmojiText text={row.preview} />
        </span>
        {server ? <ServerTag /> : null}
        {showFolder ? <FolderChip row={row} /> : null}
      </span>
      <span className="mv-msg-cell mv-msg-date">{formatListDate(row.date, now)}</span>
      <span className="mv-msg-cell mv-msg-size">{formatSize(row.size)}</span>
      <span className="mv-msg-cell">{row.flagged ? <Flag size={12} aria-hidden className="mv-msg-flag" fill="currentColor" /> : null}</span>
    </div>
  );
}

/** What the row's icons and weight show, in words, for the row's accessible name. */
export function rowStates(row: MessageSummary): string[] {
  return [
    !row.read && "Unread",
    row.importance === "high" && "High importance",
    row.importance === "low" && "Low importance",
    row.flagged && "Flagged",
    row.has_attachments && "Has attachments",
  ].filter((s): s is string => typeof s === "string");
}

/** The row's content; it renders again only when its own props change. */
export const RowContent = memo(function RowContent(props: RowProps) {
  const { row, twoLine } = props;
  if (!row) return <Placeholder twoLine={twoLine} />;
  const states = rowStates(row);
  return (
    <>
      {states.length ? <span className="mv-sr-only">{`${states.join(", ")}, `}</span> : null}
      {twoLine ? <TwoLine {...props} row={row} /> : <OneLine {...props} row={row} />}
    </>
  );
});
