// The rules launcher, loaded with the main window: it fills the shell's rules entry points and
// loads the rules module, with the page's one rules interface, when a panel is first opened.
import { createElement, useEffect, useState, type ComponentType } from "react";
import { openRulesDialog, rulesPanels, rulesPanelState, type PanelProps } from "../main/rulesHost";
import { panelSlots, uiState } from "../main/stores";
import type { RulesApi, RulesPanelProps } from "./api";

export { openRulesDialog, rulesPanelState as rulesUi };

interface Loaded {
  api: RulesApi;
  Panels: ComponentType<RulesPanelProps>;
}

let loading: Promise<Loaded> | null = null;
let loaded: Loaded | null = null;

function loadModule(): Promise<Loaded> {
  if (!loading) {
    loading = import("./rulesPanels").then((m) => (loaded = { api: m.makeRulesApi(), Panels: m.RulesPanels }));
    loading.catch(() => (loading = null));
  }
  return loading;
}

/** The page's one rules interface (loads the rules module on first call). */
export function rulesApi(): Promise<RulesApi> {
  return loadModule().then((m) => m.api);
}

/** The panel the host shows: nothing until the module and its interface are ready. */
function LazyPanels(props: PanelProps) {
  const [mod, setMod] = useState<Loaded | null>(loaded);
  useEffect(() => {
    if (mod) return;
    let live = true;
    loadModule().then(
      (m) => live && setMod(m),
      (e: unknown) => console.error("the rules module failed to load:", e),
    );
    return () => {
      live = false;
    };
  }, [mod]);
  return mod ? createElement(mod.Panels, { ...props, api: mod.api }) : null;
}

let installed = false;

/** Called once by the main window: the rules and transfers entry points and the panel host's panels. */
export function installRulesSlots(): void {
  if (installed) return;
  installed = true;
  panelSlots.set({
    openRules: (accountId, view) => {
      uiState.set({ dialog: null });
      openRulesDialog({ kind: "rules", accountId, view: view ?? undefined });
    },
    openTransfers: () => openRulesDialog({ kind: "transfers" }),
  });
  rulesPanels.set({ Panel: LazyPanels });
}
