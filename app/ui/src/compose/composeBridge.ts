// How the calendar and contacts views ask for a new message without knowing the main window:
// the main window registers an opener at start; a view may lend a fallback while it is shown.
import { parseAddressList } from "./addresses";
import type { ComposeOptions } from "./types";

export interface ComposeBridgeRequest {
  account_id?: number | null;
  /** Address texts: "address" or "name <address>". */
  to?: string[];
  subject?: string;
  body_text?: string;
  attachments?: { path: string; name?: string; mime?: string }[];
}

export type ComposeOpener = (request: ComposeBridgeRequest) => unknown;

export const COMPOSE_UNAVAILABLE = "Compose is not available";

let opener: ComposeOpener | null = null;
let fallback: ComposeOpener | null = null;

export function registerCompose(open: ComposeOpener | null): void {
  opener = open;
}

/** Sets the fallback opener; with none, clears it. */
export function setComposeFallback(open?: ComposeOpener | null): void {
  fallback = open ?? null;
}

export async function openCompose(request: ComposeBridgeRequest): Promise<void> {
  const open = opener ?? fallback;
  if (!open) throw new Error(COMPOSE_UNAVAILABLE);
  await open(request);
}

/** The options of a new message asked for by a request (the main window's opener uses this). */
export function requestToOptions(request: ComposeBridgeRequest): ComposeOptions {
  const to = (request.to ?? []).flatMap((text) => parseAddressList(text).addrs);
  const options: ComposeOptions = { mode: "new", to };
  if (request.account_id != null) options.accountId = request.account_id;
  if (request.subject) options.subject = request.subject;
  if (request.body_text) options.body = request.body_text;
  if (request.attachments?.length) options.attachments = request.attachments.map((a) => (a.name ? { path: a.path, inline: false, name: a.name } : { path: a.path, inline: false }));
  return options;
}
