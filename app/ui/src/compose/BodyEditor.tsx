// The body of a message being written: the rich-text editor, and the plain-text area that takes
// its place in plain-text mode.
import { Editor } from "@tiptap/core";
import { useEffect, useLayoutEffect, useRef, type MutableRefObject } from "react";
import type { Selection } from "./controller";
import { composeExtensions, createBodyEditor, editorHandle, transformPastedHTML, type BodyEditorHandle } from "./editor";
import type { PreparedQuote } from "./reply";
import { isImageMime } from "./sizes";
import type { PageFile } from "./types";

export interface BodyEditorProps {
  initialHtml: string;
  /** The reply's quote in `initialHtml`, already parsed and cleaned. */
  initialQuote?: PreparedQuote | null;
  initialSelection?: Selection | null;
  autoFocus?: boolean;
  resolveUrl: (url: string) => string;
  /** Emoji picture base; the page's own by default (none outside the desktop application). */
  emojiBase?: string | null;
  onChange?: () => void;
  onFocus?: () => void;
  onImages?: (files: PageFile[]) => void;
  onFiles?: (files: PageFile[]) => void;
  onReady?: (handle: BodyEditorHandle) => void;
  /** Ctrl+K in the body. */
  onLinkKey?: () => void;
}

/** Files of a paste or drop, split into pictures and everything else. */
export function splitFiles(list: FileList | readonly File[] | null | undefined): { images: PageFile[]; others: PageFile[] } {
  const images: PageFile[] = [];
  const others: PageFile[] = [];
  for (const f of Array.from(list ?? [])) (isImageMime(f.type) ? images : others).push(f);
  return { images, others };
}

export function BodyEditor(props: BodyEditorProps) {
  const host = useRef<HTMLDivElement>(null);
  // The editor is made once; the callbacks it calls are always the latest ones.
  const latest = useRef(props);
  latest.current = props;

  // Made before the browser paints, so that the compose is first drawn with its body and bar.
  useLayoutEffect(() => {
    const p = latest.current;
    let editor: Editor | null = null;
    const handOut = (files: FileList | null | undefined): boolean => {
      const { images, others } = splitFiles(files);
      if (!images.length && !others.length) return false;
      if (images.length) latest.current.onImages?.(images);
      if (others.length) latest.current.onFiles?.(others);
      return true;
    };
    editor = createBodyEditor({
      element: host.current!,
      injectCSS: false,
      // Nothing here listens for the toolkit's delete events, which cost a diff of every edit.
      enableCoreExtensions: { delete: false },
      extensions: composeExtensions({ resolveUrl: p.resolveUrl, emojiBase: p.emojiBase, onLinkKey: () => latest.current.onLinkKey?.() }),
      editorProps: {
        attributes: { "aria-label": "Message body", role: "textbox", "aria-multiline": "true", spellcheck: "true", class: "mv-body-editor" },
        transformPastedHTML,
        handlePaste: (_view, event) => handOut(event.clipboardData?.files),
        handleDrop: (_view, event, _slice, moved) => {
          if (moved) return false;
          const dt = (event as DragEvent).dataTransfer;
          if (!dt?.files?.length) return false;
          event.preventDefault();
          return handOut(dt.files);
        },
      },
      onUpdate: () => latest.current.onChange?.(),
      onFocus: () => latest.current.onFocus?.(),
    }, p.initialHtml, p.initialQuote);
    const handle = editorHandle(() => editor);
    if (p.initialSelection) handle.setSelection(p.initialSelection.from, p.initialSelection.to);
    if (p.autoFocus) {
      editor.view.focus();
      editor.view.dispatch(editor.state.tr.scrollIntoView().setMeta("addToHistory", false));
    }
    p.onReady?.(handle);
    return () => {
      const e = editor;
      editor = null;
      e?.destroy();
    };
  }, []);

  return <div className="mv-body-host" ref={host} />;
}

export interface PlainTextAreaProps {
  text: string;
  selection: Selection;
  autoFocus?: boolean;
  onText: (text: string, selection: Selection) => void;
  onSelection: (selection: Selection) => void;
  onFocus: () => void;
  areaRef?: MutableRefObject<HTMLTextAreaElement | null>;
}

export function PlainTextArea({ text, selection, autoFocus, onText, onSelection, onFocus, areaRef }: PlainTextAreaProps) {
  const area = useRef<HTMLTextAreaElement | null>(null);
  useEffect(() => {
    const a = area.current!;
    const n = a.value.length;
    a.setSelectionRange(Math.min(selection.from, n), Math.min(selection.to, n));
    if (autoFocus) a.focus();
    // Only when the area is made: later selections are the user's.
  }, []);
  const sel = (a: HTMLTextAreaElement): Selection => ({ from: a.selectionStart, to: a.selectionEnd });
  return (
    <textarea
      ref={(el) => {
        area.current = el;
        if (areaRef) areaRef.current = el;
      }}
      className="mv-plain"
      aria-label="Message body"
      spellCheck
      value={text}
      onChange={(e) => onText(e.target.value, sel(e.target))}
      onSelect={(e) => onSelection(sel(e.currentTarget))}
      onFocus={onFocus}
    />
  );
}
