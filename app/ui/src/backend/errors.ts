import type { AppError, ErrorKind } from "./types";

const KINDS: ReadonlySet<string> = new Set<ErrorKind>([
  "auth",
  "network",
  "server",
  "policy",
  "notfound",
  "invalid",
  "io",
  "cancelled",
  "conflict",
]);

/**
 * Every backend method rejects with an AppError: an object with `kind` and `message` passes
 * unchanged, anything else (the plain text of an argument error, a thrown Error, undefined)
 * becomes kind "io" with its text.
 */
export function toAppError(e: unknown): AppError {
  if (e !== null && typeof e === "object" && "kind" in e && "message" in e) return e as AppError;
  let message: string;
  if (typeof e === "string") message = e;
  else if (e instanceof Error) message = e.message;
  else message = String(e);
  return { kind: "io", message };
}

export function isAppError(e: unknown): e is AppError {
  return (
    e !== null &&
    typeof e === "object" &&
    typeof (e as AppError).kind === "string" &&
    KINDS.has((e as AppError).kind) &&
    typeof (e as AppError).message === "string"
  );
}

export function appError(kind: ErrorKind, message: string): AppError {
  return { kind, message };
}

const ORPHANS_PREFIX = "occurrences off the new schedule: ";

/** The original starts a refused series edit names as off its new schedule, else null. */
export function orphanedOccurrences(err: AppError): number[] | null {
  if (err.kind !== "invalid" || !err.message.startsWith(ORPHANS_PREFIX)) return null;
  const at = err.message.slice(ORPHANS_PREFIX.length).split(",").map(Number);
  return at.length && at.every(Number.isFinite) ? at : null;
}

/** The refusal a series edit gets for the original starts it leaves off its new schedule. */
export function orphansError(at: number[]): AppError {
  return appError("invalid", ORPHANS_PREFIX + at.join(","));
}
