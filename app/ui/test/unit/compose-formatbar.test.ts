// @vitest-environment happy-dom
// The format bar's colour menus on a real editor: a swatch colours the selection, the last button
// clears the colour, and each choice closes the menu.
import { Editor } from "@tiptap/core";
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, test } from "vitest";
import { composeExtensions } from "../../src/compose/editor";
import { FormatBar, HIGHLIGHTS, TEXT_COLOURS } from "../../src/compose/FormatBar";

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
