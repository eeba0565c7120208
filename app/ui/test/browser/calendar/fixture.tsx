// The calendar page on the in-page demo backend; `window.__mock` lets a test change answers.
import { createRoot } from "react-dom/client";
import { setBackend } from "../../../src/backend/holder";
import { createMockBackend } from "../../../src/demo/mockBackend";
import CalendarView from "../../../src/views/calendar/CalendarView";

const backend = createMockBackend({ latency: 0 });
setBackend(backend);
(window as unknown as { __mock: unknown }).__mock = backend;
const day = new URLSearchParams(location.search).get("day") ?? undefined;

createRoot(document.getElementById("root")!).render(<CalendarView initialDay={day} />);
