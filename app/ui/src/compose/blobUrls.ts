// The blob addresses of attachments: the forms a page loads and stores, and their ids.

/** The scheme form of a blob address, the one stored bodies and drafts use. */
export const BLOB_URL_BASE = "morvane://localhost/blob/";
/** The form a WebView2 page loads; accepted when reading addresses. */
export const WEBVIEW_BLOB_URL_BASE = "http://morvane.localhost/blob/";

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
