// The dialogs over the main window, by the `dialog` of uiState. The about box is part of the
// page. The settings and move dialogs are slots: a component lent by another module, or a
// loader that fetches its chunk when the dialog is first opened (nothing is shown meanwhile).
// The loaders are awaited by hand rather than through a suspense boundary, whose reveal React
// holds back for a moment after the fallback, which would make every first open feel slow.
import { Component, useEffect, type ComponentType, type ReactNode } from "react";
import { AboutDialog } from "../settings/AboutDialog";
import { showError } from "./actions";
import { createStore, useStore } from "./store";
import { uiState } from "./stores";

export interface DialogProps {
  close: () => void;
}
type DialogComponent = ComponentType<DialogProps>;
export type SlotKind = "settings" | "move";

export const dialogSlots = createStore<Record<SlotKind, DialogComponent | null>>({ settings: null, move: null });

const loaders = new Map<SlotKind, () => Promise<DialogComponent>>();

/** Lends a dialog component to a slot; null takes it back. */
export function registerDialog(kind: SlotKind, c: DialogComponent | null): void {
  dialogSlots.set({ [kind]: c });
}

/** Registers the module of a slot's dialog, loaded when the dialog is first opened. */
export function registerLazyDialog(kind: SlotKind, load: () => Promise<DialogComponent>): void {
  if (!dialogSlots.get()[kind]) loaders.set(kind, load);
}

export function registerSettingsDialog(): void {
  registerLazyDialog("settings", () => import("../settings/SettingsDialog").then((m) => m.default));
}

const close = () => uiState.set({ dialog: null });

function load(kind: SlotKind): void {
  const loader = loaders.get(kind);
  if (!loader) return;
  loaders.delete(kind);
  loader().then(
    (c) => registerDialog(kind, c),
    (e: unknown) => {
      // Tried again on the next open.
      loaders.set(kind, loader);
      console.warn(`[${kind} dialog]`, e);
      showError(e instanceof Error ? e.message : e);
      if (uiState.get().dialog === kind) close();
    },
  );
}

/** A dialog that throws while rendering closes again with an error toast. */
class DialogBoundary extends Component<{ children: ReactNode }, { failed: boolean }> {
  state = { failed: false };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  componentDidCatch(error: unknown) {
    console.warn("[dialog]", error);
    showError(error instanceof Error ? error.message : error);
    close();
  }
  render() {
    return this.state.failed ? null : this.props.children;
  }
}

export function Dialogs() {
  const dialog = useStore(uiState, (s) => s.dialog);
  const kind: SlotKind | null = dialog === "settings" || dialog === "move" ? dialog : null;
  const Slot = useStore(dialogSlots, (s) => (kind ? s[kind] : null));
  useEffect(() => {
    if (kind && !Slot) load(kind);
  }, [kind, Slot]);
  if (dialog === "about") return <AboutDialog onClose={close} />;
  if (!Slot) return null;
  return (
    <DialogBoundary key={dialog}>
      <Slot close={close} />
    </DialogBoundary>
  );
}
