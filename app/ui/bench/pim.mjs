// PIM benchmarks in Node: the zone functions against the Temporal polyfill doing the same work
// in the same run, and the demo store's month range; one `ratio <what>: <n>x` line each.
import { fileURLToPath } from "node:url";
import { createServer } from "vite";
import { Temporal } from "@js-temporal/polyfill";

const root = fileURLToPath(new URL("..", import.meta.url));
const vite = await createServer({ root, configFile: false, logLevel: "error", appType: "custom", server: { middlewareMode: true, hmr: false } });
const fmt = (n) => (n >= 100 ? n.toFixed(0) : n >= 10 ? n.toFixed(1) : n.toFixed(2));
const med = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];

try {
  const tz = await vite.ssrLoadModule("/src/pim/tz.ts");
  const { createPimStore } = await vite.ssrLoadModule("/src/demo/pim/store.ts");
  const { ACCOUNTS } = await vite.ssrLoadModule("/src/demo/data.ts");

  const ZONES = ["Europe/Berlin", "America/New_York", "Australia/Sydney", "Asia/Kolkata", "America/St_Johns", "Pacific/Chatham"];
  const N = 100_000;
  // The same 100,000 wall times for both, DST gaps and repeats among them.
  const cases = Array.from({ length: N }, (_, i) => {
    const day = (i * 7919) % 730;
    const d = new Date(Date.UTC(2026, 0, 1) + day * 86_400_000);
    return [d.getUTCFullYear(), d.getUTCMonth() + 1, d.getUTCDate(), (i * 13) % 24, (i * 17) % 60, ZONES[i % ZONES.length]];
  });
  const time = (fn) => {
    const t = performance.now();
    let sink = 0;
    for (const c of cases) sink += fn(c);
    return { ms: performance.now() - t, sink };
  };
  const oursL = (c) => tz.localToUtc(c[0], c[1], c[2], c[3], c[4], c[5]);
  const peerL = (c) =>
    Temporal.PlainDateTime.from({ year: c[0], month: c[1], day: c[2], hour: c[3], minute: c[4] }).toZonedDateTime(c[5], { disambiguation: "compatible" })
      .epochMilliseconds;
  // One warm-up pass each, then the median of three.
  time(oursL);
  time(peerL);
  const ours = [0, 1, 2].map(() => time(oursL));
  const peer = [0, 1, 2].map(() => time(peerL));
  if (ours[0].sink !== peer[0].sink) throw new Error("localToUtc and the polyfill disagree");
  const o = med(ours.map((r) => r.ms));
  const p = med(peer.map((r) => r.ms));
  console.log(`localToUtc, 100,000 calls: ${fmt(o)} ms; Temporal polyfill: ${fmt(p)} ms`);
  console.log(`ratio localToUtc vs Temporal polyfill: ${fmt(p / o)}x`);

  const options = { weekday: "short", month: "short", day: "numeric", hour: "numeric", minute: "2-digit" };
  const instants = cases.map((c) => oursL(c));
  const timeF = (fn) => {
    const t = performance.now();
    let sink = 0;
    for (let i = 0; i < N; i++) sink += fn(instants[i], cases[i][5]).length;
    return { ms: performance.now() - t, sink };
  };
  const oursF = (t, zone) => tz.formatInZone(t, zone, options, "en-US");
  const peerF = (t, zone) => Temporal.Instant.fromEpochMilliseconds(t).toLocaleString("en-US", { ...options, timeZone: zone });
  timeF(oursF);
  timeF(peerF);
  const of = [0, 1, 2].map(() => timeF(oursF));
  const pf = [0, 1, 2].map(() => timeF(peerF));
  const fo = med(of.map((r) => r.ms));
  const fp = med(pf.map((r) => r.ms));
  console.log(`formatInZone, 100,000 calls: ${fmt(fo)} ms; Temporal polyfill: ${fmt(fp)} ms`);
  console.log(`ratio formatInZone vs Temporal polyfill: ${fmt(fp / fo)}x`);

  // The demo's month views: every month of the year with the most events, for all calendars.
  const store = createPimStore({ accounts: ACCOUNTS, changed: () => undefined });
  const zone = "America/New_York";
  const today = tz.todayIn(zone);
  const years = [0, 1, 2].map((k) => Number(today.slice(0, 4)) - 2 + k + 1);
  let busiest = years[0];
  let most = -1;
  for (const y of years) {
    const list = await store.ops.calendar_range({ account_id: null, folder_id: null, start: tz.localMidnight(`${y}-01-01`, zone), end: tz.localMidnight(`${y + 1}-01-01`, zone) });
    if (list.length > most) [busiest, most] = [y, list.length];
  }
  const monthTimes = [];
  for (let round = 0; round < 3; round++) {
    for (let m = 1; m <= 12; m++) {
      // The month view shows six weeks from the week holding the first of the month.
      const first = tz.startOfWeek(tz.ymd(busiest, m, 1), 0);
      const t = performance.now();
      await store.ops.calendar_range({ account_id: null, folder_id: null, start: tz.localMidnight(first, zone), end: tz.localMidnight(tz.addDays(first, 42), zone) });
      monthTimes.push(performance.now() - t);
    }
  }
  const worst = Math.max(...monthTimes);
  console.log(`demo month range of ${busiest} (${most} items that year): median ${fmt(med(monthTimes))} ms, worst ${fmt(worst)} ms`);
  console.log(`ratio demo month range vs 50 ms: ${fmt(50 / worst)}x`);
} finally {
  await vite.close();
}
