import { useEffect, useState } from "react";
import { getBackend } from "../backend/holder";
import type { Account, Folder } from "../backend/types";
import { boot } from "./boot";

interface AccountFolders {
  account: Account | null;
  folders: Folder[];
}

// A first main window: the accounts and their folders, as the installed backend reports them.
function FolderList() {
  const [groups, setGroups] = useState<AccountFolders[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    const backend = getBackend();
    const load = () =>
      (async () => {
        const accounts = await backend.account_list();
        const lists = await Promise.all([...accounts.map((a) => a.id), 0].map((id) => backend.folders_list(id)));
        setGroups([...accounts, null].map((account, i) => ({ account, folders: lists[i] })));
      })().catch((e: { message?: string }) => setError(e?.message ?? String(e)));
    void load();
    const offs = ["folders://changed", "folder://changed"].map((event) => backend.listen(event, () => void load()));
    return () => offs.forEach((off) => off());
  }, []);
  if (error) return <p className="boot-error">{error}</p>;
  if (!groups) return <p>Loading…</p>;
  return (
    <nav aria-label="Folders">
      {groups.map(({ account, folders }) => (
        <section key={account?.id ?? 0} data-account={account?.id ?? 0}>
          <h2>{account ? account.display_name : "Local Folders"}</h2>
          <ul>
            {folders.map((f) => (
              <li key={f.id} data-folder={f.id}>
                {f.name}
                {f.unread > 0 ? ` (${f.unread})` : ""}
              </li>
            ))}
          </ul>
        </section>
      ))}
    </nav>
  );
}

void boot("root", () => <FolderList />);
