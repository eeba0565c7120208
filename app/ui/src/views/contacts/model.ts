// The contacts page's logic without React: the paged list, letters and jumps, the editor's form
// rules and the run that deletes a selection.
import type { Page } from "../../backend/types";
import { blankContact } from "../../pim/convert";
import type { PimAddress, PimContact, PimContactForm, PimPhone } from "../../pim/types";
import { formatCount } from "../../main/numbers";

export const PAGE_SIZE = 100;
export const MAX_PAGES = 30;
export const ROW_HEIGHT = 52;
export const OVERSCAN = 12;
export const LETTER_BAR_MIN = 30;
export const MAX_EMAILS = 3;
export const MAX_ADDRESSES = 3;

export const PHONE_KINDS = [
  ["other", "Other"],
  ["mobile", "Mobile"],
  ["work", "Work"],
  ["work2", "Work 2"],
  ["home", "Home"],
  ["home2", "Home 2"],
  ["work_fax", "Work fax"],
  ["home_fax", "Home fax"],
  ["car", "Car"],
  ["pager", "Pager"],
  ["assistant", "Assistant"],
  ["company", "Company"],
  ["radio", "Radio"],
] as const;
export const ADDRESS_KINDS = [
  ["work", "Work"],
  ["home", "Home"],
  ["other", "Other"],
] as const;

export const phoneLabel = (kind: string) => PHONE_KINDS.find(([k]) => k === kind)?.[1] ?? kind;
export const addressLabel = (kind: string) => {
  const label = ADDRESS_KINDS.find(([k]) => k === kind)?.[1] ?? kind;
  return `${label.charAt(0).toUpperCase()}${label.slice(1)} address`;
};

export const AVATAR_PALETTE = [
  "#0f6cbd",
  "#107c10",
  "#ca5010",
  "#8764b8",
  "#038387",
  "#c239b3",
  "#d13438",
  "#986f0b",
  "#4f6bed",
  "#00666d",
] as const;

// ---- letters -------------------------------------------------------------------------------

export const LETTERS = ["#", ..."ABCDEFGHIJKLMNOPQRSTUVWXYZ"] as const;
const FOLD: Record<string, string> = { Ø: "O", ø: "O", Ł: "L", ł: "L", Æ: "A", æ: "A", Œ: "O", œ: "O", Ð: "D", ð: "D", Þ: "T", þ: "T", ß: "S" };

type Named = Pick<PimContactForm, "file_as" | "display_name" | "emails">;

/** The letter a contact is listed under: "A" to "Z", else "#". */
export function contactLetter(c: Named): string {
  const text = (c.file_as.trim() || c.display_name.trim() || (c.emails[0] ?? "").trim()).trim();
  const first = Array.from(text)[0];
  if (!first) return "#";
  let ch = first.normalize("NFD").replace(/[\u0300-\u036f]/g, "");
  ch = FOLD[ch] ?? ch;
  ch = ch.toUpperCase();
  return /^[A-Z]$/.test(ch) ? ch : "#";
}

export const letterOrder = (letter: string) => LETTERS.indexOf(letter as (typeof LETTERS)[number]);

// ---- the paged list ------------------------------------------------------------------------

export type FetchPage = (offset: number, limit: number) => Promise<Page<PimContact>>;

/**
 * Pages of 100 contacts, the 30 used last kept. A new instance per identity (the visible address
 * books and the search text); `reload` empties it. Answers for an older generation are dropped.
 */
export class ContactPages {
  total: number | null = null;
  version = 0;
  private pages = new Map<number, { items: PimContact[]; used: number }>();
  private inFlight = new Set<number>();
  private generation = 0;
  private clock = 0;

  constructor(
    private readonly fetch: FetchPage,
    private readonly onChange: () => void = () => undefined,
  ) {}

  reload(): void {
    this.generation++;
    this.pages.clear();
    this.inFlight.clear();
    this.total = null;
    this.version++;
    this.onChange();
    void this.load(0);
  }

  get(row: number): PimContact | undefined {
    const page = this.pages.get(Math.floor(row / PAGE_SIZE));
    if (!page) return undefined;
    page.used = ++this.clock;
    return page.items[row % PAGE_SIZE];
  }

  /** Loads the pages that cover rows first to last. */
  ensure(first: number, last: number): void {
    if (this.total === 0) return;
    const lastRow = this.total === null ? last : Math.min(last, this.total - 1);
    for (let p = Math.floor(Math.max(0, first) / PAGE_SIZE); p <= Math.floor(lastRow / PAGE_SIZE); p++) void this.load(p);
  }

  cachedPages(): number[] {
    return [...this.pages.keys()].sort((a, b) => a - b);
  }

  async load(p: number): Promise<void> {
    if (this.pages.has(p) || this.inFlight.has(p)) return;
    const generation = this.generation;
    this.inFlight.add(p);
    let page: Page<PimContact>;
    try {
      page = await this.fetch(p * PAGE_SIZE, PAGE_SIZE);
    } catch {
      // The rows stay placeholders; the next change of the rendered rows asks again.
      if (generation === this.generation) this.inFlight.delete(p);
      return;
    }
    if (generation !== this.generation) return;
    this.inFlight.delete(p);
    this.pages.set(p, { items: page.items, used: ++this.clock });
    while (this.pages.size > MAX_PAGES) {
      let oldest = -1;
      let used = Infinity;
      for (const [k, v] of this.pages)
        if (v.used < used) {
          used = v.used;
          oldest = k;
        }
      this.pages.delete(oldest);
    }
    this.total = page.total;
    this.version++;
    this.onChange();
  }

  /** The first row listed at or after a letter (the last row when none is), fetching rows one by one. */
  async findLetter(letter: string): Promise<number> {
    if (this.total === null || this.total === 0) return 0;
    const want = letterOrder(letter);
    const generation = this.generation;
    const at = async (row: number): Promise<PimContact | undefined> => {
      const cached = this.get(row);
      if (cached) return cached;
      const one = await this.fetch(row, 1);
      return one.items[0];
    };
    let lo = 0;
    let hi = this.total;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      const c = await at(mid);
      if (generation !== this.generation) return 0;
      if (c && letterOrder(contactLetter(c)) >= want) hi = mid;
      else lo = mid + 1;
    }
    return Math.min(lo, this.total - 1);
  }
}

// ---- avatar --------------------------------------------------------------------------------

export function contactInitials(c: Pick<PimContactForm, "display_name" | "emails">): string {
  const text = (c.display_name || c.emails[0] || "?").replace(/[^\p{L}\p{N}\s]/gu, " ").trim();
  const words = text.split(/\s+/).filter(Boolean);
  if (!words.length) return "?";
  const first = (w: string) => Array.from(w)[0] ?? "";
  return (first(words[0]) + (words.length > 1 ? first(words[words.length - 1]) : "")).toUpperCase();
}

export function contactColour(c: Pick<PimContactForm, "display_name" | "emails">): string {
  const text = c.display_name || c.emails[0] || "";
  let h = 0;
  for (let i = 0; i < text.length; i++) h = (Math.imul(h, 31) + text.charCodeAt(i)) >>> 0;
  return AVATAR_PALETTE[h % AVATAR_PALETTE.length];
}

// ---- the form ------------------------------------------------------------------------------

export function formOf(c: PimContact): PimContactForm {
  const { id: _id, account_id: _a, folder_id: _f, folder_key: _k, contact_id: _c, rev: _r, ...form } = c;
  return form;
}

export const blankForm = (): PimContactForm => formOf(blankContact());

/** Prefix, first, middle, last name and suffix; else the company; else the first address. */
export function composedName(f: PimContactForm): string {
  const name = [f.prefix, f.first_name, f.middle_name, f.last_name, f.suffix]
    .map((s) => s.trim())
    .filter(Boolean)
    .join(" ");
  return name || f.company.trim() || (f.emails[0] ?? "").trim();
}

/** "Add phone": the first kind in the table not yet used, else another mobile. */
export function nextPhone(phones: readonly PimPhone[]): PimPhone {
  const used = new Set(phones.map((p) => p.kind));
  const kind = PHONE_KINDS.find(([k]) => !used.has(k))?.[0] ?? "mobile";
  return { kind, number: "" };
}

export function nextAddress(addresses: readonly PimAddress[]): PimAddress {
  const used = new Set(addresses.map((a) => a.kind));
  const kind = (["work", "home", "other"] as const).find((k) => !used.has(k)) ?? "other";
  return { kind, street: "", city: "", region: "", postal_code: "", country: "" };
}

/** What is saved: texts trimmed, empty entries dropped, the display name composed when blank. */
export function cleanForm(f: PimContactForm): PimContactForm {
  const emails = f.emails.map((e) => e.trim()).filter(Boolean);
  const phones = f.phones.map((p) => ({ ...p, number: p.number.trim() })).filter((p) => p.number);
  const addresses = f.addresses.filter((a) => [a.street, a.city, a.region, a.postal_code, a.country].some((t) => t.trim()));
  const next = { ...f, emails, phones, addresses };
  next.display_name = f.display_name.trim() || composedName(next);
  return next;
}

/** The reason a cleaned form cannot be saved, or null. */
export function formError(f: PimContactForm, folderKey: string | null): string | null {
  if (!f.display_name && !f.emails.length) return "Add a name or an email address.";
  for (const e of f.emails) {
    const at = e.lastIndexOf("@");
    const local = e.slice(0, at);
    const domain = e.slice(at + 1);
    if (at <= 0 || /\s|@/.test(local) || /\s|@/.test(domain) || !domain.includes(".")) {
      return `"${e}" doesn't look like an email address.`;
    }
  }
  if (!folderKey) return "Choose an address book.";
  return null;
}

/** A telephone link's target: digits and "+" only. */
export const telHref = (n: string) => `tel:${n.replace(/[^\d+]/g, "")}`;

export const websiteHref = (w: string) => (/^https?:/i.test(w) ? w : `https://${w}`);

/** "March 5" for a birthday of 1604 (no known year), else with the year. */
export function formatBirthday(iso: string, locale?: string): string {
  const [y, m, d] = iso.split("-").map(Number);
  const date = new Date(Date.UTC(y, m - 1, d));
  const opts: Intl.DateTimeFormatOptions = { month: "long", day: "numeric", timeZone: "UTC" };
  if (y !== 1604) opts.year = "numeric";
  return new Intl.DateTimeFormat(locale, opts).format(date);
}

export function formatLongDate(iso: string, locale?: string): string {
  const [y, m, d] = iso.split("-").map(Number);
  return new Intl.DateTimeFormat(locale, { dateStyle: "long", timeZone: "UTC" }).format(new Date(Date.UTC(y, m - 1, d)));
}

export const plural = (n: number, word: string, locale?: string) =>
  `${locale ? n.toLocaleString(locale) : formatCount(n)} ${word}${n === 1 ? "" : "s"}`;

export const fileNameOf = (c: Pick<PimContactForm, "display_name">) => `${c.display_name.trim() || "contact"}.vcf`;

/** Deletes one after the other; the first failure stops the run. */
export async function deleteInTurn(
  keys: readonly string[],
  remove: (key: string) => Promise<void>,
): Promise<{ deleted: number; error: unknown | null }> {
  let deleted = 0;
  for (const key of keys) {
    try {
      await remove(key);
    } catch (e) {
      return { deleted, error: e };
    }
    deleted++;
  }
  return { deleted, error: null };
}
