// Files into and out of the PIM views: drops, the import pickers and the export's save step.
import { useEffect, useRef, useState, type RefObject } from "react";
import { isDesktop } from "../../backend/holder";
import { onDragDrop, openDialog, saveDialog } from "../../platform";
import { mockReadFile, mockRegisterFile } from "../api/pim";

export type PimFileKind = "ics" | "vcf";

/** The core imports these two kinds only, so nothing else is offered or taken from a drop. */
const ACCEPTED_EXTENSIONS = ["ics", "vcf"];
const ACCEPTED = new RegExp(`\\.(?:${ACCEPTED_EXTENSIONS.join("|")})$`, "i");
export const REFUSED_FILES = "Only .ics and .vcf files can be imported.";

export function acceptedImportName(name: string): boolean {
  return ACCEPTED.test(name);
}

/** The accepted names of a drop, and whether any other was left out. */
export function sortDrop<T>(items: readonly T[], name: (item: T) => string): { accepted: T[]; refused: boolean } {
  const accepted = items.filter((i) => acceptedImportName(name(i)));
  return { accepted, refused: accepted.length < items.length };
}

const baseName = (path: string) => path.split(/[\\/]/).pop() ?? path;

async function registerFiles(files: readonly File[]): Promise<string[]> {
  return Promise.all(files.map(async (f) => mockRegisterFile(f.name, await f.text())));
}

export const FILTERS: Record<PimFileKind, { name: string; extensions: string[] }> = {
  ics: { name: "iCalendar", extensions: ["ics"] },
  vcf: { name: "vCard", extensions: ["vcf"] },
};

/**
 * The filters of the import dialog: every kind a drop takes (either view imports both, each into
 * its own kind of folder), then the view's own kind and the other one.
 */
export function importFilters(kind: PimFileKind): { name: string; extensions: string[] }[] {
  const other: PimFileKind = kind === "ics" ? "vcf" : "ics";
  return [{ name: "iCalendar and vCard", extensions: [...ACCEPTED_EXTENSIONS] }, FILTERS[kind], FILTERS[other]];
}

/** Lets the user choose files to import; their paths, empty when nothing was chosen. */
export async function pickFiles(kind: PimFileKind): Promise<string[]> {
  if (isDesktop()) return (await openDialog({ multiple: true, filters: importFilters(kind) })) ?? [];
  return new Promise((resolve) => {
    const input = document.createElement("input");
    input.type = "file";
    input.multiple = true;
    input.accept = ACCEPTED_EXTENSIONS.map((e) => `.${e}`).join(",");
    input.style.display = "none";
    input.addEventListener("change", () => {
      const files = [...(input.files ?? [])].filter((f) => acceptedImportName(f.name));
      input.remove();
      registerFiles(files).then(resolve, () => resolve([]));
    });
    input.addEventListener("cancel", () => {
      input.remove();
      resolve([]);
    });
    document.body.append(input);
    input.click();
  });
}

/**
 * Writes an export: to the place the user chooses in the application, or in the browser to
 * the demo's file table, each written file then offered as a download.
 */
export async function saveExport(
  kind: PimFileKind,
  defaultName: string,
  write: (path: string | null) => Promise<string[]>,
): Promise<{ paths: string[]; revealed: false } | null> {
  if (isDesktop()) {
    const path = await saveDialog({ defaultPath: defaultName, filters: [FILTERS[kind]] });
    if (!path) return null;
    return { paths: await write(path), revealed: false };
  }
  const paths = await write(defaultName);
  for (const path of paths) {
    const file = await mockReadFile(path);
    if (!file) continue;
    const url = URL.createObjectURL(new Blob([file.text], { type: kind === "ics" ? "text/calendar" : "text/vcard" }));
    const a = document.createElement("a");
    a.href = url;
    a.download = paths.length === 1 ? defaultName : file.name || baseName(path);
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
  }
  return { paths, revealed: false };
}

/**
 * Files dropped on an element: the application's native drops, or the browser's own drag
 * events. Answers whether files are being dragged over the element.
 */
export function useDropTarget(
  element: RefObject<HTMLElement | null>,
  onPaths: (paths: string[]) => void,
  enabled = true,
  onRefused?: (message: string) => void,
): boolean {
  const [over, setOver] = useState(false);
  const handlers = useRef({ onPaths, onRefused });
  handlers.current = { onPaths, onRefused };
  useEffect(() => {
    if (!enabled) return;
    const deliver = (paths: string[]) => {
      if (paths.length) handlers.current.onPaths(paths);
    };
    const refuse = () => handlers.current.onRefused?.(REFUSED_FILES);
    if (isDesktop()) {
      const inside = (p: { x: number; y: number }) => {
        const el = element.current;
        if (!el) return false;
        const r = el.getBoundingClientRect();
        const x = p.x / (window.devicePixelRatio || 1);
        const y = p.y / (window.devicePixelRatio || 1);
        return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
      };
      return onDragDrop((e) => {
        if (e.type === "leave") setOver(false);
        else if (e.type === "enter" || e.type === "over") setOver(inside(e.position));
        else {
          setOver(false);
          if (!inside(e.position)) return;
          const { accepted, refused } = sortDrop(e.paths, baseName);
          if (refused) refuse();
          deliver(accepted);
        }
      });
    }
    const el = element.current;
    if (!el) return;
    let depth = 0;
    const hasFiles = (e: DragEvent) => [...(e.dataTransfer?.types ?? [])].includes("Files");
    const enter = (e: DragEvent) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      depth++;
      setOver(true);
    };
    const overHandler = (e: DragEvent) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      if (e.dataTransfer) e.dataTransfer.dropEffect = "copy";
    };
    const leave = (e: DragEvent) => {
      if (!hasFiles(e)) return;
      depth = Math.max(0, depth - 1);
      if (depth === 0) setOver(false);
    };
    const drop = (e: DragEvent) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      depth = 0;
      setOver(false);
      const { accepted, refused } = sortDrop([...(e.dataTransfer?.files ?? [])], (f) => f.name);
      if (refused) refuse();
      registerFiles(accepted).then(deliver, () => undefined);
    };
    el.addEventListener("dragenter", enter);
    el.addEventListener("dragover", overHandler);
    el.addEventListener("dragleave", leave);
    el.addEventListener("drop", drop);
    return () => {
      el.removeEventListener("dragenter", enter);
      el.removeEventListener("dragover", overHandler);
      el.removeEventListener("dragleave", leave);
      el.removeEventListener("drop", drop);
    };
  }, [element, enabled]);
  return over;
}
