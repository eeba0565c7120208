import { describe, expect, test } from "vitest";
import { toAppError } from "../../src/backend/errors";

describe("error normalisation", () => {
  const cases: [string, unknown, unknown][] = [
    ["an AppError passes unchanged", { kind: "notfound", message: "no folder 1:99" }, { kind: "notfound", message: "no folder 1:99" }],
    [
      "an argument error's plain text becomes io",
      "invalid args `req` for command `messages_page`: missing field `sort`",
      { kind: "io", message: "invalid args `req` for command `messages_page`: missing field `sort`" },
    ],
    ["a thrown Error becomes io with its message", new Error("socket closed"), { kind: "io", message: "socket closed" }],
    ["undefined becomes io", undefined, { kind: "io", message: "undefined" }],
    ["a framework refusal becomes io", "Command local_folders not found", { kind: "io", message: "Command local_folders not found" }],
  ];
  test.each(cases)("%s", (_name, input, expected) => {
    expect(toAppError(input)).toEqual(expected);
  });

  test("the same AppError object is passed on", () => {
    const e = { kind: "cancelled", message: "cancelled" };
    expect(toAppError(e)).toBe(e);
  });
});
