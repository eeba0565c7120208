// The sort orders of the browser demo's message lists: each list's permutation per sort field,
// built once and kept on the list, and the pages cut from it.
import type { MessageSummary, Page, Sort, SortField } from "../backend/types";
import { RUNTIME_SEED } from "./data";
import {
  compareText,
  generatedImportance,
  generatedSenderRank,
  generatedSize,
  generatedSubjectRank,
  indexOf,
  seedOf,
  senderRankTable,
  subjectRankTable,
} from "./gen";
import type { FolderState, MessageList } from "./lists";

/** What the orders read of the messages: those made at run time, and the current states. */
export interface MessageFacts {
  runtime: readonly MessageSummary[];
  dateOf(code: number): number;
  flaggedOf(code: number): boolean;
  summaryOf(code: number, f: FolderState): MessageSummary;
}

export interface SortOrders {
  permutation(list: MessageList, field: SortField): Uint32Array;
  pageOf(list: MessageList, sort: Sort, offset: number, limit: number): Page<MessageSummary>;
}

export function sortOrders({ runtime, dateOf, flaggedOf, summaryOf }: MessageFacts): SortOrders {
  function datesOf(list: MessageList): Float64Array {
    if (!list.dates) {
      const d = new Float64Array(list.codes.length);
      for (let p = 0; p < d.length; p++) d[p] = dateOf(list.codes[p]);
      list.dates = d;
    }
    return list.dates;
  }

  /** Positions ordered by date, then position. */
  function dateOrder(list: MessageList): Uint32Array {
    const dates = datesOf(list);
    const n = dates.length;
    const perm = new Uint32Array(n);
    let descending = true;
    for (let p = 1; p < n && descending; p++) if (dates[p] >= dates[p - 1]) descending = false;
    if (descending) {
      for (let p = 0; p < n; p++) perm[p] = n - 1 - p;
    } else {
      for (let p = 0; p < n; p++) perm[p] = p;
      perm.sort((x, y) => dates[x] - dates[y] || x - y);
    }
    return perm;
  }

  /**
   * Sort keys of a text field: the rank of each message's lower-case text. Generated texts take
   * their rank from the generator's table; texts of messages made at run time are merged in.
   */
  function textKeys(list: MessageList, field: "from" | "subject"): Float64Array {
    const n = list.codes.length;
    const keys = new Float64Array(n);
    const table = field === "from" ? senderRankTable() : subjectRankTable();
    const runtimeText = (code: number) => {
      const m = runtime[indexOf(code)];
      return (field === "from" ? (m.from.name ?? m.from.email) : m.subject).toLowerCase();
    };
    const extra = new Set<string>();
    for (let p = 0; p < n; p++) if (seedOf(list.codes[p]) === RUNTIME_SEED) extra.add(runtimeText(list.codes[p]));
    let tableKey: ArrayLike<number> = Uint32Array.from(table.texts, (_t, r) => r);
    const extraKey = new Map<string, number>();
    if (extra.size) {
      const sorted = [...extra].sort(compareText);
      const merged = new Uint32Array(table.texts.length);
      let i = 0;
      let j = 0;
      let m = 0;
      while (i < table.texts.length || j < sorted.length) {
        if (j >= sorted.length || (i < table.texts.length && compareText(table.texts[i], sorted[j]) <= 0)) {
          if (j < sorted.length && table.texts[i] === sorted[j]) extraKey.set(sorted[j++], m);
          merged[i++] = m++;
        } else {
          extraKey.set(sorted[j++], m++);
        }
      }
      tableKey = merged;
    }
    for (let p = 0; p < n; p++) {
      const code = list.codes[p];
      const s = seedOf(code);
      keys[p] =
        s === RUNTIME_SEED
          ? extraKey.get(runtimeText(code))!
          : tableKey[field === "from" ? generatedSenderRank(s, indexOf(code)) : generatedSubjectRank(s, indexOf(code))];
    }
    return keys;
  }

  function fieldKeys(list: MessageList, field: Exclude<SortField, "date">): Float64Array {
    if (field === "from" || field === "subject") return textKeys(list, field);
    const n = list.codes.length;
    const keys = new Float64Array(n);
    const rank = { high: 2, normal: 1, low: 0 } as const;
    for (let p = 0; p < n; p++) {
      const code = list.codes[p];
      const s = seedOf(code);
      const i = indexOf(code);
      const made = s === RUNTIME_SEED ? runtime[i] : null;
      if (field === "flag") keys[p] = flaggedOf(code) ? 1 : 0;
      else if (field === "size") keys[p] = made ? made.size : generatedSize(s, i);
      else keys[p] = rank[made ? made.importance : generatedImportance(s, i)];
    }
    return keys;
  }

  /**
   * Positions ordered by the field, then date, then position: each position's key and its rank
   * in date order form one exact integer below 2^53, sorted natively.
   */
  function permutation(list: MessageList, field: SortField): Uint32Array {
    const cached = list.perms.get(field);
    if (cached) return cached;
    let byDate = list.perms.get("date");
    if (!byDate) {
      byDate = dateOrder(list);
      list.perms.set("date", byDate);
    }
    if (field === "date") return byDate;
    const keys = fieldKeys(list, field);
    const n = keys.length;
    const composite = new Float64Array(n);
    for (let k = 0; k < n; k++) {
      const p = byDate[k];
      composite[k] = keys[p] * n + k;
    }
    composite.sort();
    const perm = new Uint32Array(n);
    for (let k = 0; k < n; k++) perm[k] = byDate[composite[k] % n];
    list.perms.set(field, perm);
    return perm;
  }

  function pageOf(list: MessageList, sort: Sort, offset: number, limit: number): Page<MessageSummary> {
    const n = list.codes.length;
    const perm = permutation(list, sort.field);
    const items: MessageSummary[] = [];
    const start = Math.max(0, offset);
    const end = Math.min(n, start + Math.max(0, limit));
    for (let k = start; k < end; k++) {
      const p = sort.dir === "desc" ? perm[n - 1 - k] : perm[k];
      items.push(summaryOf(list.codes[p], list.folderOf(p)));
    }
    return { total: n, items };
  }

  return { permutation, pageOf };
}
