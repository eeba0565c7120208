// The calendars or address books of every account, with their colours and visibility.
import { useCallback, useEffect, useMemo, useState } from "react";
import type { Account, AccountSyncStatus, Folder } from "../../backend/types";
import { accountList, foldersList, syncStatus, toAppError } from "../api/pim";
import { itemKey } from "../tz";
import { PALETTE, paletteColour } from "./palette";
import { getPrefs, setPrefs, usePrefs, type PimPrefs } from "./prefs";

export type SourceKind = "calendar" | "contacts";

export interface Source {
  key: string;
  folder: Folder;
  account: Account;
  color: string;
  visible: boolean;
}

export interface AccountGroup {
  account: Account;
  status: AccountSyncStatus | null;
  loading: boolean;
  error: string | null;
  sources: Source[];
}

export interface LoadedAccount {
  account: Account;
  /** The account's folders; null while they load or when loading failed. */
  folders: Folder[] | null;
  error: string | null;
}

export function buildGroups(
  loaded: readonly LoadedAccount[],
  statuses: readonly AccountSyncStatus[],
  kind: SourceKind,
  prefs: Pick<PimPrefs, "hidden" | "colors">,
): AccountGroup[] {
  let turn = 0;
  const hidden = new Set(prefs.hidden);
  return loaded.map(({ account, folders, error }) => ({
    account,
    status: statuses.find((s) => s.account_id === account.id) ?? null,
    loading: folders === null && error === null,
    error,
    sources: (folders ?? [])
      .filter((f) => f.kind === kind)
      .map((folder) => {
        const key = itemKey(account.id, folder.id);
        const chosen = prefs.colors[key];
        const color = chosen !== undefined ? paletteColour(chosen).color : PALETTE[turn++ % PALETTE.length].color;
        return { key, folder, account, color, visible: !hidden.has(key) };
      }),
  }));
}

/** The visibility and colour operations over the current sources; each writes the preferences. */
export function sourceOps(sources: readonly Source[]) {
  const keys = sources.map((s) => s.key);
  return {
    toggle(key: string): void {
      const hidden = getPrefs().hidden;
      setPrefs({ hidden: hidden.includes(key) ? hidden.filter((k) => k !== key) : [...hidden, key] });
    },
    showAll(): void {
      setPrefs({ hidden: getPrefs().hidden.filter((k) => !keys.includes(k)) });
    },
    only(key: string): void {
      setPrefs({ hidden: keys.filter((k) => k !== key) });
    },
    setColor(key: string, colour: string): void {
      setPrefs({ colors: { ...getPrefs().colors, [key]: colour } });
    },
  };
}

export function defaultSource(sources: readonly Source[], preferred: string | null | undefined): Source | undefined {
  return (preferred ? sources.find((s) => s.key === preferred) : undefined) ?? sources.find((s) => s.visible) ?? sources[0];
}

/** Loads the accounts, their folders and the sync status; reports each step as it lands. */
export async function loadSources(
  onChange: (loaded: LoadedAccount[], statuses: AccountSyncStatus[], accountsLoaded: boolean) => void,
): Promise<void> {
  let accounts: Account[] = [];
  try {
    accounts = await accountList();
  } catch {
    accounts = [];
  }
  let loaded: LoadedAccount[] = accounts.map((account) => ({ account, folders: null, error: null }));
  let statuses: AccountSyncStatus[] = [];
  onChange(loaded, statuses, true);
  const replace = (id: number, entry: Partial<LoadedAccount>) => {
    loaded = loaded.map((l) => (l.account.id === id ? { ...l, ...entry } : l));
    onChange(loaded, statuses, true);
  };
  await Promise.all([
    ...accounts.map((a) =>
      foldersList(a.id).then(
        (folders) => replace(a.id, { folders }),
        (e) => replace(a.id, { error: toAppError(e).message }),
      ),
    ),
    syncStatus().then(
      (s) => {
        statuses = s.accounts;
        onChange(loaded, statuses, true);
      },
      () => undefined,
    ),
  ]);
}

/**
 * The sources of `kind`, loaded again whenever `accountsKey` changes (the window's account ids),
 * so that an account removed or added shows at once.
 */
export function useSources(kind: SourceKind, accountsKey = "") {
  const [prefs] = usePrefs();
  const [state, setState] = useState<{ loaded: LoadedAccount[]; statuses: AccountSyncStatus[]; accountsLoaded: boolean }>({
    loaded: [],
    statuses: [],
    accountsLoaded: false,
  });
  useEffect(() => {
    let live = true;
    setState({ loaded: [], statuses: [], accountsLoaded: false });
    void loadSources((loaded, statuses, accountsLoaded) => {
      if (live) setState({ loaded, statuses, accountsLoaded });
    });
    return () => {
      live = false;
    };
  }, [kind, accountsKey]);
  const groups = useMemo(() => buildGroups(state.loaded, state.statuses, kind, prefs), [state, kind, prefs]);
  const sources = useMemo(() => groups.flatMap((g) => g.sources), [groups]);
  const visible = useMemo(() => sources.filter((s) => s.visible), [sources]);
  const ops = useMemo(() => sourceOps(sources), [sources]);
  const byId = useCallback((key: string) => sources.find((s) => s.key === key), [sources]);
  return { groups, sources, visible, accountsLoaded: state.accountsLoaded, ...ops, byId };
}
