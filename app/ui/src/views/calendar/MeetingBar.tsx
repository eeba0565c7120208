// The bar that answers a meeting invitation: accept, tentative or decline, sent or not, with
// an optional comment, for the series or for one occurrence.
import { useId, useState } from "react";
import { Button, Icon, cx, type IconName } from "../../kit/kit";
import { meetingRespond, toAppError } from "../../pim/api/pim";
import type { PimEvent } from "../../pim/types";

export type MeetingChoice = "accept" | "tentative" | "decline";

const CHOICES: { key: MeetingChoice; label: string; icon: IconName }[] = [
  { key: "accept", label: "Accept", icon: "check" },
  { key: "tentative", label: "Tentative", icon: "question" },
  { key: "decline", label: "Decline", icon: "x" },
];

export function meetingStatusText(ev: PimEvent): string {
  switch (ev.my_response) {
    case "accepted":
      return "You accepted";
    case "tentative":
      return "You tentatively accepted";
    case "declined":
      return "You declined";
    case "not_responded":
      return "Please respond";
    default:
      return "Invitation";
  }
}

export function MeetingBar(props: {
  event: PimEvent;
  email: string;
  onDone: (updated: PimEvent | null, choice: MeetingChoice) => void;
  compact?: boolean;
}) {
  const ev = props.event;
  const [open, setOpen] = useState<MeetingChoice | null>(null);
  const [comment, setComment] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const commentId = useId();
  const occurrence = ev.series_id != null;

  async function answer(send: boolean, only: boolean) {
    if (!open) return;
    setBusy(true);
    setError(null);
    const choice = open;
    try {
      const updated = await meetingRespond({
        ev,
        response: choice,
        send,
        comment: send && comment.trim() ? comment.trim() : null,
        scope: only ? "occurrence" : occurrence ? "series" : "occurrence",
      });
      setOpen(null);
      props.onDone(choice === "decline" ? null : updated, choice);
    } catch (e) {
      setError(toAppError(e).message);
    } finally {
      setBusy(false);
    }
  }

  const organizer = ev.organizer ? ev.organizer.name || ev.organizer.email : null;
  const chosen = CHOICES.find((c) => c.key === open);
  return (
    <div className={cx("cal-meeting", props.compact && "cal-meeting-compact")} aria-label="Meeting response">
      <div className="cal-meeting-line">
        <span>
          <strong>{meetingStatusText(ev)}</strong>
          {organizer ? ` · from ${organizer}` : ""}
        </span>
        <span className="cal-meeting-choices">
          {CHOICES.map((c) => (
            <Button key={c.key} kind={open === c.key ? "primary" : "default"} icon={c.icon} disabled={busy} onClick={() => setOpen(open === c.key ? null : c.key)}>
              {c.label}
            </Button>
          ))}
        </span>
      </div>
      {chosen ? (
        <div role="group" aria-label={`${chosen.label} options`} className="cal-meeting-options">
          <label htmlFor={commentId} className="pim-visually-hidden">
            Comment to the organiser
          </label>
          <textarea
            id={commentId}
            className="pk-input cal-meeting-comment"
            placeholder="Add a comment (optional)"
            value={comment}
            disabled={busy}
            onChange={(e) => setComment(e.target.value)}
          />
          <span>
            Replying as <strong>{props.email}</strong>
          </span>
          <span className="cal-meeting-buttons">
            <Button kind="primary" disabled={busy} onClick={() => void answer(true, false)}>
              Send response
            </Button>
            <Button disabled={busy} onClick={() => void answer(false, false)}>
              Don't send a response
            </Button>
            {occurrence ? (
              <Button disabled={busy} onClick={() => void answer(true, true)}>
                This occurrence only
              </Button>
            ) : null}
          </span>
        </div>
      ) : null}
      {error ? (
        <p className="pim-error" role="alert">
          <Icon name="warn" /> {error}
        </p>
      ) : null}
    </div>
  );
}
