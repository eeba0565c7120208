// The reading pane (and the message window's view): the selected message's header, meeting,
// remote-content notice, attachments and body frame.
import { useEffect, useMemo, useRef, useState, type ComponentType } from "react";
import { CalendarClock, CloudOff, ExternalLink, Forward, ImageOff, MoreHorizontal, Reply, ReplyAll } from "lucide-react";
import { getBackend } from "../backend/holder";
import type { Addr, MeetingInfo, MessageContent } from "../backend/types";
import { EmojiText } from "../emoji/EmojiText";
import { openContextMenu, showToast } from "../main/actions";
import { ProductLogo } from "../main/components";
import { shallow, useStore } from "../main/store";
import { accountsState, findFolder, listCounts } from "../main/stores";
import { openUrl } from "../platform";
import { AttachmentStrip } from "./AttachmentStrip";
import { Avatar } from "./Avatar";
import { buildDisplayDocument, EMPTY_DISPLAY_DOCUMENT, frameAllowsRemote } from "./displayDocument";
import { FRAME_SANDBOX, listenToFrame, asFrameDocument } from "./frameChannel";
import { formatAddressList, formatAddressShort, formatFullDate, formatFullDay, formatShortTime } from "./format";
import { openMessageWindow } from "./messageWindow";
import { addressDomain, allowRemoteContent, readerState, reopenInReader } from "./reader";
import { readerSlots, type MeetingBarProps } from "./slots";
import "./reader.css";
import { formatCount } from "../main/numbers";


export function ReaderView({ inWindow = false }: { inWindow?: boolean }) {
  const { key, msg, loading, error } = useStore(readerState, (s) => s, shallow);
  const selected = useStore(listCounts, (s) => s.selected);
  if (!inWindow && selected > 1) {
    return (
      <div className="mv-reader-empty" data-reader="multi">
        <p className="mv-reader-count">{formatCount(selected)} items selected</p>
        <p className="mv-muted">Use the command bar to move, delete, flag or mark them, or drag them to a folder.</p>
      </div>
    );
  }
  if (key && error) {
    return (
      <div className="mv-reader-error mv-danger" role="alert" data-reader="error">
        {error}
      </div>
    );
  }
  if (key && (!msg || msg.summary.key !== key)) {
    return (
      <div className="mv-reader-placeholder" aria-busy={loading} data-reader="loading">
        <span />
        <span />
        <span />
      </div>
    );
  }
  if (key && msg) return <MessageView msg={msg} inWindow={inWindow} />;
  return (
    <div className="mv-reader-empty" data-reader="empty">
      <span className="mv-reader-logo">
        <ProductLogo size={44} />
      </span>
      <p className="mv-muted">Select an item to read</p>
    </div>
  );
}

// ---- header --------------------------------------------------------------------------------

function shortList(list: readonly Addr[]): string {
  return list.map(formatAddressShort).join("; ");
}

function useWideWindow(min: number): boolean {
  const [wide, setWide] = useState(() => window.innerWidth >= min);
  useEffect(() => {
    const on = () => setWide(window.innerWidth >= min);
    window.addEventListener("resize", on);
    return () => window.removeEventListener("resize", on);
  }, [min]);
  return wide;
}

function ActionButton(props: { label: string; Icon: ComponentType<{ size?: number; "aria-hidden"?: boolean }>; showLabel: boolean; onClick: (() => void) | null }) {
  const { label, Icon, showLabel, onClick } = props;
  return (
    <button
      type="button"
      className={showLabel ? "mv-reader-action mv-reader-action-wide" : "mv-reader-action"}
      aria-label={label}
      title={label}
      disabled={!onClick}
      onClick={onClick ?? undefined}
    >
      <Icon size={16} aria-hidden />
      {showLabel ? <span>{label}</span> : null}
    </button>
  );
}

function MessageView({ msg, inWindow }: { msg: MessageContent; inWindow: boolean }) {
  const s = msg.summary;
  const [details, setDetails] = useState(false);
  const slots = useStore(readerSlots, (x) => x, shallow);
  const wide = useWideWindow(1280);
  const account = useStore(accountsState, (a) => a.list.find((x) => x.id === s.account_id));
  const folder = findFolder(s.account_id, s.folder_id);
  const bind = (f: ((m: MessageContent) => void) | null) => (f ? () => f(msg) : null);
  const more = [
    ...(slots.print ? [{ label: "Print", onClick: () => slots.print!(msg, account) }] : []),
    ...(slots.toggleFlag ? [{ label: "Flag / unflag", onClick: () => slots.toggleFlag!(msg) }] : []),
  ];
  return (
    <article className="mv-reader" aria-label="Message" data-reader="message" data-key={s.key}>
      <header className="mv-reader-head">
        <div className="mv-reader-titlebar">
          <h2 className="mv-reader-subject mv-selectable" dir="auto">{s.subject ? <EmojiText text={s.subject} /> : "(no subject)"}</h2>
          <div className="mv-reader-actions" role="toolbar" aria-label="Message actions">
            <ActionButton label="Reply" Icon={Reply} showLabel={wide} onClick={bind(slots.reply)} />
            <ActionButton label="Reply all" Icon={ReplyAll} showLabel={wide} onClick={bind(slots.replyAll)} />
            <ActionButton label="Forward" Icon={Forward} showLabel={wide} onClick={bind(slots.forward)} />
            <button
              type="button"
              className="mv-reader-action"
              aria-label="More actions"
              title="More actions"
              disabled={more.length === 0}
              onClick={(e) => openContextMenu(e, more)}
            >
              <MoreHorizontal size={16} aria-hidden />
            </button>
            {inWindow ? null : (
              <button
                type="button"
                className="mv-reader-action"
                aria-label="Open in new window"
                title="Open in new window"
                onClick={() => void openMessageWindow(s)}
              >
                <ExternalLink size={16} aria-hidden />
              </button>
            )}
          </div>
        </div>
        <div className="mv-reader-sender">
          <Avatar address={s.from} size={40} />
          <div className="mv-reader-sender-text">
            <div className="mv-selectable">
              <strong>
                <EmojiText text={formatAddressShort(s.from)} />
              </strong>{" "}
              <span className="mv-muted">&lt;{s.from.email}&gt;</span>
            </div>
            <button type="button" className="mv-reader-recipients" aria-expanded={details} onClick={() => setDetails((d) => !d)}>
              To: {shortList(msg.to)}
              {msg.cc.length ? ` · Cc: ${shortList(msg.cc)}` : ""}
            </button>
            {details ? (
              <dl className="mv-reader-details mv-selectable">
                <div>
                  <dt>To: </dt>
                  <dd>{formatAddressList(msg.to)}</dd>
                </div>
                {msg.cc.length ? (
                  <div>
                    <dt>Cc: </dt>
                    <dd>{formatAddressList(msg.cc)}</dd>
                  </div>
                ) : null}
                {msg.reply_to.length ? (
                  <div>
                    <dt>Reply-To: </dt>
                    <dd>{formatAddressList(msg.reply_to)}</dd>
                  </div>
                ) : null}
                <div>
                  <dt>Folder: </dt>
                  <dd>{folder?.name ?? ""}</dd>
                </div>
              </dl>
            ) : null}
            <div className="mv-reader-date mv-muted">{formatFullDate(s.date)}</div>
          </div>
        </div>
      </header>
      {msg.meeting ? <InvitationBlock msg={msg} meeting={msg.meeting} accountEmail={account?.email ?? ""} Bar={slots.MeetingBar} /> : null}
      {msg.remote_content_blocked ? <RemoteBanner msg={msg} /> : null}
      <AttachmentStrip msg={msg} />
      {msg.body_pending ? <PendingBody msg={msg} /> : <BodyFrame key={frameKey(msg)} msg={msg} inWindow={inWindow} />}
    </article>
  );
}

// A new frame for each message body (a reload after allowing remote content included). A copy
// that only changes the summary (marked read, flagged) keeps its frame, its scroll position and
// what the frame did meanwhile.
const frameKeys = new WeakMap<MessageContent, number>();
let lastFrameKey = 0;
let lastFramed: { msg: MessageContent; key: number } | null = null;
const sameBody = (a: MessageContent, b: MessageContent) =>
  a.summary.key === b.summary.key && a.html === b.html && a.text === b.text && a.remote_content_blocked === b.remote_content_blocked &&
  a.remote_content_allowed === b.remote_content_allowed;
function frameKey(msg: MessageContent): number {
  let k = frameKeys.get(msg);
  if (k === undefined) {
    k = lastFramed && sameBody(lastFramed.msg, msg) ? lastFramed.key : ++lastFrameKey;
    frameKeys.set(msg, k);
  }
  lastFramed = { msg, key: k };
  return k;
}

// ---- meeting -------------------------------------------------------------------------------

function organizerText(o: MeetingInfo["organizer"]): string {
  if (!o) return "";
  if (typeof o === "string") return o;
  return (o.name ?? "").trim() || o.email;
}

function meetingWhen(m: MeetingInfo): string {
  // All-day events run from 00:00 UTC of their first day.
  if (m.all_day) return formatFullDay(m.start, { timeZone: "UTC" });
  return `${formatFullDate(m.start)} – ${formatShortTime(m.end)}`;
}

function InvitationBlock(props: { msg: MessageContent; meeting: MeetingInfo; accountEmail: string; Bar: ComponentType<MeetingBarProps> | null }) {
  const { msg, meeting, accountEmail, Bar } = props;
  const [event, setEvent] = useState<unknown>(null);
  useEffect(() => {
    if (!Bar) return;
    let live = true;
    const req = {
      account_id: null,
      start: new Date(meeting.start - 1).toISOString(),
      end: new Date(meeting.end + 1).toISOString(),
    };
    getBackend()
      .calendar_range(req)
      .then(
        (events) => {
          if (!live) return;
          const found = (events as { account_id?: number; id?: unknown; uid?: unknown }[]).find(
            (e) => e.account_id === msg.summary.account_id && meeting.event_id != null && String(e.id) === String(meeting.event_id),
          );
          setEvent(found ?? null);
        },
        () => undefined,
      );
    return () => {
      live = false;
    };
  }, [Bar, meeting, msg.summary.account_id]);
  return (
    <section className="mv-invite" aria-label="Meeting">
      <CalendarClock size={20} aria-hidden className="mv-invite-icon" />
      <div>
        <div className="mv-invite-when">{meetingWhen(meeting)}</div>
        {meeting.location ? <div className="mv-muted">{meeting.location}</div> : null}
        <div>Organizer: {organizerText(meeting.organizer)}</div>
        {Bar && event ? (
          <Bar event={event} accountEmail={accountEmail} compact onResponded={() => reopenInReader(msg)} />
        ) : (
          <div>Your response: {meeting.response ?? ""}</div>
        )}
      </div>
    </section>
  );
}

// ---- remote content ------------------------------------------------------------------------

const REMOTE_TRUST_NOTE_ID = "mv-remote-trust-note";

function RemoteBanner({ msg }: { msg: MessageContent }) {
  const email = msg.summary.from.email;
  const domain = addressDomain(email);
  return (
    <div className="mv-remote-banner" role="status">
      <ImageOff size={16} aria-hidden />
      <span>To protect your privacy, pictures and other content from the internet were blocked.</span>
      <button type="button" className="mv-link-btn" aria-describedby={REMOTE_TRUST_NOTE_ID} onClick={() => void allowRemoteContent(msg, "sender")}>
        Always show from {email}
      </button>
      {domain ? (
        <button type="button" className="mv-link-btn" aria-describedby={REMOTE_TRUST_NOTE_ID} onClick={() => void allowRemoteContent(msg, "domain")}>
          … from @{domain}
        </button>
      ) : null}
      {/* The consent is kept for the From address as the message gives it, which nobody vouched for. */}
      <span id={REMOTE_TRUST_NOTE_ID} className="mv-remote-trust">
        This trusts the sender's address as the message states it; a forged message can use the same address.
      </span>
    </div>
  );
}

export const BODY_PENDING_TEXT = "The rest of this message will load when the server can be reached.";

/** A message whose body is not on this computer yet: its preview and why the rest is missing. */
function PendingBody({ msg }: { msg: MessageContent }) {
  return (
    <div className="mv-reader-pending">
      <div className="mv-remote-banner" role="status">
        <CloudOff size={16} aria-hidden />
        <span>{BODY_PENDING_TEXT}</span>
      </div>
      {msg.summary.preview ? <p className="mv-reader-preview mv-selectable">{msg.summary.preview}</p> : null}
    </div>
  );
}

// ---- body ----------------------------------------------------------------------------------

/** Where Escape in the body goes: the message list, or (in a message window) the window. */
function escapeFromBody(inWindow: boolean): void {
  const list = inWindow
    ? null
    : document.querySelector<HTMLElement>(
        ".mv-list-pane [tabindex='0'], .mv-list-pane [role=grid], .mv-list-pane [role=listbox], .mv-list-pane[tabindex]",
      );
  if (list) list.focus();
  else window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
}

/** What a click on a link in a message body does: only mailto, http and https act. */
export function followBodyLink(href: string): void {
  const h = href.trim();
  if (/^mailto:/i.test(h)) {
    const compose = readerSlots.get().composeMailto;
    if (compose) compose(h);
    else showToast("Compose is not available");
  } else if (/^https?:/i.test(h)) {
    // A refusal by the opener's scope shows nothing.
    void openUrl(h).catch(() => undefined);
  }
}

/**
 * How long a frame's document has, after its load, to say it is the frame's own (it says so
 * while it is parsed, so before its load, unless the frame runs in another process).
 */
const FRAME_READY_MS = 400;

function BodyFrame({ msg, inWindow }: { msg: MessageContent; inWindow: boolean }) {
  // Made again only when the body or its policy changes: a copy that only changes the summary
  // (marked read, flagged) would otherwise build the whole document again on the page's main
  // thread, while a large body is still being laid out in the frame.
  const allowRemote = frameAllowsRemote(msg);
  const doc = useMemo(
    () => asFrameDocument(buildDisplayDocument({ html: msg.html, text: msg.text, allowRemote })),
    [msg.html, msg.text, allowRemote],
  );
  const ref = useRef<HTMLIFrameElement>(null);
  const emptied = useRef(false);
  // The frame's own documents say so when they start; one that loads without having said so
  // (a refresh, or a document the frame was sent to) is replaced by an empty one.
  const counts = useRef({ loads: 0, ready: 0 });
  const escape = useRef(() => escapeFromBody(inWindow));
  escape.current = () => escapeFromBody(inWindow);

  useEffect(() => {
    const frame = ref.current;
    if (!frame) return;
    return listenToFrame(frame, (m) => {
      if (m.kind === "ready") counts.current.ready++;
      else if (m.kind === "link") followBodyLink(m.href);
      else if (m.kind === "key") escape.current();
    });
  }, []);

  const onLoad = () => {
    const c = counts.current;
    c.loads++;
    if (c.ready >= c.loads) return;
    setTimeout(() => {
      if (emptied.current || c.ready >= c.loads || !ref.current) return;
      emptied.current = true;
      ref.current.srcdoc = EMPTY_DISPLAY_DOCUMENT;
    }, FRAME_READY_MS);
  };

  useEffect(() => {
    const frame = ref.current;
    return () => {
      // The frame's document goes with it: its page is let go.
      frame?.removeAttribute("srcdoc");
    };
  }, []);

  return (
    <iframe
      ref={ref}
      className="mv-body-frame"
      title="Message body"
      sandbox={FRAME_SANDBOX}
      referrerPolicy="no-referrer"
      srcDoc={doc}
      onLoad={onLoad}
    />
  );
}
