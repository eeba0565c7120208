// A fake backend for the message list and search tests: folders of generated rows, a log of
// the calls and events the test emits.
import { setBackend } from "../../src/backend/holder";
import type { Backend } from "../../src/backend/backend";
import type { MessageSummary, MessagesPageReq, Sort } from "../../src/backend/types";

export function summary(id: number, extra: Partial<MessageSummary> = {}): MessageSummary {
  return {
    id,
    account_id: 1,
    folder_id: 1,
    from: { name: `Sender ${id}`, email: `s${id}@example.org` },
    to_preview: "Me",
    subject: `Subject ${id}`,
    preview: "",
    date: 1_790_000_000_000 - id * 60_000,
    read: id % 3 !== 0,
    flagged: id % 5 === 0,
    has_attachments: false,
    importance: "normal",
    size: 1000 + id,
    conversation_id: null,
    last_verb: null,
    keywords: [],
    key: `1:${id}`,
    ...extra,
  };
}

/** Row `offset` of a folder in a sort: ids 1…total less the removed ones, reversed for "desc". */
function rowsOf(total: number, removed: readonly number[], sort: Sort, offset: number, limit: number, folderId: number): MessageSummary[] {
  const out: MessageSummary[] = [];
  const asc = [...removed].sort((a, b) => a - b);
  const desc = asc.slice().reverse();
  for (let k = offset; k < Math.min(total - removed.length, offset + limit); k++) {
    let id = sort.dir === "asc" ? k + 1 : total - k;
    if (sort.dir === "asc") for (const r of asc) id += r <= id ? 1 : 0;
    else for (const r of desc) id -= r >= id ? 1 : 0;
    out.push(summary(id, { folder_id: folderId }));
  }
  return out;
}

/** `pageCap`: the most rows one page answer holds, as the core caps its pages. */
export function installFakeMail(sizes: Record<number, number> = { 1: 50_000 }, { pageCap = Infinity } = {}) {
  const calls: { name: string; args: unknown[] }[] = [];
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const totals = { ...sizes };
  const removed: Record<number, number[]> = {};
  let hold = false;
  const held: (() => void)[] = [];
  const impl: Record<string, (...a: never[]) => unknown> = {
    messages_page: (req: MessagesPageReq) => ({
      total: (totals[req.folder_id] ?? 0) - (removed[req.folder_id]?.length ?? 0),
      items: rowsOf(totals[req.folder_id] ?? 0, removed[req.folder_id] ?? [], req.sort, req.offset, Math.min(req.limit, pageCap), req.folder_id),
    }),
    unified_page: () => ({ total: 0, items: [] }),
    message_get: () => new Promise(() => undefined),
    request_cancel: () => true,
    search: (q: { request_id: number }) => q.request_id,
  };
  const backend = new Proxy(
    {},
    {
      get(_t, prop: string) {
        if (prop === "kind") return "test";
        if (prop === "then") return undefined;
        if (prop === "listen")
          return (event: string, cb: (p: unknown) => void) => {
            let set = listeners.get(event);
            if (!set) listeners.set(event, (set = new Set()));
            set.add(cb);
            return () => set.delete(cb);
          };
        return (...args: unknown[]) => {
          calls.push({ name: prop, args });
          const f = impl[prop];
          if (!f) return Promise.reject({ kind: "invalid", message: `no ${prop}` });
          return new Promise((resolve, reject) => {
            const run = () => {
              try {
                Promise.resolve((f as (...a: unknown[]) => unknown)(...args)).then(resolve, reject);
              } catch (e) {
                reject(e);
              }
            };
            if (hold && prop === "messages_page") held.push(run);
            else run();
          });
        };
      },
    },
  ) as Backend;
  // Events reach the views at once (no frame batching in these tests).
  setBackend(backend, { setTimer: (cb) => (cb(), 0), clearTimer: () => undefined });
  return {
    calls,
    totals,
    impl,
    pages: () => calls.filter((c) => c.name === "messages_page").map((c) => c.args[0] as MessagesPageReq),
    emit(event: string, payload: unknown) {
      for (const cb of [...(listeners.get(event) ?? [])]) cb(payload);
    },
    /** Takes rows out of a folder by id, as a delete or a move does. */
    remove(folderId: number, ids: readonly number[]) {
      (removed[folderId] ??= []).push(...ids);
    },
    /** Holds page answers until release(). */
    hold() {
      hold = true;
    },
    release() {
      hold = false;
      for (const r of held.splice(0)) r();
    },
  };
}

/** Lets answered promises and their follow-ups run. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await new Promise<void>((r) => setTimeout(r, 0));
}
