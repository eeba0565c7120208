// Counts written with the user's digit grouping.
//
// A web view started under the POSIX locale (LANG=C) makes its default number format the
// "en-US-u-va-posix" one, which has no grouping: counts then read "20000". The page's own
// languages are used instead, without that variant.

function withoutPosix(tag: string): string {
  return tag.replace(/_/g, "-").replace(/-u-va-posix$/i, "").replace(/-posix$/i, "");
}

/** The locales to format numbers for: the page's languages, the POSIX variant left out. */
export function numberLocales(languages: readonly string[] = pageLanguages()): string[] {
  const out: string[] = [];
  for (const l of languages) {
    if (!l) continue;
    const tag = withoutPosix(l);
    if (/^(c|posix)$/i.test(tag)) continue;
    try {
      if (Intl.NumberFormat.supportedLocalesOf(tag).length && !out.includes(tag)) out.push(tag);
    } catch {
      // not a language tag
    }
  }
  return out.length ? out : ["en-US"];
}

function pageLanguages(): readonly string[] {
  const nav = typeof navigator === "undefined" ? undefined : navigator;
  const own = nav?.languages?.length ? nav.languages : nav?.language ? [nav.language] : [];
  return [...own, new Intl.NumberFormat().resolvedOptions().locale];
}

let shared: Intl.NumberFormat | null = null;

/** A number format with the locale's grouping (20,000 in English). */
export function countFormat(): Intl.NumberFormat {
  if (!shared) {
    shared = new Intl.NumberFormat(numberLocales());
    // A locale whose resolved format still has no grouping falls back to English.
    if (!/\D/.test(shared.format(10000))) shared = new Intl.NumberFormat("en-US");
  }
  return shared;
}

export function formatCount(n: number): string {
  return countFormat().format(n);
}
