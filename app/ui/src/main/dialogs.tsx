// The dialogs over the main window, by the `dialog` of uiState. The about box is part of the
// page; the settings dialog is a chunk of its own, loaded when it is first opened (nothing is
// shown meanwhile); the move dialog is lent by the mail commands' module.
import { Component, lazy, Suspense, type ComponentType, type ReactNode } from "react";
import { showError } from "./actions";
import { AboutDialog } from "../settings/AboutDialog";
import { createStore, useStore } from "./store";
import { uiState } from "./stores";

export interface MoveDialogProps {
  close: () => void;
}

export interface DialogSlots {
  settings: ComponentType | null;
  move: ComponentType<MoveDialogProps> | null;
}

export const dialogSlots = createStore<DialogSlots>({ settings: null, move: null });

/** Registers the settings dialog as a lazily loaded component (once). */
export function registerSettingsDialog(): void {
  if (dialogSlots.get().settings) return;
  dialogSlots.set({ settings: lazy(() => import("../settings/SettingsDialog")) });
}

/** The move dialog's module lends its component here; null takes it back. */
export function registerMoveDialog(c: ComponentType<MoveDialogProps> | null): void {
  dialogSlots.set({ move: c });
}

const close = () => uiState.set({ dialog: null });

/** A dialog that fails to load or render closes again with an error toast. */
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
  const slot = useStore(dialogSlots, (s) => (dialog === "settings" ? s.settings : dialog === "move" ? s.move : null));
  if (dialog === "about") return <AboutDialog onClose={close} />;
  if (!slot) return null;
  const Slot = slot as ComponentType<MoveDialogProps>;
  return (
    <DialogBoundary key={dialog}>
      <Suspense fallback={null}>
        <Slot close={close} />
      </Suspense>
    </DialogBoundary>
  );
}
