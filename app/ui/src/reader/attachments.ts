// What the attachment strip needs without the view: which attachments it shows, their type
// icons, and the file names that "Save all" hands to the core.
import type { MessageAttachment } from "../backend/types";

export type AttachmentKind = "image" | "video" | "spreadsheet" | "archive" | "document" | "file";

/** Inline parts with a content id belong to the body, not to the strip. */
export function stripAttachments(list: readonly MessageAttachment[]): MessageAttachment[] {
  return list.filter((a) => !(a.inline && a.content_id));
}

export function attachmentKind(mime: string, name: string): AttachmentKind {
  const t = (mime ?? "").toLowerCase();
  const n = (name ?? "").toLowerCase();
  if (t.startsWith("image/")) return "image";
  if (t.startsWith("video/")) return "video";
  if (t.includes("spreadsheet") || t.includes("excel") || /\.(xlsx|xls|csv|ods)$/.test(n)) return "spreadsheet";
  if (t.includes("zip") || t.includes("compressed") || /\.(zip|7z|gz|tgz|rar)$/.test(n)) return "archive";
  if (t.startsWith("text/") || t.includes("pdf") || t.includes("word") || t.includes("document")) return "document";
  return "file";
}

export function attachmentKey(accountId: number, messageId: number, attachmentId: number): string {
  return `${accountId}:${messageId}:${attachmentId}`;
}

/**
 * A name from mail reduced to one safe path component: no separators, no control characters,
 * no dot-dot; an empty result becomes "attachment".
 */
export function safeFileName(name: string): string {
  let s = (name ?? "")
    // eslint-disable-next-line no-control-regex
    .replace(/[\u0000-\u001f\u007f-\u009f]/g, "")
    .replace(/[/\\]/g, "_")
    .replace(/\.{2,}/g, ".")
    .trim();
  if (s === "." || s === "") s = "attachment";
  return s;
}

/** Safe names for a set of attachments, later duplicates made unique as "name (2).ext". */
export function uniqueFileNames(names: readonly string[]): string[] {
  const taken = new Set<string>();
  return names.map((raw) => {
    const name = safeFileName(raw);
    const dot = name.lastIndexOf(".");
    const stem = dot > 0 ? name.slice(0, dot) : name;
    const ext = dot > 0 ? name.slice(dot) : "";
    let candidate = name;
    for (let n = 2; taken.has(candidate.toLowerCase()); n++) candidate = `${stem} (${n})${ext}`;
    taken.add(candidate.toLowerCase());
    return candidate;
  });
}

/**
 * Whether a path that the core gave for a drag lies in one of the program's own temporary
 * folders ("morvane…" directly under /tmp, /var/tmp or the user's runtime folder), without dot
 * segments or control characters. Anything else (the cache itself, a user file) is not dragged.
 */
export function isProgramTempPath(path: string): boolean {
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f]/.test(path)) return false;
  const m = /^\/(?:tmp|var\/tmp|run\/user\/\d+)\/morvane[^/]*\/(.+)$/.exec(path);
  if (!m) return false;
  return m[1].split("/").every((s) => s !== "" && s !== "." && s !== "..");
}
