// Lends the reading pane its print function; a failing print call becomes an error toast.
import { showToast } from "../main/actions";
import { readerSlots } from "../reader/slots";
import { toAppError } from "../pim/api/pim";
import { printMessage } from "./print";

export function registerMessagePrint(): void {
  if (readerSlots.get().print) return;
  readerSlots.set({
    print: (msg, account) => void printMessage(msg, account).catch((e) => showToast(toAppError(e).message, "error")),
  });
}
