// Puts the calendar into the main window's view slot; its code loads when first shown.
import { Suspense, lazy } from "react";
import { viewSlots } from "../../main/stores";

const CalendarView = lazy(() => import("./CalendarView"));

function CalendarSlot() {
  return (
    <Suspense fallback={<div className="mv-view-missing">Loading calendar…</div>}>
      <CalendarView />
    </Suspense>
  );
}

export function registerCalendarView(): void {
  if (!viewSlots.get().calendar) viewSlots.set({ calendar: CalendarSlot });
}
