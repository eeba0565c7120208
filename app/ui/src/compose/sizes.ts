// Attachment sizes: the estimate of what they weigh once encoded in the sent message, against
// the server's message size limit.
export { errorText } from "../platform";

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

export function checkAttachmentSizes(sizes: readonly number[], extra = 0, limit = MESSAGE_LIMIT): SizeCheck {
  const total = sizes.reduce((a, b) => a + b, 0);
  const encoded = Math.ceil(((total * 4) / 3) * (78 / 76)) + extra;
  if (encoded > limit) {
    return {
      level: "over",
      encoded,
      message:
        `Attachments total ${formatSize(total)} (about ${formatSize(encoded)} when sent), over this server's ` +
        `${formatSize(limit)} limit. The server will probably reject it; consider sharing a link instead.`,
    };
  }
  if (encoded > 0.8 * limit) {
    return {
      level: "warn",
      encoded,
      message: `Close to this server's ${formatSize(limit)} message size limit (about ${formatSize(encoded)} when sent).`,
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
