// The browser demo's folders and message lists: a folder holds 32-bit message codes, made from
// its seed on first use; a list (a folder, or a unified view) carries its cached sort orders.
import type { SortField } from "../backend/types";
import type { FolderDef } from "./data";
import { makeCode } from "./gen";

export interface FolderState {
  def: FolderDef;
  /** The folder's message codes, generated on first use. */
  codes: Uint32Array;
  /** The number of messages, without generating the codes. */
  readonly size: number;
  /** Whether the codes have been made. */
  readonly generated: boolean;
}

export function folderState(def: FolderDef): FolderState {
  let codes: Uint32Array | null = null;
  return {
    def,
    get codes() {
      if (!codes) {
        codes = new Uint32Array(def.count);
        for (let i = 0; i < def.count; i++) codes[i] = makeCode(def.seed, i);
      }
      return codes;
    },
    set codes(next: Uint32Array) {
      codes = next;
    },
    get size() {
      return codes ? codes.length : def.count;
    },
    get generated() {
      return codes !== null;
    },
  };
}

/** A list of messages that pages are cut from: a folder, or a unified view. */
export interface MessageList {
  codes: Uint32Array;
  /** The folder each entry came from (unified views), else the list's own folder. */
  folderOf: (pos: number) => FolderState;
  perms: Map<SortField, Uint32Array>;
  dates?: Float64Array;
}

/** A folder's cached list after positions were removed: removal keeps every order's relative ranks. */
export function shrunk(old: MessageList, f: FolderState, moved: Int32Array): MessageList {
  const n = f.codes.length;
  const list: MessageList = { codes: f.codes, folderOf: () => f, perms: new Map() };
  if (old.dates) {
    const d = new Float64Array(n);
    for (let p = 0; p < moved.length; p++) if (moved[p] >= 0) d[moved[p]] = old.dates[p];
    list.dates = d;
  }
  for (const [field, perm] of old.perms) {
    const next = new Uint32Array(n);
    let j = 0;
    for (let k = 0; k < perm.length; k++) {
      const q = moved[perm[k]];
      if (q >= 0) next[j++] = q;
    }
    list.perms.set(field, next);
  }
  return list;
}
