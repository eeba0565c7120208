// Puts the calendar into the main window's view slot and the meeting bar into the reading
// pane's; their code loads when first shown.
import { Suspense, lazy } from "react";
import { viewSlots } from "../../main/stores";
import { readerSlots, type MeetingBarProps } from "../../reader/slots";

const CalendarView = lazy(() => import("./CalendarView"));
const ReaderMeetingBar = lazy(() => import("./ReaderMeetingBar"));

function CalendarSlot() {
  return (
    <Suspense fallback={<div className="mv-view-missing">Loading calendar…</div>}>
      <CalendarView />
    </Suspense>
  );
}

function MeetingBarSlot(props: MeetingBarProps) {
  return (
    <Suspense fallback={null}>
      <ReaderMeetingBar {...props} />
    </Suspense>
  );
}

export function registerCalendarView(): void {
  if (!viewSlots.get().calendar) viewSlots.set({ calendar: CalendarSlot });
  if (!readerSlots.get().MeetingBar) readerSlots.set({ MeetingBar: MeetingBarSlot });
}
