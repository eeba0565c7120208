// @vitest-environment happy-dom
// The format bar's colour menus on a real editor: a swatch colours the selection, the last button
// clears the colour, and each choice closes the menu.
import { Editor } from "@tiptap/core";
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, test } from "vitest";
import { composeExtensions } from "../../src/compose/editor";
import { FONTS, FormatBar, HIGHLIGHTS, TEXT_COLOURS } from "../../src/compose/FormatBar";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let cleanup: (() => void)[] = [];
afterEach(() => {
  for (const c of cleanup) c();
  cleanup = [];
});

function mount(): { editor: Editor; bar: HTMLElement } {
  const element = document.createElement("div");
  const bar = document.createElement("div");
  document.body.append(bar, element);
  const editor = new Editor({ element, injectCSS: false, content: "<p>hello world</p>", extensions: composeExtensions({ resolveUrl: (u) => u, emojiBase: null }) });
  let root: Root;
  act(() => {
    root = createRoot(bar);
    root.render(createElement(FormatBar, { editor }));
  });
  cleanup.push(() => {
    act(() => root.unmount());
    editor.destroy();
    bar.remove();
    element.remove();
  });
  return { editor, bar };
}

const click = (el: Element | null) => {
  expect(el).not.toBeNull();
  act(() => (el as HTMLElement).click());
};

describe("colour menus", () => {
  test.each([
    { tool: "Font colour", colours: TEXT_COLOURS, clear: "Automatic", style: "color" },
    { tool: "Highlight", colours: HIGHLIGHTS, clear: "None", style: "background-color" },
  ])("$tool: a swatch colours the selection, $clear clears it, each closes the menu", ({ tool, colours, clear, style }) => {
    const { editor, bar } = mount();
    act(() => void editor.commands.setTextSelection({ from: 1, to: 6 }));
    const menu = () => bar.querySelector(`[role=dialog][aria-label="${tool}"]`);
    click(bar.querySelector(`button[aria-label="${tool}"]`));
    expect(menu()?.querySelectorAll(".mv-swatch").length).toBe(colours.length);
    click(menu()!.querySelector(`[aria-label="${colours[2]}"]`));
    expect(menu()).toBeNull();
    const coloured = new DOMParser().parseFromString(editor.getHTML(), "text/html").querySelector(`[style*="${style}"]`);
    expect(coloured?.textContent).toBe("hello");
    expect(coloured?.getAttribute("style")).toMatch(new RegExp(`${style}:\\s*(${colours[2]}|rgb)`, "i"));

    act(() => void editor.commands.setTextSelection({ from: 1, to: 6 }));
    click(bar.querySelector(`button[aria-label="${tool}"]`));
    click([...menu()!.querySelectorAll("button")].find((b) => b.textContent === clear) ?? null);
    expect(menu()).toBeNull();
    expect(editor.getHTML()).not.toContain(style);
  });
});

describe("the bar follows the editor", () => {
  const tool = (bar: HTMLElement, label: string) => bar.querySelector(`button[aria-label^="${label}"]`) as HTMLButtonElement;
  const pressed = (bar: HTMLElement, label: string) => tool(bar, label).getAttribute("aria-pressed");
  const select = (bar: HTMLElement, label: string) => (bar.querySelector(`select[aria-label="${label}"]`) as HTMLSelectElement).value;
  const linkHref = (bar: HTMLElement) => {
    click(tool(bar, "Link"));
    const value = (bar.querySelector('input[aria-label="Link address"]') as HTMLInputElement).value;
    click(tool(bar, "Link"));
    return value;
  };
  type Step = [string, (e: Editor) => unknown, (bar: HTMLElement) => unknown, unknown];
  // Each step changes one thing the bar shows, and the bar must show it.
  const steps: Step[] = [
    ["nothing to undo or redo at first", () => null, (b) => [tool(b, "Undo").disabled, tool(b, "Redo").disabled], [true, true]],
    ["typing can be undone", (e) => e.chain().setTextSelection(12).insertContent("!").run(), (b) => tool(b, "Undo").disabled, false],
    ["bold", (e) => e.chain().setTextSelection({ from: 1, to: 6 }).toggleBold().run(), (b) => pressed(b, "Bold"), "true"],
    ["italic", (e) => e.commands.toggleItalic(), (b) => pressed(b, "Italic"), "true"],
    ["underline", (e) => e.commands.toggleUnderline(), (b) => pressed(b, "Underline"), "true"],
    ["strike", (e) => e.commands.toggleStrike(), (b) => pressed(b, "Strikethrough"), "true"],
    ["font", (e) => e.commands.setFontFamily(FONTS[2].value!), (b) => select(b, "Font"), FONTS[2].label],
    ["font size", (e) => e.commands.setFontSize("20px"), (b) => select(b, "Font size"), "20px"],
    ["link", (e) => e.commands.setLink({ href: "https://a.example" }), (b) => [pressed(b, "Link"), linkHref(b)], ["true", "https://a.example"]],
    ["another link target", (e) => e.commands.setLink({ href: "https://b.example" }), linkHref, "https://b.example"],
    ["bulleted list", (e) => e.commands.toggleBulletList(), (b) => pressed(b, "Bulleted list"), "true"],
    ["numbered list", (e) => e.commands.toggleOrderedList(), (b) => [pressed(b, "Numbered list"), pressed(b, "Bulleted list")], ["true", "false"]],
    ["an undo can be redone", (e) => e.commands.undo(), (b) => tool(b, "Redo").disabled, false],
    [
      "the caret in plain text",
      (e) => e.commands.setTextSelection(9),
      (b) => [pressed(b, "Bold"), pressed(b, "Italic"), pressed(b, "Link"), select(b, "Font"), select(b, "Font size")],
      ["false", "false", "false", "Default", ""],
    ],
  ];

  test("marks, lists, link, font and size at the caret, and undo and redo as the history allows", () => {
    const { editor, bar } = mount();
    for (const [name, change, probe, expected] of steps) {
      act(() => void change(editor));
      expect([name, probe(bar)]).toEqual([name, expected]);
    }
  });
});
