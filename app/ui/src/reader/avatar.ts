// The sender avatar's colour, initials and photo address, and the memory of photos that failed.

export const AVATAR_COLOURS = [
  "#0f6cbd",
  "#8764b8",
  "#c239b3",
  "#e3008c",
  "#d13438",
  "#ca5010",
  "#986f0b",
  "#107c10",
  "#038387",
  "#005b70",
  "#4f6bed",
  "#5c2e91",
] as const;

/** The colour of an address: a 32-bit hash over its UTF-16 units. */
export function avatarColour(email: string): string {
  let h = 0;
  for (let i = 0; i < email.length; i++) h = (Math.imul(h, 31) + email.charCodeAt(i)) >>> 0;
  return AVATAR_COLOURS[h % AVATAR_COLOURS.length];
}

/** Up to two initials, in whole code points, upper-cased. */
export function avatarInitials(name: string | null | undefined, email: string): string {
  const text = ((name ?? "").trim() || email).trim();
  const parts = text.split(/[\s.@_-]+/).filter(Boolean);
  const first = (s: string, n: number) => Array.from(s).slice(0, n).join("");
  const out = parts.length >= 2 ? first(parts[0], 1) + first(parts[1], 1) : first(parts[0] ?? "", 2);
  return out.toUpperCase();
}

/** The address written as the photo path's last segment. */
export function encodePhotoAddress(email: string): string {
  const bytes = new TextEncoder().encode(email.trim().toLowerCase());
  let out = "";
  for (const b of bytes) {
    const c = String.fromCharCode(b);
    out += /[A-Za-z0-9.\-_+@]/.test(c) && b < 0x80 ? c : `%${b.toString(16).toUpperCase().padStart(2, "0")}`;
  }
  return out;
}

export function photoUrl(email: string, ua: string = typeof navigator === "undefined" ? "" : navigator.userAgent): string {
  const base = ua.includes("Windows") ? "http://morvane.localhost/" : "morvane://localhost/";
  return `${base}person/${encodePhotoAddress(email)}`;
}

export const PHOTO_RETRY_MS = 10 * 60 * 1000;
const photoFailures = new Map<string, number>();

/** True when the address's photo failed within the last ten minutes. */
export function photoFailedRecently(email: string, now: number = Date.now()): boolean {
  const key = email.trim().toLowerCase();
  const at = photoFailures.get(key);
  if (at === undefined) return false;
  if (now - at >= PHOTO_RETRY_MS) {
    photoFailures.delete(key);
    return false;
  }
  return true;
}

export function recordPhotoFailure(email: string, now: number = Date.now()): void {
  photoFailures.set(email.trim().toLowerCase(), now);
}

export function forgetPhotoFailures(): void {
  photoFailures.clear();
}
