// Mail addresses as the compose code and the other editors of the front-end handle them: the one
// e-mail syntax test, the display form, the parser of typed lists and de-duplication.
import type { Addr } from "../backend/types";

// No run holds white space or any of @ < > ( ) , ; : " [ ]; the domain may hold further dots.
const RUN = '[^\\s@<>(),;:"\\[\\]]+';
const EMAIL = new RegExp(`^${RUN}@${RUN}\\.${RUN}$`, "u");

export function isValidEmail(text: string): boolean {
  return EMAIL.test(text.trim());
}

const NEEDS_QUOTES = /[",;<>@()[\]:\\]/;

/** "Name <email>", the e-mail alone when the name adds nothing; special names quoted. */
export function formatAddress(addr: Addr): string {
  const name = addr.name;
  if (!name || name === addr.email) return addr.email;
  const shown = NEEDS_QUOTES.test(name) ? `"${name.replace(/["\\]/g, (c) => "\\" + c)}"` : name;
  return `${shown} <${addr.email}>`;
}

export function chipLabel(addr: Addr): string {
  return addr.name?.trim() || addr.email;
}

export function addrKey(addr: Addr | string): string {
  return (typeof addr === "string" ? addr : addr.email).trim().toLowerCase();
}

/** The list in order without empty, repeated or excluded e-mails (compared trimmed and lower-cased). */
export function dedupeAddrs(list: readonly Addr[], excluded: readonly (Addr | string)[] = []): Addr[] {
  const seen = new Set(excluded.map(addrKey));
  const out: Addr[] = [];
  for (const a of list) {
    const k = addrKey(a);
    if (!k || seen.has(k)) continue;
    seen.add(k);
    out.push(a);
  }
  return out;
}

// Display part, blanks, then a final bracket group with no brackets or white space inside.
const NAMED = /^(.*?)\s*<([^<>\s]+)>\s*$/su;

function parsePiece(piece: string): Addr | null {
  const m = NAMED.exec(piece);
  if (m) {
    let name = m[1].trim();
    if (name.length >= 2 && name.startsWith('"') && name.endsWith('"')) {
      name = name.slice(1, -1).replace(/\\(["\\])/g, "$1");
    }
    return isValidEmail(m[2]) ? { name: name || null, email: m[2] } : null;
  }
  const bare = piece.replace(/^mailto:/i, "");
  return isValidEmail(bare) ? { name: null, email: bare.trim() } : null;
}

// Pieces of a list: a ",", ";" or line feed ends one unless inside quotes or angle brackets.
function splitPieces(text: string): string[] {
  const pieces: string[] = [];
  let cur = "";
  let quoted = false;
  let angle = false;
  for (const ch of text) {
    if (ch === '"' && !angle) quoted = !quoted;
    else if (ch === "<" && !quoted) angle = true;
    else if (ch === ">" && !quoted) angle = false;
    else if ((ch === "," || ch === ";" || ch === "\n") && !quoted && !angle) {
      pieces.push(cur);
      cur = "";
      continue;
    }
    cur += ch;
  }
  pieces.push(cur);
  return pieces;
}

/** Whether typed text holds a separator that ends an address (not one inside a quoted name). */
export function endsAnAddress(text: string): boolean {
  return splitPieces(text).length > 1;
}

/** Splits typed or pasted text into addresses; the pieces that are none come back as `rest`. */
export function parseAddressList(text: string): { addrs: Addr[]; rest: string } {
  const pieces = splitPieces(text);
  const addrs: Addr[] = [];
  const rest: string[] = [];
  for (const raw of pieces) {
    const piece = raw.trim();
    if (!piece) continue;
    const a = parsePiece(piece);
    if (a) addrs.push(a);
    else rest.push(piece);
  }
  return { addrs, rest: rest.join(", ") };
}
