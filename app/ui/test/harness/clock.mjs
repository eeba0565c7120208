// The instant every test's clock starts at: MORVANE_TEST_NOW (milliseconds, or a date-time that
// Date.parse reads), else a fixed Wednesday morning. The demo builds its calendar around today,
// so suites run on the real clock would walk other data on every day. CI runs the date-bound
// suites again over a table of dates (tests/dates).
import { parseInstant } from "../../src/demo/clock.js";

export const DEFAULT_TEST_NOW = "2026-12-16T09:40:00+01:00";

export const TEST_NOW = (() => {
  const raw = process.env.MORVANE_TEST_NOW;
  const at = parseInstant(raw || DEFAULT_TEST_NOW);
  if (at === null) throw new Error(`MORVANE_TEST_NOW is not a time: ${raw}`);
  return at;
})();
