// mailto: links (RFC 6068) and the address texts a compose request may carry.
import type { Addr } from "../backend/types";

export interface MailtoRequest {
  mode: "new";
  to: string[];
  cc?: string[];
  bcc?: string[];
  subject?: string;
  body?: string;
}

/** Percent-decodes a piece; one that does not decode stays as it is. */
function decode(piece: string): string {
  try {
    return decodeURIComponent(piece);
  } catch {
    return piece;
  }
}

// A header value ends at the first line break, so that a link cannot add header lines.
function oneLine(s: string): string {
  const m = /[\r\n]/.exec(s);
  return m ? s.slice(0, m.index) : s;
}

/** The text of a subject or body: "+" stands for a blank there, as form encoding writes it. */
function decodeText(piece: string): string {
  return decode(piece.replace(/\+/g, "%20"));
}

/** An address list: "+" is part of an address ("bill+ietf@example.org"), so it stays. */
function addressList(piece: string): string[] {
  return decode(piece)
    .split(",")
    .map((s) => oneLine(s).trim())
    .filter((s) => s.length > 0);
}

/** The compose request of a mailto: link; unknown parameters (among them attach=) are ignored. */
export function parseMailto(link: string): MailtoRequest {
  const text = link.replace(/^mailto:/i, "");
  const q = text.indexOf("?");
  const address = q < 0 ? text : text.slice(0, q);
  let query = "";
  if (q >= 0) {
    const rest = text.slice(q + 1);
    const second = rest.indexOf("?");
    query = second < 0 ? rest : rest.slice(0, second);
  }
  const out: MailtoRequest = { mode: "new", to: addressList(address) };
  for (const param of query ? query.split("&") : []) {
    const eq = param.indexOf("=");
    if (eq < 0) continue;
    const name = decode(param.slice(0, eq)).toLowerCase();
    let value = param.slice(eq + 1);
    const eq2 = value.indexOf("=");
    if (eq2 >= 0) value = value.slice(0, eq2);
    switch (name) {
      case "to":
        out.to.push(...addressList(value));
        break;
      case "cc":
        out.cc = addressList(value);
        break;
      case "bcc":
        out.bcc = addressList(value);
        break;
      case "subject":
        out.subject = oneLine(decodeText(value));
        break;
      case "body":
        out.body = decodeText(value);
        break;
    }
  }
  return out;
}

/**
 * A typed address: "Name <a@b>" gives the name and the address in the brackets, anything else
 * is an address alone. Empty texts give null.
 */
export function parseAddressText(text: string): Addr | null {
  const m = /^(.*)<([^<>]*)>\s*$/s.exec(text);
  if (m) {
    const email = m[2].trim();
    if (!email) return null;
    const name = m[1].trim();
    return { name: name || null, email };
  }
  const email = text.trim();
  return email ? { name: null, email } : null;
}

/** A list of typed addresses or address records; empty entries are left out. */
export function addressesOf(list: readonly (string | Addr)[] | undefined): Addr[] | undefined {
  if (!list) return undefined;
  const out: Addr[] = [];
  for (const x of list) {
    const a = typeof x === "string" ? parseAddressText(x) : x;
    if (a && a.email) out.push(a);
  }
  return out.length ? out : undefined;
}
