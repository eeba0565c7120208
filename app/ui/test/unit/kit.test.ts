import { afterEach, describe, expect, test, vi } from "vitest";
import { createToastList, type KitToast } from "../../src/kit/toasts";

afterEach(() => vi.useRealTimers());

describe("kit toasts", () => {
  test("five toasts within 4 s leave the last four", () => {
    vi.useFakeTimers();
    let shown: KitToast[] = [];
    const list = createToastList((l) => (shown = l));
    for (let i = 1; i <= 5; i++) {
      list.show({ text: `t${i}`, kind: "info" });
      vi.advanceTimersByTime(700);
    }
    expect(shown.map((t) => t.text)).toEqual(["t2", "t3", "t4", "t5"]);
    // The dropped toast's timer does not take another one with it.
    vi.advanceTimersByTime(4000 - 5 * 700 + 700);
    expect(shown.map((t) => t.text)).toEqual(["t3", "t4", "t5"]);
  });

  test("an error toast stays 8 s, an information toast 4 s", () => {
    vi.useFakeTimers();
    let shown: KitToast[] = [];
    const list = createToastList((l) => (shown = l));
    list.show({ text: "err", kind: "error" });
    list.show({ text: "info", kind: "notice" });
    vi.advanceTimersByTime(3999);
    expect(shown.map((t) => t.text)).toEqual(["err", "info"]);
    vi.advanceTimersByTime(1);
    expect(shown.map((t) => t.text)).toEqual(["err"]);
    vi.advanceTimersByTime(3999);
    expect(shown.map((t) => t.text)).toEqual(["err"]);
    vi.advanceTimersByTime(1);
    expect(shown).toEqual([]);
  });
});
