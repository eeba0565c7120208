// How the mail commands open compose: new mail, replies and forwards, and mailto links. The
// compose dock of the main window restores open drafts and serves the other views' requests.
import type { Addr } from "../backend/types";
import type { ComposeMode, ComposeOptions, DraftAttachmentSource } from "../compose/types";
import { showError } from "../main/actions";
import { addressesOf } from "./mailto";

export interface ComposeRequest {
  mode: ComposeMode;
  sourceMessageId?: number | null;
  accountId?: number;
  attachments?: DraftAttachmentSource[];
  /** Address records, or texts ("address" or "Name <address>"). */
  to?: (string | Addr)[];
  cc?: (string | Addr)[];
  bcc?: (string | Addr)[];
  subject?: string;
  body?: string;
}

/** The compose opener's options for a request; empty address lists are left out. */
export function composeOptions(req: ComposeRequest): ComposeOptions {
  const o: ComposeOptions = { mode: req.mode };
  if (req.sourceMessageId != null) o.sourceMessageId = req.sourceMessageId;
  if (req.accountId != null) o.accountId = req.accountId;
  if (req.attachments?.length) o.attachments = req.attachments;
  const to = addressesOf(req.to);
  const cc = addressesOf(req.cc);
  const bcc = addressesOf(req.bcc);
  if (to) o.to = to;
  if (cc) o.cc = cc;
  if (bcc) o.bcc = bcc;
  if (req.subject !== undefined) o.subject = req.subject;
  if (req.body !== undefined) o.body = req.body;
  return o;
}

/** Opens a compose for the request; a failure is shown as an error toast. */
export async function composeMessage(req: ComposeRequest): Promise<void> {
  try {
    const { openCompose } = await import("../compose/open");
    await openCompose(composeOptions(req));
  } catch (e) {
    showError(e instanceof Error ? e.message : e);
  }
}

/** Opens a saved draft in compose again; a failure is shown as an error toast. */
export async function openDraft(accountId: number, draftId: number): Promise<void> {
  try {
    const { openCompose } = await import("../compose/open");
    await openCompose({ accountId, draftId });
  } catch (e) {
    showError(e instanceof Error ? e.message : e);
  }
}
