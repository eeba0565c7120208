// Recipient suggestions under fake timers: the 90 ms wait, the newest answer winning, and what
// is left out of an answer.
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import type { Addr } from "../../src/backend/types";
import { Suggester } from "../../src/compose/suggest";
import type { RecipientSuggestion, RecipientsSuggestReq } from "../../src/compose/types";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const s = (email: string): RecipientSuggestion => ({ addr: { name: null, email }, source: "contact", account_id: 1 });

function setup(present: Addr[] = []) {
  const asked: { req: RecipientsSuggestReq; at: number; answer: (l: RecipientSuggestion[]) => void; fail: () => void }[] = [];
  const shown: string[][] = [];
  const sg = new Suggester(
    (req) => new Promise((answer, fail) => asked.push({ req, at: Date.now(), answer, fail: () => fail({ kind: "io", message: "x" }) })),
    (list) => shown.push(list.map((x) => x.addr.email)),
    () => present,
  );
  return { asked, shown, sg };
}

test("one request 90 ms after the last keystroke, for the trimmed text, limit 8", async () => {
  vi.setSystemTime(0);
  const { asked, sg } = setup();
  for (const [t, text] of [[0, "p"], [40, "pr"], [80, " pri "]] as const) {
    setTimeout(() => sg.update(text, 2), t);
  }
  await vi.advanceTimersByTimeAsync(169);
  expect(asked).toHaveLength(0);
  await vi.advanceTimersByTimeAsync(1);
  expect(asked.map((a) => [a.req, a.at])).toEqual([[{ query: "pri", account_id: 2, limit: 8 }, 170]]);
});

test("an answer arriving after a newer keystroke is ignored", async () => {
  const { asked, shown, sg } = setup();
  sg.update("s", 1);
  await vi.advanceTimersByTimeAsync(90);
  sg.update("sa", 1);
  await vi.advanceTimersByTimeAsync(90);
  asked[1].answer([s("sam@x.example")]);
  await vi.advanceTimersByTimeAsync(0);
  asked[0].answer([s("sue@x.example")]);
  await vi.advanceTimersByTimeAsync(0);
  expect(shown).toEqual([["sam@x.example"]]);
});

test("an answer to text typed before a pending wait is dropped too", async () => {
  const { asked, shown, sg } = setup();
  sg.update("s", 1);
  await vi.advanceTimersByTimeAsync(90);
  sg.update("sa", 1);
  asked[0].answer([s("sue@x.example")]);
  await vi.advanceTimersByTimeAsync(0);
  expect(shown).toEqual([]);
});

test("blank text sends nothing and closes; closing drops answers on their way", async () => {
  const { asked, shown, sg } = setup();
  sg.update("   ", 1);
  await vi.advanceTimersByTimeAsync(500);
  expect(asked).toHaveLength(0);
  sg.update("a", 1);
  await vi.advanceTimersByTimeAsync(90);
  sg.close();
  asked[0].answer([s("a@x.example")]);
  await vi.advanceTimersByTimeAsync(0);
  expect(shown).toEqual([[], []]);
});

test("addresses already in the field are left out, in any letter case; a failure closes the list", async () => {
  const { asked, shown, sg } = setup([{ name: null, email: "Ann@X.example" }]);
  sg.update("a", 1);
  await vi.advanceTimersByTimeAsync(90);
  asked[0].answer([s("ann@x.example"), s("al@x.example")]);
  await vi.advanceTimersByTimeAsync(0);
  sg.update("al", 1);
  await vi.advanceTimersByTimeAsync(90);
  asked[1].fail();
  await vi.advanceTimersByTimeAsync(0);
  expect(shown).toEqual([["al@x.example"], []]);
});
