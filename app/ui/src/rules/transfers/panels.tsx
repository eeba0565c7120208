// The transfer and local-folder panels as the rules panel host shows them, one per request kind.
import type { ComponentType } from "react";
import { DeleteLocalFolderDialog } from "./DeleteLocalFolderDialog";
import { NewLocalFolderDialog } from "./NewLocalFolderDialog";
import type { RulesApi, RulesPanelProps } from "../api";
import { transferCalls } from "./calls";
import type { TransferRequest } from "./model";
import { TransferRefusedDialog } from "./TransferRefusedDialog";
import { TransfersPanel } from "./TransfersPanel";

export { DeleteLocalFolderDialog, NewLocalFolderDialog, TransferRefusedDialog, TransfersPanel };
export type { FolderLoc, TransferRecord } from "./model";

/** Starts a transfer through the rules interface; answers its id. */
export const startTransfer = (api: RulesApi, req: TransferRequest): Promise<number> => transferCalls(api).start(req);

export type TransferPanelKind = "transfers" | "local-new" | "local-delete" | "refused";

export const transferPanels: Record<TransferPanelKind, ComponentType<RulesPanelProps>> = {
  transfers: ({ api, close }) => <TransfersPanel api={api} close={close} />,
  "local-new": ({ api, request, close, done }) =>
    request.kind === "local-new" ? (
      <NewLocalFolderDialog api={api} accountId={request.accountId} label={request.label} rename={request.rename} onDone={done} onCancel={close} />
    ) : null,
  "local-delete": ({ api, request, close, done }) =>
    request.kind === "local-delete" ? <DeleteLocalFolderDialog api={api} folder={request.loc} onDone={done} onCancel={close} /> : null,
  refused: ({ request, close, chooseLocal }) =>
    request.kind === "refused" ? <TransferRefusedDialog message={request.message} onCancel={close} onChooseLocal={chooseLocal} /> : null,
};
