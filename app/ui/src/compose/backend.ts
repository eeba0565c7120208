// The compose page's backend object and the blob addresses of attachments.
import { hasBridge } from "../platform";
import type { ComposeBackend } from "./types";

/** The scheme form of a blob address, the one stored bodies and drafts use. */
export const BLOB_URL_BASE = "morvane://localhost/blob/";
/** The form a WebView2 page loads; accepted when reading addresses. */
export const WEBVIEW_BLOB_URL_BASE = "http://morvane.localhost/blob/";

let installed: ComposeBackend | null = null;
let choosing: Promise<ComposeBackend> | null = null;

/**
 * The page's compose backend: the one installed with setComposeBackend, else the desktop one
 * inside the shell, else the browser demo. Chosen once; later calls answer the same object.
 */
export function composeBackend(): Promise<ComposeBackend> {
  if (installed) return Promise.resolve(installed);
  if (!choosing) {
    choosing = (async () => {
      let b: ComposeBackend;
      if (hasBridge()) {
        const { IpcComposeBackend } = await import("./ipcBackend");
        b = new IpcComposeBackend();
      } else {
        const { MockComposeBackend } = await import("../demo/composeMock");
        b = await MockComposeBackend.open();
      }
      // A backend installed while this one was being made wins.
      if (!installed) installed = b;
      return installed;
    })();
    choosing.catch(() => (choosing = null));
  }
  return choosing;
}

/** Installs the backend composeBackend answers from now on (the main window's in-page tabs). */
export function setComposeBackend(backend: ComposeBackend | null): void {
  installed = backend;
  choosing = null;
}

/** The address of attachment `attachmentId` of a draft: its negated id stands in the message place. */
export function draftBlobUrl(accountId: number, draftId: number, attachmentId: number): string {
  return `${BLOB_URL_BASE}${accountId}/${-draftId}/${attachmentId}`;
}

export interface BlobRef {
  account_id: number;
  message_id: number;
  attachment_id: number;
}

function blobNumber(piece: string): number | null {
  if (piece === "") return 0;
  if (!/^[+-]?\d+$/.test(piece)) return null;
  const n = Number(piece);
  return Number.isSafeInteger(n) ? n : null;
}

/** The three ids of a blob address in either form, or null for anything else. */
export function parseBlobUrl(url: string): BlobRef | null {
  let rest: string;
  if (url.startsWith(BLOB_URL_BASE)) rest = url.slice(BLOB_URL_BASE.length);
  else if (url.startsWith(WEBVIEW_BLOB_URL_BASE)) rest = url.slice(WEBVIEW_BLOB_URL_BASE.length);
  else return null;
  const cut = rest.search(/[?#]/);
  if (cut >= 0) rest = rest.slice(0, cut);
  const pieces = rest.split("/");
  if (pieces.length < 3) return null;
  const ids = pieces.slice(0, 3).map(blobNumber);
  if (ids.some((n) => n === null)) return null;
  const [account_id, message_id, attachment_id] = ids as number[];
  return { account_id, message_id, attachment_id };
}

/** "{account}/{message}/{attachment}", the key of the maps that rewrite blob addresses. */
export function blobKey(ref: BlobRef): string {
  return `${ref.account_id}/${ref.message_id}/${ref.attachment_id}`;
}
