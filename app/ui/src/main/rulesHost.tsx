// The host of the rules and local-folder panels: the rules module installs the panels; until it
// does, opening one shows nothing.
import type { ComponentType } from "react";
import type { FolderLoc } from "../backend/types";
import { createStore, useStore } from "./store";
import { loadFolders } from "./actions";
import { panelSlots, uiState, type RulesView } from "./stores";

export type PanelRequest =
  | { kind: "rules"; accountId: number; view?: RulesView }
  | { kind: "transfers" }
  | { kind: "local-new"; accountId: number | null; label: string; rename?: FolderLoc }
  | { kind: "local-delete"; loc: FolderLoc }
  | { kind: "refused"; message: string };

export const rulesPanelState = createStore<{ open: PanelRequest | null }>({ open: null });

export interface PanelProps {
  request: PanelRequest;
  close: () => void;
  done: () => void;
  chooseLocal: () => void;
}

/** The panel components, registered by the rules module. */
export const rulesPanels = createStore<{ Panel: ComponentType<PanelProps> | null }>({ Panel: null });

export function openRulesDialog(req: PanelRequest): void {
  rulesPanelState.set({ open: req });
}

export function RulesPanelHost() {
  const open = useStore(rulesPanelState, (s) => s.open);
  const Panel = useStore(rulesPanels, (s) => s.Panel);
  useStore(panelSlots, (s) => s.openRules);
  if (!open || !Panel) return null;
  const close = () => rulesPanelState.set({ open: null });
  const done = () => {
    close();
    if (open.kind === "local-new") void loadFolders(open.accountId ?? 0);
    else if (open.kind === "local-delete") void loadFolders(open.loc.account_id ?? 0);
  };
  const chooseLocal = () => {
    close();
    uiState.set({ dialog: "move" });
  };
  return (
    <div
      className="mv-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) close();
      }}
    >
      <Panel request={open} close={close} done={done} chooseLocal={chooseLocal} />
    </div>
  );
}
