// The compose backend inside the desktop shell: each operation is one command of the core,
// except stage_bytes (one raw-bytes command per 1 MiB chunk, several in flight) and the two local
// ones.
import { invoke, invokeBytes, listenEvent, subscribe } from "../platform";
import type { Account, MessageContent } from "../backend/types";
import { BLOB_URL_BASE, WEBVIEW_BLOB_URL_BASE } from "./blobUrls";
import {
  COMPOSE_EVENTS,
  type ComposeBackend,
  type ComposeEventName,
  type Draft,
  type DraftAttachment,
  type DraftAttachmentSource,
  type DraftSaveResult,
  type OutboxEntry,
  type RecipientSuggestion,
  type RecipientsSuggestReq,
  type SendQueued,
  type StageProgress,
} from "./types";

export const STAGE_CHUNK = 1_048_576;
/** Chunks of one upload sent before the oldest of them has been answered. */
export const STAGE_IN_FLIGHT = 4;

let uploads = 0;

/**
 * An id for one upload, sent with each of its chunks: two files of one name staged at once from
 * this window stay two uploads. Visible ASCII, well under the core's 64 bytes.
 */
export function uploadId(now: number = Date.now()): string {
  return `${now.toString(36)}-${(++uploads).toString(36)}`;
}

async function readChunk(file: Blob, start: number, end: number): Promise<Uint8Array> {
  return new Uint8Array(await file.slice(start, end).arrayBuffer());
}

export class IpcComposeBackend implements ComposeBackend {
  // WebView2 loads blobs only in the http form; every other web view takes the scheme as stored.
  private readonly webview2: boolean;

  constructor(userAgent: string = typeof navigator === "undefined" ? "" : navigator.userAgent) {
    this.webview2 = userAgent.includes("Windows");
  }

  account_list(): Promise<Account[]> {
    return invoke("account_list");
  }
  message_get(account_id: number, id: number): Promise<MessageContent> {
    return invoke("message_get", { account_id, id });
  }
  draft_save(draft: Draft): Promise<DraftSaveResult> {
    return invoke("draft_save", { draft });
  }
  draft_get(account_id: number, draft_id: number): Promise<Draft> {
    return invoke("draft_get", { account_id, draft_id });
  }
  drafts_open(): Promise<Draft[]> {
    return invoke("drafts_open");
  }
  draft_attach(account_id: number, draft_id: number, source: DraftAttachmentSource): Promise<DraftAttachment> {
    return invoke("draft_attach", { account_id, draft_id, source });
  }
  async draft_detach(account_id: number, draft_id: number, attachment_id: number): Promise<void> {
    await invoke("draft_detach", { account_id, draft_id, attachment_id });
  }
  async draft_close(account_id: number, draft_id: number, keep: boolean): Promise<void> {
    await invoke("draft_close", { account_id, draft_id, keep });
  }
  async draft_delete(account_id: number, draft_id: number): Promise<void> {
    await invoke("draft_delete", { account_id, draft_id });
  }
  compose_send(draft: Draft): Promise<SendQueued> {
    return invoke("compose_send", { draft });
  }
  outbox_list(account_id: number | null): Promise<OutboxEntry[]> {
    return invoke("outbox_list", { account_id });
  }
  recipients_suggest(req: RecipientsSuggestReq): Promise<RecipientSuggestion[]> {
    return invoke("recipients_suggest", { req });
  }
  attachment_path(account_id: number, message_id: number, attachment_id: number): Promise<string> {
    return invoke("attachment_path", { account_id, message_id, attachment_id });
  }

  /**
   * Sends the file in order, one chunk per call; the core appends each to the file begun at 0.
   * The first chunk goes alone (it starts the upload); after it up to STAGE_IN_FLIGHT chunks are
   * in flight, the next one read while they travel. The first refusal, in file order, ends it.
   */
  async stage_bytes(name: string, file: Blob, progress?: StageProgress): Promise<string> {
    const size = file.size;
    const encodedName = encodeURIComponent(name);
    const id = uploadId();
    const send = (offset: number, body: Uint8Array): Promise<string> =>
      invokeBytes<string>("compose_stage_bytes", body, {
        "x-name": encodedName,
        "x-offset": String(offset),
        "x-upload-id": id,
      });
    const first = Math.min(STAGE_CHUNK, size);
    let path = await send(0, await readChunk(file, 0, first));
    progress?.(first, size);
    const inFlight: { answer: Promise<string>; end: number }[] = [];
    const settleOldest = async () => {
      const { answer, end } = inFlight.shift()!;
      path = await answer;
      progress?.(end, size);
    };
    try {
      for (let offset = first; offset < size; offset += STAGE_CHUNK) {
        if (inFlight.length === STAGE_IN_FLIGHT) await settleOldest();
        const end = Math.min(offset + STAGE_CHUNK, size);
        // Read before sending, so the calls go out in file order.
        const answer = send(offset, await readChunk(file, offset, end));
        // Awaited in order below; a later refusal after an earlier one is not the one reported.
        answer.catch(() => {});
        inFlight.push({ answer, end });
      }
      while (inFlight.length > 0) await settleOldest();
    } catch (e) {
      inFlight.length = 0;
      throw e;
    }
    return path;
  }

  resolve_blob_url(url: string): string {
    if (this.webview2 && url.startsWith(BLOB_URL_BASE)) return WEBVIEW_BLOB_URL_BASE + url.slice(BLOB_URL_BASE.length);
    return url;
  }

  listen(name: ComposeEventName, handler: (payload: unknown) => void): () => void {
    const event = COMPOSE_EVENTS[name];
    return subscribe(() => listenEvent(event, (m) => handler(m.payload)));
  }
}
