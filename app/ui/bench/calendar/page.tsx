// The calendar page on the demo backend, its one calendar answering a fixed load: in the month
// view 4 events a day, in the week view 40 timed events a week.
import { createRoot } from "react-dom/client";
import { setBackend } from "../../src/backend/holder";
import { createMockBackend } from "../../src/demo/mockBackend";
import { newEvent } from "../../src/demo/pim/store";
import { setPrefs } from "../../src/pim/support/prefs";
import type { CalendarRangeReq, CoreEvent } from "../../src/pim/types";
import CalendarView from "../../src/views/calendar/CalendarView";

const DAY = 86_400_000;
const HOUR = 3_600_000;
const mode = new URLSearchParams(location.search).get("view") === "month" ? "month" : "week";
const backend = createMockBackend({ latency: 0 });
let id = 1;

function load(req: CalendarRangeReq): CoreEvent[] {
  if (req.account_id !== 1 || req.folder_id !== 16) return [];
  const out: CoreEvent[] = [];
  for (let d = Math.floor(req.start / DAY) * DAY; d < req.end; d += DAY) {
    const n = mode === "month" ? 4 : (d / DAY) % 7 < 5 ? 6 : 5;
    for (let k = 0; k < n; k++) {
      const start = d + 8 * HOUR + k * 1.5 * HOUR;
      const length = mode === "month" ? HOUR : 2 * HOUR;
      out.push(newEvent(id++, { account_id: 1, folder_id: 16, subject: `Load ${k} ${new Date(d).toISOString().slice(0, 10)}`, start, end: start + length, timezone: "UTC" }));
    }
  }
  return out;
}
const pim = backend as unknown as { calendar_range: (req: CalendarRangeReq) => Promise<CoreEvent[]> };
pim.calendar_range = async (req) => load(req);
setBackend(backend);
setPrefs({ calView: mode, hidden: ["1:28", "2:29"], displayZone: "UTC" });

createRoot(document.getElementById("root")!).render(<CalendarView initialDay="2026-03-04" />);
