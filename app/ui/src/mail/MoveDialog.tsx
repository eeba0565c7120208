// The move dialog: every folder that can hold mail, grouped by account, with a filter; the
// selection is moved or copied to the chosen one.
import { useMemo, useRef, useState, type KeyboardEvent } from "react";
import type { Account, Folder } from "../backend/types";
import { Button, DialogFrame } from "../main/components";
import type { DialogProps } from "../main/dialogs";
import { shallow, useStore } from "../main/store";
import { accountsState, orderedAccounts } from "../main/stores";
import { HIDDEN_KINDS } from "../main/tree";
import { messageListElement, moveSelection, type MoveMode } from "./mailActions";

export interface MoveEntry {
  folder: Folder;
  depth: number;
  path: string;
}

export interface MoveGroup {
  key: string;
  title: string;
  entries: MoveEntry[];
}

const collator = new Intl.Collator();

/** The folders of one account that can receive mail, with depth and path, filtered and sorted. */
export function moveEntries(folders: readonly Folder[], filter: string): MoveEntry[] {
  const byId = new Map(folders.map((f) => [f.id, f]));
  const needle = filter.trim().toLowerCase();
  const out: MoveEntry[] = [];
  for (const f of folders) {
    if (HIDDEN_KINDS.has(f.kind) || f.kind === "outbox") continue;
    const names = [f.name];
    const seen = new Set([f.id]);
    for (let p = f.parent_id == null ? undefined : byId.get(f.parent_id); p && !seen.has(p.id); p = p.parent_id == null ? undefined : byId.get(p.parent_id)) {
      seen.add(p.id);
      names.unshift(p.name);
    }
    const path = names.join(" / ");
    if (needle && !path.toLowerCase().includes(needle)) continue;
    out.push({ folder: f, depth: names.length - 1, path });
  }
  return out.sort((a, b) => collator.compare(a.path, b.path));
}

export function moveGroups(accounts: readonly Account[], folders: Record<number, Folder[]>, filter: string): MoveGroup[] {
  const groups: MoveGroup[] = orderedAccounts(accounts).map((a) => ({
    key: String(a.id),
    title: a.email,
    entries: moveEntries(folders[a.id] ?? [], filter),
  }));
  groups.push({ key: "0", title: "Local Folders", entries: moveEntries(folders[0] ?? [], filter) });
  return groups.filter((g) => g.entries.length > 0);
}

export function MoveDialog({ close }: DialogProps) {
  const { list, folders } = useStore(accountsState, (s) => ({ list: s.list, folders: s.folders }), shallow);
  const [filter, setFilter] = useState("");
  const [chosen, setChosen] = useState<Folder | null>(null);
  const groups = useMemo(() => moveGroups(list, folders, filter), [list, folders, filter]);
  // After a move or copy the focus goes to the message list, else back where it was.
  const ran = useRef(false);
  const listRef = useRef<HTMLDivElement>(null);
  const run = (mode: MoveMode, target: Folder | null = chosen) => {
    if (!target) return;
    ran.current = true;
    close();
    void moveSelection(target, mode);
  };
  const flat = groups.flatMap((g) => g.entries.map((e) => e.folder));
  const optionId = (f: Folder) => `mv-move-${f.account_id}-${f.id}`;
  const at = chosen ? flat.findIndex((f) => f.id === chosen.id && f.account_id === chosen.account_id) : -1;
  // The list is one tab stop; the arrows, Home and End choose a folder, Enter moves to it.
  const onListKey = (e: KeyboardEvent<HTMLDivElement>) => {
    const next =
      e.key === "ArrowDown" ? Math.min(at + 1, flat.length - 1)
      : e.key === "ArrowUp" ? Math.max(at - 1, 0)
      : e.key === "Home" ? 0
      : e.key === "End" ? flat.length - 1
      : null;
    if (next !== null && flat.length) {
      e.preventDefault();
      setChosen(flat[next]);
      document.getElementById(optionId(flat[next]))?.scrollIntoView({ block: "nearest" });
    } else if (e.key === "Enter" && chosen) {
      e.preventDefault();
      run("move");
    }
  };
  // In the filter, Down goes on into the list at the folder chosen (else the first), and Enter
  // moves to that folder (or to the first that the typed filter leaves).
  const onFilterKey = (e: KeyboardEvent<HTMLInputElement>) => {
    const target = (at >= 0 ? flat[at] : e.key === "ArrowDown" || filter.trim() ? flat[0] : null) ?? null;
    if (!target || (e.key !== "ArrowDown" && e.key !== "Enter")) return;
    e.preventDefault();
    if (e.key === "Enter") {
      run("move", target);
      return;
    }
    setChosen(target);
    listRef.current?.focus();
  };
  return (
    <DialogFrame title="Move or copy to folder" onClose={close} width={460} returnFocus={() => (ran.current ? messageListElement() : null)}>
      <input
        className="mv-input mv-move-filter"
        type="search"
        placeholder="Search folders"
        aria-label="Search folders"
        value={filter}
        autoFocus
        onChange={(e) => setFilter(e.target.value)}
        onKeyDown={onFilterKey}
      />
      <div
        ref={listRef}
        className="mv-move-list"
        role="listbox"
        aria-label="Folders"
        tabIndex={0}
        aria-activedescendant={at >= 0 ? optionId(flat[at]) : undefined}
        onKeyDown={onListKey}
      >
        {groups.map((g) => (
          <div key={g.key} role="group" aria-label={g.title} className="mv-move-group">
            <div className="mv-move-head" role="presentation">
              {g.title}
            </div>
            {g.entries.map(({ folder: f, depth, path }) => {
              const sel = chosen?.id === f.id && chosen.account_id === f.account_id;
              return (
                <div
                  key={`${f.account_id}:${f.id}`}
                  id={optionId(f)}
                  role="option"
                  aria-selected={sel}
                  className={sel ? "mv-move-row mv-move-row-selected" : "mv-move-row"}
                  style={{ paddingLeft: 10 + 14 * depth }}
                  title={path}
                  data-folder={`${f.account_id}:${f.id}`}
                  onClick={() => setChosen(f)}
                  onDoubleClick={() => run("move", f)}
                >
                  {f.name}
                  {f.local ? <span className="mv-ok"> (on this computer)</span> : null}
                </div>
              );
            })}
          </div>
        ))}
      </div>
      <div className="mv-dialog-buttons">
        <Button onClick={close}>Cancel</Button>
        <Button onClick={() => run("copy")} disabled={!chosen}>
          Copy
        </Button>
        <Button primary onClick={() => run("move")} disabled={!chosen}>
          Move
        </Button>
      </div>
    </DialogFrame>
  );
}

export default MoveDialog;
