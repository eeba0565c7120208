// Attachment sizes: the estimate of what they weigh once encoded in the sent message, against
// a message size limit where a server told one.
export { errorText } from "../platform";

// Past this a message is large for many servers; no server's own limit.
export const MESSAGE_LIMIT = 15 * 1024 * 1024;
const LARGE_FILE = 10 * 1024 * 1024;

export type SizeLevel = "ok" | "warn" | "over";

export interface SizeCheck {
  level: SizeLevel;
  /** Estimated bytes of the attachments in the sent message (base64 with line breaks). */
  encoded: number;
  message: string | null;
}

/** "{n} B", then KB (one decimal below 10 KB), MB with one decimal, GB with two. */
export function formatSize(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) {
    const kb = n / 1024;
    return `${n < 10 * 1024 ? kb.toFixed(1) : Math.round(kb)} KB`;
  }
  if (n < 1024 * 1024 * 1024) return `${(n / 1048576).toFixed(1)} MB`;
  return `${(n / 1073741824).toFixed(2)} GB`;
}

/** A message size limit a server told, and where it said so ("the server announced"). */
export interface ServerLimit {
  bytes: number;
  source: string;
}

/**
 * Against a limit only when a server told one; without one, a message past the size many
 * servers take is flagged without claiming a limit of this server's.
 */
export function checkAttachmentSizes(sizes: readonly number[], extra = 0, limit: ServerLimit | null = null): SizeCheck {
  const total = sizes.reduce((a, b) => a + b, 0);
  const encoded = Math.ceil(((total * 4) / 3) * (78 / 76)) + extra;
  if (limit && encoded > limit.bytes) {
    return {
      level: "over",
      encoded,
      message:
        `Attachments total ${formatSize(total)} (about ${formatSize(encoded)} when sent), over the ` +
        `${formatSize(limit.bytes)} limit ${limit.source}. The server will probably reject it; consider sharing a link instead.`,
    };
  }
  if (limit && encoded > 0.8 * limit.bytes) {
    return {
      level: "warn",
      encoded,
      message: `Close to the ${formatSize(limit.bytes)} message size limit ${limit.source} (about ${formatSize(encoded)} when sent).`,
    };
  }
  if (!limit && encoded > MESSAGE_LIMIT) {
    return {
      level: "warn",
      encoded,
      message: `Attachments total ${formatSize(total)} (about ${formatSize(encoded)} when sent); servers on the way may refuse a message this large.`,
    };
  }
  const large = sizes.find((s) => s > LARGE_FILE);
  if (large !== undefined) {
    return { level: "warn", encoded, message: `A ${formatSize(large)} file is large for email; recipients' servers may refuse it.` };
  }
  return { level: "ok", encoded, message: null };
}

const IMAGE_TYPES = new Set(["png", "jpeg", "jpg", "gif", "webp", "bmp", "svg+xml"]);

export function isImageMime(mime: string): boolean {
  const m = /^image\/([a-z0-9.+-]+)$/.exec(mime.trim().toLowerCase());
  return !!m && IMAGE_TYPES.has(m[1]);
}
