// The meeting bar as the reading pane lends it: the pane finds the core's event, the bar
// answers it, and the pane reads the message again.
import { eventFromCore } from "../../pim/tz";
import type { CoreEvent } from "../../pim/types";
import type { MeetingBarProps } from "../../reader/slots";
import { MeetingBar } from "./MeetingBar";

export default function ReaderMeetingBar(props: MeetingBarProps) {
  const ev = eventFromCore(props.event as CoreEvent, props.accountEmail);
  return <MeetingBar event={ev} email={props.accountEmail} compact={props.compact} onDone={() => props.onResponded()} />;
}
