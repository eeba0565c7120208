// The view of one message being written, shown by a compose window and by each compose tab:
// the ribbon, confirmations and banners, the header rows, the attachment tray, the body, the
// status line and the drop overlay.
import {
  AlertTriangle,
  ArrowDown,
  ArrowUp,
  CheckCircle2,
  CloudOff,
  File as FileIcon,
  FileImage,
  Loader2,
  MailCheck,
  Paperclip,
  Save,
  Send,
  Trash2,
  Type,
  X,
} from "lucide-react";
import { useCallback, useEffect, useRef, useState, type DragEvent, type ReactNode } from "react";
import { createStore, useStore, type Store } from "../main/store";
import { errorText } from "../platform";
import { formatAddress } from "./addresses";
import { BodyEditor, PlainTextArea } from "./BodyEditor";
import type { ComposeController, RecipientFieldName } from "./controller";
import type { BodyEditorHandle } from "./editor";
import { FormatBar } from "./FormatBar";
import { RecipientField } from "./RecipientField";
import { formatSize as attachmentSize } from "../reader/format";
import { isImageMime } from "./sizes";
import type { ComposeBackend, PageFile } from "./types";
import "./compose.css";

export type ClosedReason = "sent" | "discarded";

export const UNSAVED_QUESTION = "Close without saving your latest changes?";

/**
 * The end of a compose by its close button. When the last changes could not be saved, the user
 * is asked first (keeping the compose is the default); when the draft's close itself failed,
 * the compose stays and a second close lets it go.
 */
interface GuardState {
  asking: boolean;
  error: string | null;
}

export class CloseGuard {
  readonly store: Store<GuardState> = createStore<GuardState>({ asking: false, error: null });
  private answer: ((close: boolean) => void) | null = null;

  constructor(private readonly controller: ComposeController) {}

  /** Resolves to true when the compose may go. */
  async close(): Promise<boolean> {
    if (this.answer) return false;
    try {
      await this.controller.close();
      return true;
    } catch (e) {
      if (!this.controller.autosave.dirty) {
        this.store.set({ error: errorText(e) });
        return false;
      }
      const close = await new Promise<boolean>((resolve) => {
        this.answer = resolve;
        this.store.set({ asking: true });
      });
      this.answer = null;
      this.store.set({ asking: false });
      if (!close) this.controller.reopen();
      return close;
    }
  }

  respond(close: boolean): void {
    this.answer?.(close);
  }
}

export interface ComposeViewProps {
  controller: ComposeController;
  backend: Pick<ComposeBackend, "recipients_suggest" | "resolve_blob_url">;
  onClosed: (reason: ClosedReason) => void;
  onOpenDraft?: (accountId: number, draftId: number) => void;
  pickFiles?: () => Promise<string[]>;
  guard?: CloseGuard;
  /** The body's emoji picture base (the page's own by default). */
  emojiBase?: string | null;
}

type Confirm = "discard" | "plain" | null;

function RibbonButton(props: {
  label: string;
  title: string;
  icon: ReactNode;
  onClick: () => void;
  pressed?: boolean;
  disabled?: boolean;
  className?: string;
}) {
  return (
    <button
      type="button"
      className={`mv-rb${props.className ? ` ${props.className}` : ""}`}
      title={props.title}
      aria-pressed={props.pressed}
      disabled={props.disabled}
      onClick={props.onClick}
    >
      {props.icon}
      <span>{props.label}</span>
    </button>
  );
}

const savedTime = (t: number) => new Date(t).toLocaleTimeString(undefined, { hour: "numeric", minute: "2-digit", second: "2-digit" });

const hasFiles = (e: DragEvent) => Array.from(e.dataTransfer?.types ?? []).includes("Files");

export function ComposeView({ controller, backend, onClosed, onOpenDraft, pickFiles, guard, emojiBase }: ComposeViewProps) {
  const s = useStore(controller.store, (x) => x);
  const closing = useStore(guard?.store ?? IDLE_GUARD, (x) => x);
  const [confirm, setConfirm] = useState<Confirm>(null);
  const [changingAccount, setChangingAccount] = useState(false);
  const [dragDepth, setDragDepth] = useState(0);
  const [editor, setEditor] = useState<BodyEditorHandle | null>(null);
  const [linkRequest, setLinkRequest] = useState(0);
  const flushes = useRef<Partial<Record<RecipientFieldName, () => void>>>({});
  const fileInput = useRef<HTMLInputElement>(null);
  const keepEditing = useRef<HTMLButtonElement>(null);
  const viewRoot = useRef<HTMLDivElement>(null);

  const commitRecipients = () => {
    for (const f of Object.values(flushes.current)) f?.();
  };
  const send = useCallback(async () => {
    if (controller.state.sending) return;
    commitRecipients();
    if (await controller.send()) onClosed("sent");
  }, [controller, onClosed]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey) || e.altKey) return;
      if (e.key === "Enter") {
        e.preventDefault();
        e.stopPropagation();
        void send();
      } else if (e.key === "s" || e.key === "S") {
        if (e.shiftKey && e.key === "S" && (e.target as HTMLElement | null)?.closest?.(".ProseMirror")) return;
        e.preventDefault();
        void controller.save();
      }
    };
    // Listened on the page before the editor hears the keys (Ctrl+Enter would otherwise also
    // break the line); in a tab only the compose that is shown answers.
    const scoped = (e: KeyboardEvent) => {
      const root = viewRoot.current;
      if (!root || root.getClientRects().length === 0) return;
      onKey(e);
    };
    document.addEventListener("keydown", scoped, true);
    return () => document.removeEventListener("keydown", scoped, true);
  }, [controller, send]);

  // The controller reads the body through the live editor only.
  useEffect(() => {
    controller.setEditor(editor);
    return () => controller.setEditor(null);
  }, [controller, editor]);
  useEffect(() => {
    if (s.plain) setEditor(null);
  }, [s.plain]);

  useEffect(() => {
    if (closing.asking) keepEditing.current?.focus();
  }, [closing.asking]);

  if (s.loadError !== null) {
    return (
      <div className="mv-compose" ref={viewRoot}>
        <p className="mv-compose-error" role="alert">
          Couldn't open the draft: {s.loadError}
        </p>
      </div>
    );
  }
  if (!s.ready) {
    return (
      <div className="mv-compose" ref={viewRoot}>
        <p className="mv-compose-opening" aria-busy="true">
          <Loader2 size={16} className="mv-spin" aria-hidden /> Opening…
        </p>
      </div>
    );
  }

  const focus = controller.focusField;
  const attachPicked = async () => {
    if (pickFiles) {
      const paths = await pickFiles();
      if (paths.length) void controller.attach(paths.map((path) => ({ path })));
    } else fileInput.current?.click();
  };
  const listed = s.attachments.filter((a) => !a.inline);
  const showTray = listed.length > 0 || s.pending.length > 0 || s.sizes.message !== null;

  const onDragEnter = (e: DragEvent) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    setDragDepth((n) => n + 1);
  };
  const onDragLeave = (e: DragEvent) => {
    if (!hasFiles(e)) return;
    setDragDepth((n) => Math.max(0, n - 1));
  };
  const onDragOver = (e: DragEvent) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = "copy";
  };
  const onDrop = (e: DragEvent) => {
    setDragDepth(0);
    if (e.defaultPrevented) return;
    const files = Array.from(e.dataTransfer?.files ?? []) as PageFile[];
    if (!files.length) return;
    e.preventDefault();
    void controller.attach(files);
  };

  return (
    <div
      className="mv-compose"
      ref={viewRoot}
      data-compose-account={s.account_id}
      onDragEnter={onDragEnter}
      onDragLeave={onDragLeave}
      onDragOver={onDragOver}
      onDrop={onDrop}
    >
      <div className="mv-ribbon" role="toolbar" aria-label="Message">
        <RibbonButton
          label="Send"
          title="Send (Ctrl+Enter)"
          className="mv-rb-send"
          disabled={s.sending}
          icon={s.sending ? <Loader2 size={16} className="mv-spin" aria-hidden /> : <Send size={16} aria-hidden />}
          onClick={() => void send()}
        />
        <span className="mv-sep" />
        <RibbonButton label="Attach" title="Attach files" icon={<Paperclip size={16} aria-hidden />} onClick={() => void attachPicked()} />
        <RibbonButton label="Save" title="Save to Drafts (Ctrl+S)" icon={<Save size={16} aria-hidden />} onClick={() => void controller.save()} />
        <RibbonButton label="Discard" title="Discard draft" icon={<Trash2 size={16} aria-hidden />} onClick={() => setConfirm("discard")} />
        <span className="mv-sep" />
        <RibbonButton
          label="High"
          title="High importance"
          pressed={s.importance === "high"}
          icon={<ArrowUp size={16} aria-hidden />}
          onClick={() => controller.setImportance(s.importance === "high" ? "normal" : "high")}
        />
        <RibbonButton
          label="Low"
          title="Low importance"
          pressed={s.importance === "low"}
          icon={<ArrowDown size={16} aria-hidden />}
          onClick={() => controller.setImportance(s.importance === "low" ? "normal" : "low")}
        />
        <RibbonButton
          label="Read receipt"
          title="Request a read receipt"
          pressed={s.read_receipt}
          icon={<MailCheck size={16} aria-hidden />}
          onClick={() => controller.setReadReceipt(!s.read_receipt)}
        />
        <RibbonButton
          label={s.plain ? "HTML" : "Plain text"}
          title={s.plain ? "Switch to HTML" : "Switch to plain text"}
          icon={<Type size={16} aria-hidden />}
          onClick={() => (s.plain ? controller.setPlain(false) : setConfirm("plain"))}
        />
        <input
          ref={fileInput}
          type="file"
          multiple
          hidden
          aria-hidden
          tabIndex={-1}
          onChange={(e) => {
            const files = Array.from(e.target.files ?? []) as PageFile[];
            e.target.value = "";
            if (files.length) void controller.attach(files);
          }}
        />
      </div>

      {closing.asking ? (
        <div className="mv-confirm" role="alertdialog" aria-label="Confirm">
          <AlertTriangle size={16} aria-hidden />
          <span>{UNSAVED_QUESTION}</span>
          <button type="button" className="mv-btn mv-btn-danger" onClick={() => guard?.respond(true)}>
            Close without saving
          </button>
          <button type="button" className="mv-btn" ref={keepEditing} onClick={() => guard?.respond(false)}>
            Keep editing
          </button>
        </div>
      ) : confirm ? (
        <div className="mv-confirm" role="alertdialog" aria-label="Confirm">
          <AlertTriangle size={16} aria-hidden />
          <span>{confirm === "discard" ? "Discard this draft? It will be deleted." : "Switch to plain text? Formatting and inline images will be removed."}</span>
          <button
            type="button"
            className="mv-btn mv-btn-danger"
            onClick={async () => {
              setConfirm(null);
              if (confirm === "discard") {
                await controller.discard();
                onClosed("discarded");
              } else controller.setPlain(true);
            }}
          >
            {confirm === "discard" ? "Discard" : "Switch"}
          </button>
          <button type="button" className="mv-btn" onClick={() => setConfirm(null)}>
            Cancel
          </button>
        </div>
      ) : null}

      {s.conflict && (
        <div className="mv-banner mv-banner-info">
          <span>This draft was also changed on another device. That version was kept as a separate draft; yours is unchanged.</span>
          {onOpenDraft && (
            <button type="button" className="mv-btn" onClick={() => onOpenDraft(s.account_id, s.conflict!.copy_id)}>
              Open the other version
            </button>
          )}
          <button type="button" className="mv-icon-btn" aria-label="Dismiss" onClick={() => controller.dismissConflict()}>
            <X size={14} aria-hidden />
          </button>
        </div>
      )}
      {s.sendError && (
        <div className="mv-banner mv-banner-error" role="alert">
          <AlertTriangle size={16} aria-hidden /> {s.sendError}
        </div>
      )}
      {closing.error && (
        <div className="mv-banner mv-banner-error" role="alert">
          <AlertTriangle size={16} aria-hidden /> Couldn't close the draft: {closing.error}
        </div>
      )}

      <div className="mv-headers">
        <div className="mv-hrow">
          <label className="cf-label" htmlFor={`from-${s.account_id}`}>
            From
          </label>
          <select
            id={`from-${s.account_id}`}
            className="mv-from"
            value={s.account_id}
            disabled={changingAccount || s.accounts.length < 2}
            onChange={async (e) => {
              setChangingAccount(true);
              try {
                await controller.changeAccount(Number(e.target.value));
              } catch {
                // the controller keeps whichever account it reached
              } finally {
                setChangingAccount(false);
              }
            }}
          >
            {s.accounts.map((a) => (
              <option key={a.id} value={a.id}>
                {formatAddress({ name: a.display_name, email: a.email })}
              </option>
            ))}
          </select>
        </div>
        <RecipientField
          controller={controller}
          backend={backend}
          field="to"
          label="To"
          autoFocus={focus === "to"}
          register={(f) => (flushes.current.to = f)}
        />
        <RecipientField
          controller={controller}
          backend={backend}
          field="cc"
          label="Cc"
          autoFocus={focus === "cc"}
          register={(f) => (flushes.current.cc = f)}
        />
        {s.showBcc ? (
          <RecipientField
            controller={controller}
            backend={backend}
            field="bcc"
            label="Bcc"
            autoFocus={focus === "bcc"}
            register={(f) => (flushes.current.bcc = f)}
          />
        ) : (
          <div className="mv-hrow">
            <span className="cf-label" />
            <button type="button" className="mv-link-btn" onClick={() => controller.showBcc()}>
              Bcc
            </button>
          </div>
        )}
        <div className="mv-hrow">
          <label className="cf-label" htmlFor={`subject-${s.account_id}`}>
            Subject
          </label>
          <input
            id={`subject-${s.account_id}`}
            className="mv-subject"
            value={s.subject}
            autoFocus={focus === "subject"}
            onChange={(e) => controller.setSubject(e.target.value)}
            onFocus={() => controller.setFocus("subject")}
          />
        </div>
      </div>

      {showTray && (
        <div className="mv-tray" aria-label="Attachments">
          {listed.map((a) => (
            // The size as the reading pane shows the same file.
            <span key={a.id} className="mv-att" title={`${a.name} (${attachmentSize(a.size)})`}>
              {isImageMime(a.mime) ? <FileImage size={16} aria-hidden /> : <FileIcon size={16} aria-hidden />}
              <span className="mv-att-name">{a.name}</span>
              <span className="mv-att-size">{attachmentSize(a.size)}</span>
              <button type="button" className="mv-icon-btn" aria-label={`Remove ${a.name}`} onClick={() => void controller.detach(a.id).catch(() => {})}>
                <X size={14} aria-hidden />
              </button>
            </span>
          ))}
          {s.pending.map((p) => (
            <span key={p.key} className={p.error ? "mv-att mv-att-failed" : "mv-att"} data-pending={p.name}>
              {p.error ? <AlertTriangle size={16} aria-hidden /> : <FileIcon size={16} aria-hidden />}
              <span className="mv-att-name">{p.name}</span>
              {p.error ? (
                <>
                  <span className="mv-att-error">{p.error}</span>
                  <button type="button" className="mv-icon-btn" aria-label="Dismiss" onClick={() => controller.dismissPending(p.key)}>
                    <X size={14} aria-hidden />
                  </button>
                </>
              ) : (
                <progress aria-label={`Copying ${p.name}`} max={p.size || 1} value={p.size ? p.done : undefined} />
              )}
            </span>
          ))}
          {s.sizes.message && (
            <span className={s.sizes.level === "over" ? "mv-size mv-size-over" : "mv-size mv-size-warn"}>
              <AlertTriangle size={16} aria-hidden /> {s.sizes.message}
            </span>
          )}
        </div>
      )}

      <div className="mv-body-area">
        {s.plain ? (
          <PlainTextArea
            text={s.text}
            selection={controller.plainTextSelection}
            autoFocus={focus === "body"}
            onText={(text, sel) => controller.setPlainText(text, sel)}
            onSelection={(sel) => controller.setPlainSelection(sel)}
            onFocus={() => controller.setFocus("body")}
          />
        ) : (
          <>
            {editor?.editor && <FormatBar editor={editor.editor} linkRequest={linkRequest} />}
            <BodyEditor
              initialHtml={controller.initialHtml}
              initialQuote={controller.initialQuote}
              initialSelection={controller.pendingSelection}
              autoFocus={focus === "body"}
              resolveUrl={(u) => backend.resolve_blob_url(u)}
              emojiBase={emojiBase}
              onChange={() => controller.bodyChanged()}
              onFocus={() => controller.setFocus("body")}
              onImages={(files) => void controller.insertImages(files)}
              onFiles={(files) => void controller.attach(files)}
              onReady={setEditor}
              onLinkKey={() => setLinkRequest((n) => n + 1)}
            />
          </>
        )}
      </div>

      <div className="mv-statusline" aria-live="polite">
        {s.save.state === "saving" ? (
          <>
            <Loader2 size={14} className="mv-spin" aria-hidden /> Saving…
          </>
        ) : s.save.state === "error" ? (
          <>
            <CloudOff size={14} aria-hidden /> Couldn't save ({s.save.error}). Retrying; your text is still here.
          </>
        ) : s.save.savedAt !== null ? (
          <>
            <CheckCircle2 size={14} aria-hidden /> Saved {savedTime(s.save.savedAt)}
          </>
        ) : null}
      </div>

      {dragDepth > 0 && (
        <div className="mv-drop-overlay" aria-hidden>
          <Paperclip size={32} aria-hidden />
          <span>Drop files to attach</span>
        </div>
      )}
    </div>
  );
}

const IDLE_GUARD = createStore<GuardState>({ asking: false, error: null });
