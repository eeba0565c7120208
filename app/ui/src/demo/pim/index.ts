// The demo backend's calendar, contact, import, export and PIM-draft operations, answered by
// the demo store, which is generated on the first of them.
import type { Account } from "../../backend/types";
import { createPimStore, type PimStore } from "./store";

export type PimOperations = PimStore["ops"];

export function pimOperations(accounts: readonly Account[], changed: (accountId: number, folderId: number) => void): PimOperations {
  let store: PimStore | null = null;
  const get = () => (store ??= createPimStore({ accounts, changed }));
  const names = Object.keys(createPimStore({ accounts, changed, empty: true }).ops) as (keyof PimOperations)[];
  const out = {} as Record<string, (...args: unknown[]) => Promise<unknown>>;
  for (const name of names) {
    out[name] = (...args: unknown[]) => (get().ops[name] as (...a: unknown[]) => Promise<unknown>)(...args);
  }
  return out as unknown as PimOperations;
}
