// The folder picker: the rule account's server folders, other accounts' folders and local folders.
import { useEffect, useMemo, useState } from "react";
import { Folder, Inbox, Laptop, Trash2 } from "lucide-react";
import type { RulesApi } from "./api";
import type { LocalFolderInfo, PickerAccount, RuleFolder } from "./types";

export interface PickerChoice {
  ref: RuleFolder;
  label: string;
}

interface Entry extends PickerChoice {
  key: string;
  depth: number;
  kind?: string;
  tag?: string;
  local?: boolean;
}

interface Group {
  key: string;
  title: string;
  entries: Entry[];
}

const sameFolder = (a: RuleFolder | null | undefined, b: RuleFolder) =>
  !!a && a.store === b.store && a.path === b.path && (a.account ?? null) === (b.account ?? null);

/** The picker's groups, in the order shown. */
export function pickerGroups(
  account: PickerAccount,
  accounts: readonly PickerAccount[],
  local: ReadonlyMap<number | null, LocalFolderInfo[]> | null,
  serverOnly: boolean,
): Group[] {
  const own = accounts.find((a) => a.account_id === account.account_id) ?? account;
  const ordered = serverOnly ? [own] : [own, ...accounts.filter((a) => a.account_id !== account.account_id)];
  const groups: Group[] = [];
  for (const a of ordered) {
    const mine = a.account_id === account.account_id;
    groups.push({
      key: `a${a.account_id}`,
      title: mine ? a.display_name : `${a.display_name} — another account`,
      entries: a.folders.map((f) =>
        mine
          ? { key: `s${f.loc.folder_id}`, ref: { store: "server", path: f.loc.path }, label: f.name, depth: f.depth, kind: f.kind }
          : {
              key: `a${a.account_id}-${f.loc.folder_id}`,
              ref: { store: "account", path: f.loc.path, account: a.email },
              label: `${a.email}: ${f.name}`,
              depth: f.depth,
              kind: f.kind,
              tag: "runs locally",
            },
      ),
    });
    if (!serverOnly && local) {
      groups.push({
        key: `l${a.account_id}`,
        title: "On this computer",
        entries: (local.get(a.account_id) ?? []).map((f) => ({
          key: `l${a.account_id}-${f.folder.folder_id}`,
          ref: { store: "local", path: f.folder.path, account: a.email },
          label: `${f.name} (on this computer)`,
          depth: 0,
          tag: "runs locally",
          local: true,
        })),
      });
    }
  }
  if (!serverOnly && local) {
    groups.push({
      key: "l-none",
      title: "Local Folders",
      entries: (local.get(null) ?? []).map((f) => ({
        key: `l-${f.folder.folder_id}`,
        ref: { store: "local", path: f.folder.path },
        label: `${f.name} (Local Folders)`,
        depth: 0,
        tag: "runs locally",
        local: true,
      })),
    });
  }
  return groups;
}

function KindIcon({ kind, local }: { kind?: string; local?: boolean }) {
  if (local) return <Laptop size={14} aria-hidden />;
  if (kind === "inbox") return <Inbox size={14} aria-hidden />;
  if (kind === "trash") return <Trash2 size={14} aria-hidden />;
  return <Folder size={14} aria-hidden />;
}

export function FolderPicker(props: {
  api: RulesApi;
  account: PickerAccount;
  value: RuleFolder | null;
  onPick: (choice: PickerChoice) => void;
  serverOnly?: boolean;
}) {
  const { api, serverOnly = false } = props;
  const [accounts, setAccounts] = useState<PickerAccount[] | null>(null);
  const [local, setLocal] = useState<Map<number | null, LocalFolderInfo[]> | null>(null);
  useEffect(() => {
    let live = true;
    void (async () => {
      let list: PickerAccount[];
      try {
        list = await api.pickerAccounts();
      } catch {
        return;
      }
      if (!live) return;
      setAccounts(list);
      if (serverOnly) return;
      // One after another, then all at once: a half-loaded list would move under the pointer.
      const found = new Map<number | null, LocalFolderInfo[]>();
      try {
        for (const a of list) found.set(a.account_id, await api.localFolders(a.account_id));
        found.set(null, await api.localFolders(null));
      } catch {
        return;
      }
      if (live) setLocal(found);
    })();
    return () => {
      live = false;
    };
  }, [api, serverOnly]);
  const groups = useMemo(
    () => (accounts ? pickerGroups(props.account, accounts, local, serverOnly) : []),
    [accounts, local, props.account, serverOnly],
  );
  return (
    <div className="rl-picker" role="listbox" aria-label="Folders">
      {groups.map((g) => (
        <div key={g.key} role="group" aria-label={g.title}>
          <div className="rl-picker-group" aria-hidden>
            {g.title}
          </div>
          {g.entries.map((e) => {
            const selected = sameFolder(props.value, e.ref);
            return (
              <button
                key={e.key}
                type="button"
                role="option"
                aria-selected={selected}
                style={{ paddingLeft: 14 + 16 * e.depth }}
                onClick={() => props.onPick({ ref: e.ref, label: e.label })}
              >
                <KindIcon kind={e.kind} local={e.local} />
                <span>{e.label}</span>
                {e.tag ? <span className="rl-tag">{e.tag}</span> : null}
              </button>
            );
          })}
        </div>
      ))}
    </div>
  );
}
