// The transfer and local-folder commands over the rules interface, with their argument keys.
import type { FolderLoc } from "../../backend/types";
import type { FolderDeletePreview, TransferRecord, TransferRequest } from "./model";
import type { RulesApi } from "../api";
import type { PickerAccount } from "../types";

export const transferCalls = (api: RulesApi) => ({
  accounts: () => api.call<PickerAccount[]>("rules_picker_accounts"),
  list: () => api.call<TransferRecord[]>("transfers_list"),
  cancel: (id: number) => api.call<void>("transfer_cancel", { id }),
  retry: (id: number) => api.call<void>("transfer_retry", { id }),
  undo: (id: number) => api.call<number[]>("transfer_undo", { id }),
  start: (req: TransferRequest) => api.call<number>("transfer", { req }),
  create: (accountId: number | null, name: string) =>
    api.call<FolderLoc>("folder_create", { req: { account_id: accountId, parent_id: null, name, local: true } }),
  rename: (folder: FolderLoc, name: string) => api.call<void>("folder_rename", { folder, name }),
  deletePreview: (folder: FolderLoc) => api.call<FolderDeletePreview>("folder_delete_preview", { folder }),
  delete: (folder: FolderLoc, confirmed: boolean) => api.call<FolderDeletePreview>("folder_delete", { folder, confirmed }),
});

export type TransferCalls = ReturnType<typeof transferCalls>;
