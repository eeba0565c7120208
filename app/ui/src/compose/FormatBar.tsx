// The formatting toolbar above the body editor. Every control keeps the focus in the editor.
import type { Editor } from "@tiptap/core";
import { redoDepth, undoDepth } from "@tiptap/pm/history";
import {
  Baseline,
  Bold,
  Highlighter,
  Italic,
  Link as LinkIcon,
  List,
  ListOrdered,
  Redo2,
  RemoveFormatting,
  Smile,
  Strikethrough,
  Underline,
  Undo2,
} from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { EmojiText } from "../emoji/EmojiText";

export const FONTS: { label: string; value: string | null }[] = [
  { label: "Default", value: null },
  { label: "Calibri", value: "Calibri, Carlito, sans-serif" },
  { label: "Arial", value: 'Arial, "Liberation Sans", sans-serif' },
  { label: "Times New Roman", value: '"Times New Roman", "Liberation Serif", serif' },
  { label: "Cambria", value: "Cambria, Caladea, serif" },
  { label: "Courier New", value: '"Courier New", "Liberation Mono", monospace' },
];
export const SIZES = ["10px", "12px", "14px", "16px", "20px", "24px", "32px"];
export const TEXT_COLOURS = ["#000000", "#444444", "#c00000", "#e36c09", "#9a7d00", "#00803c", "#0b5cad", "#7030a0"];
export const HIGHLIGHTS = ["#fff59d", "#c8f7c5", "#cfe8ff", "#ffd6e7", "#ffe0b2"];
export const EMOJI = "😀 😂 🙂 😉 😍 🤔 😮 😢 👍 👎 👏 🙏 🎉 ✅ ❌ ⚠️ 🔥 💡 📎 📅 ☕ 🚀 ❤️ 👀".split(" ");

type Popup = "colour" | "highlight" | "link" | "emoji" | null;

/** The target a link form's text stands for: null removes the link. */
export function linkTarget(text: string): string | null {
  const t = text.trim();
  if (t === "" || t === "https://") return null;
  return /^(?:https?|mailto):/i.test(t) ? t : `https://${t}`;
}

/** Applies a link form's text to the editor's selection. */
export function applyLink(editor: Editor, text: string): void {
  const href = linkTarget(text);
  const chain = editor.chain().focus();
  if (href === null) {
    chain.extendMarkRange("link").unsetLink().run();
    return;
  }
  const { empty } = editor.state.selection;
  if (empty && !editor.isActive("link")) {
    chain.insertContent({ type: "text", text: href, marks: [{ type: "link", attrs: { href } }] }).run();
    return;
  }
  chain.extendMarkRange("link").setLink({ href }).run();
}

/** What the bar shows of the editor's state; the bar is drawn again only when this changes. */
interface BarState {
  bold: boolean;
  italic: boolean;
  underline: boolean;
  strike: boolean;
  bulletList: boolean;
  orderedList: boolean;
  link: boolean;
  linkHref: string | undefined;
  fontFamily: string | undefined;
  fontSize: string | undefined;
  canUndo: boolean;
  canRedo: boolean;
}

function barState(editor: Editor): BarState {
  const style = editor.getAttributes("textStyle") as { fontFamily?: string; fontSize?: string };
  const link = editor.isActive("link");
  return {
    bold: editor.isActive("bold"),
    italic: editor.isActive("italic"),
    underline: editor.isActive("underline"),
    strike: editor.isActive("strike"),
    bulletList: editor.isActive("bulletList"),
    orderedList: editor.isActive("orderedList"),
    link,
    linkHref: link ? (editor.getAttributes("link").href as string | undefined) : undefined,
    fontFamily: style.fontFamily,
    fontSize: style.fontSize,
    // What the undo and redo commands test, without a dry run of the command chain.
    canUndo: undoDepth(editor.state) > 0,
    canRedo: redoDepth(editor.state) > 0,
  };
}

const sameBar = (a: BarState, b: BarState) => (Object.keys(a) as (keyof BarState)[]).every((k) => a[k] === b[k]);

/**
 * The bar's view of the editor, read after every transaction. Typing mostly leaves it as it was,
 * and then the bar is not drawn again on the key's path.
 */
function useBarState(editor: Editor): BarState {
  const [state, setState] = useState(() => barState(editor));
  useEffect(() => {
    let last = barState(editor);
    setState(last);
    const update = () => {
      const next = barState(editor);
      if (sameBar(next, last)) return;
      last = next;
      setState(next);
    };
    editor.on("transaction", update);
    return () => void editor.off("transaction", update);
  }, [editor]);
  return state;
}

/** Shifts a popup opened under a tool left as far as needed to stay inside the compose pane and the window. */
function keepInside(el: HTMLElement | null): void {
  if (!el) return;
  el.style.left = "";
  const pane = el.closest(".mv-compose")?.getBoundingClientRect();
  const right = Math.min(pane?.right ?? Infinity, document.documentElement.clientWidth) - 4;
  const left = (pane?.left ?? 0) + 4;
  const r = el.getBoundingClientRect();
  const shift = Math.min(r.right - right, r.left - left);
  if (shift > 0) el.style.left = `${-shift}px`;
}

function Tool(props: { label: string; pressed?: boolean; disabled?: boolean; onClick: () => void; children: ReactNode; popup?: boolean }) {
  return (
    <button
      type="button"
      className="mv-tool"
      title={props.label}
      aria-label={props.label}
      aria-pressed={props.pressed}
      aria-haspopup={props.popup ? "true" : undefined}
      disabled={props.disabled}
      onMouseDown={(e) => e.preventDefault()}
      onClick={props.onClick}
    >
      {props.children}
    </button>
  );
}

/** A tool that opens a grid of colour swatches with one more button that clears the colour (null). */
function SwatchMenu(props: {
  label: string;
  icon: ReactNode;
  colours: readonly string[];
  clearLabel: string;
  open: boolean;
  onToggle: () => void;
  onPick: (colour: string | null) => void;
}) {
  return (
    <span className="mv-popup-anchor">
      <Tool label={props.label} popup pressed={props.open} onClick={props.onToggle}>
        {props.icon}
      </Tool>
      {props.open && (
        <div ref={keepInside} className="mv-popup mv-swatches" role="dialog" aria-label={props.label}>
          {props.colours.map((c) => (
            <button
              key={c}
              type="button"
              className="mv-swatch"
              title={c}
              aria-label={c}
              style={{ background: c }}
              onMouseDown={(e) => e.preventDefault()}
              onClick={() => props.onPick(c)}
            />
          ))}
          <button type="button" className="mv-swatch-wide" onMouseDown={(e) => e.preventDefault()} onClick={() => props.onPick(null)}>
            {props.clearLabel}
          </button>
        </div>
      )}
    </span>
  );
}

export interface FormatBarProps {
  editor: Editor;
  /** Set when Ctrl+K in the body asks for the link form. */
  linkRequest?: number;
}

export function FormatBar({ editor, linkRequest = 0 }: FormatBarProps) {
  const bar = useBarState(editor);
  const [popup, setPopup] = useState<Popup>(null);
  const toggle = (p: Popup) => setPopup((cur) => (cur === p ? null : p));
  const run = () => editor.chain().focus();
  useEffect(() => {
    if (linkRequest) setPopup("link");
  }, [linkRequest]);

  const font = FONTS.find((f) => f.value !== null && f.value === bar.fontFamily)?.label ?? "Default";
  const size = bar.fontSize && SIZES.includes(bar.fontSize) ? bar.fontSize : "";

  return (
    <div className="mv-formatbar" role="toolbar" aria-label="Formatting">
      <select
        className="mv-tool-select"
        title="Font"
        aria-label="Font"
        value={font}
        onChange={(e) => {
          const f = FONTS.find((x) => x.label === e.target.value);
          if (f?.value) run().setFontFamily(f.value).run();
          else run().unsetFontFamily().run();
        }}
      >
        {FONTS.map((f) => (
          <option key={f.label} value={f.label}>
            {f.label}
          </option>
        ))}
      </select>
      <select
        className="mv-tool-select"
        title="Font size"
        aria-label="Font size"
        value={size}
        onChange={(e) => {
          if (e.target.value) run().setFontSize(e.target.value).run();
          else run().unsetFontSize().run();
        }}
      >
        <option value="">Size</option>
        {SIZES.map((s) => (
          <option key={s} value={s}>
            {s.replace("px", "")}
          </option>
        ))}
      </select>
      <span className="mv-sep" />
      <Tool label="Bold (Ctrl+B)" pressed={bar.bold} onClick={() => run().toggleBold().run()}>
        <Bold size={16} aria-hidden />
      </Tool>
      <Tool label="Italic (Ctrl+I)" pressed={bar.italic} onClick={() => run().toggleItalic().run()}>
        <Italic size={16} aria-hidden />
      </Tool>
      <Tool label="Underline (Ctrl+U)" pressed={bar.underline} onClick={() => run().toggleUnderline().run()}>
        <Underline size={16} aria-hidden />
      </Tool>
      <Tool label="Strikethrough (Ctrl+Shift+S)" pressed={bar.strike} onClick={() => run().toggleStrike().run()}>
        <Strikethrough size={16} aria-hidden />
      </Tool>
      <SwatchMenu
        label="Font colour"
        icon={<Baseline size={16} aria-hidden />}
        colours={TEXT_COLOURS}
        clearLabel="Automatic"
        open={popup === "colour"}
        onToggle={() => toggle("colour")}
        onPick={(c) => {
          (c === null ? run().unsetColor() : run().setColor(c)).run();
          setPopup(null);
        }}
      />
      <SwatchMenu
        label="Highlight"
        icon={<Highlighter size={16} aria-hidden />}
        colours={HIGHLIGHTS}
        clearLabel="None"
        open={popup === "highlight"}
        onToggle={() => toggle("highlight")}
        onPick={(c) => {
          (c === null ? run().unsetBackgroundColor() : run().setBackgroundColor(c)).run();
          setPopup(null);
        }}
      />
      <span className="mv-sep" />
      <Tool label="Bulleted list (Ctrl+Shift+8)" pressed={bar.bulletList} onClick={() => run().toggleBulletList().run()}>
        <List size={16} aria-hidden />
      </Tool>
      <Tool label="Numbered list (Ctrl+Shift+7)" pressed={bar.orderedList} onClick={() => run().toggleOrderedList().run()}>
        <ListOrdered size={16} aria-hidden />
      </Tool>
      <span className="mv-popup-anchor">
        <Tool label="Link (Ctrl+K)" popup pressed={bar.link || popup === "link"} onClick={() => toggle("link")}>
          <LinkIcon size={16} aria-hidden />
        </Tool>
        {popup === "link" && (
          <LinkForm
            initial={bar.linkHref ?? "https://"}
            onSubmit={(text) => {
              applyLink(editor, text);
              setPopup(null);
            }}
            onCancel={() => {
              setPopup(null);
              editor.commands.focus();
            }}
          />
        )}
      </span>
      <span className="mv-popup-anchor">
        <Tool label="Emoji" popup pressed={popup === "emoji"} onClick={() => toggle("emoji")}>
          <Smile size={16} aria-hidden />
        </Tool>
        {popup === "emoji" && (
          <div ref={keepInside} className="mv-popup mv-emoji-grid" role="dialog" aria-label="Emoji">
            {EMOJI.map((e) => (
              <button
                key={e}
                type="button"
                className="mv-emoji-pick"
                aria-label={e}
                onMouseDown={(ev) => ev.preventDefault()}
                onClick={() => {
                  run().insertContent(e).run();
                  setPopup(null);
                }}
              >
                <EmojiText text={e} />
              </button>
            ))}
          </div>
        )}
      </span>
      <Tool label="Clear formatting" onClick={() => run().unsetAllMarks().clearNodes().run()}>
        <RemoveFormatting size={16} aria-hidden />
      </Tool>
      <span className="mv-sep" />
      <Tool label="Undo (Ctrl+Z)" disabled={!bar.canUndo} onClick={() => run().undo().run()}>
        <Undo2 size={16} aria-hidden />
      </Tool>
      <Tool label="Redo (Ctrl+Y)" disabled={!bar.canRedo} onClick={() => run().redo().run()}>
        <Redo2 size={16} aria-hidden />
      </Tool>
    </div>
  );
}

function LinkForm({ initial, onSubmit, onCancel }: { initial: string; onSubmit: (text: string) => void; onCancel: () => void }) {
  const [text, setText] = useState(initial);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    input.current?.focus();
    input.current?.select();
  }, []);
  return (
    <form
      ref={keepInside}
      className="mv-popup mv-link-form"
      onSubmit={(e) => {
        e.preventDefault();
        onSubmit(text);
      }}
    >
      <input
        ref={input}
        aria-label="Link address"
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            // The form closes before anything else hears the key.
            e.preventDefault();
            e.stopPropagation();
            onCancel();
          }
        }}
      />
      <button type="submit">OK</button>
    </form>
  );
}
