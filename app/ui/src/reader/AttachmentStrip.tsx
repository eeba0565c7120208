// The message's attachments as cards: open, save, save all, cancel a download, drag out.
import { useRef } from "react";
import { File, FileArchive, FileImage, FileSpreadsheet, FileText, FileVideo, MoreHorizontal } from "lucide-react";
import { getBackend, isDesktop, nextRequestId } from "../backend/holder";
import { toAppError } from "../backend/errors";
import type { MessageAttachment, MessageContent } from "../backend/types";
import { openContextMenu, showError, showToast } from "../main/actions";
import { useStore } from "../main/store";
import { downloadsState } from "../main/stores";
import { ask, chooseFolder, pathJoin, saveDialog, startDrag } from "../platform";
import { attachmentKey, attachmentKind, isProgramTempPath, safeFileName, stripAttachments, uniqueFileNames, type AttachmentKind } from "./attachments";
import { formatSize } from "./format";

const ICONS: Record<AttachmentKind, typeof File> = {
  image: FileImage,
  video: FileVideo,
  spreadsheet: FileSpreadsheet,
  archive: FileArchive,
  document: FileText,
  file: File,
};

export const DRAG_START_PX = 6;

// ---- actions -------------------------------------------------------------------------------

export async function openAttachment(msg: MessageContent, a: MessageAttachment): Promise<void> {
  const s = msg.summary;
  try {
    await getBackend().attachment_open(s.account_id, s.id, a.id);
    if (!isDesktop()) showToast(`Opening ${a.name} with the system app (in the desktop app)`);
  } catch (e) {
    const err = toAppError(e);
    if (err.kind !== "policy" || !err.message.startsWith("executable:")) {
      showError(err);
      return;
    }
    const ok = await ask(
      "This attachment can run programs",
      `"${a.name}" is a program or script. Opening it can run code on your computer. Only open it if you trust the sender and expected this file.`,
      "Open anyway",
      "Cancel",
    );
    if (!ok) return;
    try {
      await getBackend().attachment_open(s.account_id, s.id, a.id, true);
    } catch (e2) {
      showError(toAppError(e2));
    }
  }
}

/** Saves one attachment to a path, with a download entry while it runs. */
export async function saveAttachmentTo(msg: MessageContent, a: MessageAttachment, path: string, name = a.name): Promise<void> {
  const s = msg.summary;
  const requestId = nextRequestId();
  const key = attachmentKey(s.account_id, s.id, a.id);
  downloadsState.set((st) => ({
    items: { ...st.items, [requestId]: { request_id: requestId, done: 0, total: a.size, file_name: name, key } },
  }));
  try {
    await getBackend().attachment_save(s.account_id, s.id, a.id, path, requestId);
    showToast(`Saved ${name}`);
  } catch (e) {
    showError(toAppError(e));
  } finally {
    downloadsState.set((st) => {
      const items = { ...st.items };
      delete items[requestId];
      return { items };
    });
  }
}

export async function saveAttachmentAs(msg: MessageContent, a: MessageAttachment): Promise<void> {
  let path: string | null;
  try {
    path = await saveDialog({ title: "Save attachment", defaultPath: safeFileName(a.name) });
  } catch (e) {
    showError(toAppError(e));
    return;
  }
  if (!path) return;
  await saveAttachmentTo(msg, a, path);
}

/** Saves every attachment into one folder; each save starts as soon as its path is known. */
export async function saveAllAttachments(msg: MessageContent, list: readonly MessageAttachment[]): Promise<void> {
  let folder: string | null;
  try {
    folder = await chooseFolder("Save all attachments");
  } catch (e) {
    showError(toAppError(e));
    return;
  }
  if (!folder) return;
  const names = uniqueFileNames(list.map((a) => a.name));
  await Promise.all(
    list.map((a, i) =>
      pathJoin(folder!, names[i]).then(
        (path) => saveAttachmentTo(msg, a, path, names[i]),
        (e: unknown) => showError(toAppError(e)),
      ),
    ),
  );
}

export function cancelDownloads(key: string): void {
  for (const d of Object.values(downloadsState.get().items)) {
    if (d.key === key) void getBackend().request_cancel(d.request_id).catch(() => undefined);
  }
}

async function dragOut(msg: MessageContent, a: MessageAttachment): Promise<void> {
  const s = msg.summary;
  try {
    const path = await getBackend().attachment_path(s.account_id, s.id, a.id);
    if (!isProgramTempPath(path)) {
      showToast(`${a.name} can't be dragged out`, "error");
      return;
    }
    await startDrag([path]);
  } catch (e) {
    showError(toAppError(e));
  }
}

// ---- view ----------------------------------------------------------------------------------

function AttachmentCard({ msg, a }: { msg: MessageContent; a: MessageAttachment }) {
  const key = attachmentKey(msg.summary.account_id, msg.summary.id, a.id);
  const downloads = useStore(downloadsState, (s) => Object.values(s.items).filter((d) => d.key === key), (x, y) =>
    x.length === y.length && x.every((d, i) => d === y[i]),
  );
  const press = useRef<{ x: number; y: number; id: number } | null>(null);
  const Icon = ICONS[attachmentKind(a.mime, a.name)];
  const size = formatSize(a.size);
  const running = downloads[0];
  const progress = running ? (running.total > 0 ? Math.min(1, running.done / running.total) : 0) : null;
  const menu = (e: React.MouseEvent) => {
    e.stopPropagation();
    openContextMenu(e, [
      { label: "Open", onClick: () => void openAttachment(msg, a) },
      { label: "Save as…", onClick: () => void saveAttachmentAs(msg, a) },
      ...(downloads.length ? [{ label: "Cancel download", onClick: () => cancelDownloads(key) }] : []),
    ]);
  };
  return (
    <div
      className="mv-att-card"
      role="listitem"
      data-attachment={a.name}
      title={`${a.name} (${size}) — click to open, drag to the desktop`}
      onPointerDown={(e) => {
        if (e.button !== 0 || !isDesktop()) return;
        press.current = { x: e.clientX, y: e.clientY, id: e.pointerId };
      }}
      onPointerMove={(e) => {
        const p = press.current;
        if (!p || p.id !== e.pointerId) return;
        if (Math.abs(e.clientX - p.x) + Math.abs(e.clientY - p.y) >= DRAG_START_PX) {
          press.current = null;
          void dragOut(msg, a);
        }
      }}
      onPointerUp={() => (press.current = null)}
      onPointerCancel={() => (press.current = null)}
    >
      <button type="button" className="mv-att-open" onClick={() => void openAttachment(msg, a)}>
        <Icon size={24} aria-hidden className="mv-att-icon" />
        <span className="mv-att-text">
          <span className="mv-att-name">{a.name}</span>
          <span className="mv-att-size mv-muted">{size}</span>
        </span>
      </button>
      <button type="button" className="mv-icon-btn mv-att-more" aria-label={`More for ${a.name}`} title={`More for ${a.name}`} onClick={menu}>
        <MoreHorizontal size={16} aria-hidden />
      </button>
      {progress != null ? (
        <span className="mv-att-progress" role="progressbar" aria-valuemin={0} aria-valuemax={1} aria-valuenow={progress}>
          <span style={{ width: `${progress * 100}%` }} />
        </span>
      ) : null}
    </div>
  );
}

export function AttachmentStrip({ msg }: { msg: MessageContent }) {
  const list = stripAttachments(msg.attachments);
  if (list.length === 0) return null;
  const total = list.reduce((n, a) => n + a.size, 0);
  return (
    <div className="mv-att-strip" aria-label="Attachments">
      <div className="mv-att-cards" role="list">
        {list.map((a) => (
          <AttachmentCard key={a.id} msg={msg} a={a} />
        ))}
      </div>
      <div className="mv-att-summary mv-muted">
        {list.length} {list.length === 1 ? "attachment" : "attachments"} ({formatSize(total)})
        {list.length > 1 ? (
          <>
            {" "}
            <button type="button" className="mv-link-btn" onClick={() => void saveAllAttachments(msg, list)}>
              Save all
            </button>
          </>
        ) : null}
      </div>
    </div>
  );
}
