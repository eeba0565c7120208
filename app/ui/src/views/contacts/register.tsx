// Puts the People page into the main window's view slot; its code loads when first shown.
import { Suspense, lazy } from "react";
import { viewSlots } from "../../main/stores";

const ContactsView = lazy(() => import("./ContactsView"));

function ContactsSlot() {
  return (
    <Suspense fallback={<div className="mv-view-missing">Loading people…</div>}>
      <ContactsView />
    </Suspense>
  );
}

export function registerContactsView(): void {
  if (!viewSlots.get().contacts) viewSlots.set({ contacts: ContactsSlot });
}
