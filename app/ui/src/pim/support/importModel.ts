// What the import dialog shows over its previews: the counts, the noun and the button.
import type { DuplicatePolicy, ImportSummary } from "../types";

export function importCounts(previews: readonly ImportSummary[]) {
  const sum = (f: (s: ImportSummary) => number) => previews.reduce((n, s) => n + f(s), 0);
  const listed = sum((s) => s.items.length);
  return {
    fresh: sum((s) => s.new_count),
    duplicates: sum((s) => s.duplicate_count),
    unreadable: sum((s) => s.invalid_count),
    /** More items in the files than the dialog lists. */
    truncated: sum((s) => s.total) > listed,
  };
}

export function importNoun(previews: readonly ImportSummary[]): "contact" | "event" {
  return previews[0]?.kind === "vcf" ? "contact" : "event";
}

export function importTitle(paths: readonly string[], previews: readonly ImportSummary[] | null): string {
  if (!previews) return "Import";
  if (paths.length === 1) return `Import ${previews[0]?.file_name ?? ""}`;
  return `Import ${paths.length} files`;
}

/** The items the import writes: the new ones, and the duplicates unless they are skipped. */
export function importTotal(previews: readonly ImportSummary[], policy: DuplicatePolicy): number {
  const c = importCounts(previews);
  return c.fresh + (policy === "skip" ? 0 : c.duplicates);
}

export function importButtonLabel(previews: readonly ImportSummary[], policy: DuplicatePolicy, busy: boolean): string {
  if (busy) return "Importing…";
  const k = importTotal(previews, policy);
  if (k === 0) return "Nothing to import";
  return `Import ${k} ${importNoun(previews)}${k === 1 ? "" : "s"}`;
}
