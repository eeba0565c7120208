import type { Folder, FolderLoc } from "./types";

/**
 * The location of a folder as the transfer and rules commands name it, from the folders known
 * for its account: the path joins the names from the root down with "/" (empty for a folder
 * not in the list); account 0, the Local Folders pseudo-account, is sent as null.
 */
export function folderLoc(folders: readonly Folder[], accountId: number, folderId: number): FolderLoc {
  const byId = new Map(folders.map((f) => [f.id, f]));
  const folder = byId.get(folderId);
  const names: string[] = [];
  const seen = new Set<number>();
  for (let f = folder; f && !seen.has(f.id); f = f.parent_id == null ? undefined : byId.get(f.parent_id)) {
    seen.add(f.id);
    names.push(f.name);
  }
  return {
    account_id: accountId === 0 ? null : accountId,
    folder_id: folderId,
    local: folder?.local ?? false,
    path: names.reverse().join("/"),
  };
}
