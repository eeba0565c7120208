// The web view's undo history belongs to the whole page: Ctrl+Z pressed on a list row would undo
// the last edit of a field elsewhere, focusing that field and changing its text (an earlier
// search, run again). Undo and redo keys act only inside the field or editor that has the focus.

function editable(t: EventTarget | null): boolean {
  if (!(t instanceof HTMLElement)) return false;
  return t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.isContentEditable;
}

export function undoOutsideFields(e: KeyboardEvent): void {
  if (!(e.ctrlKey || e.metaKey) || e.altKey) return;
  const k = e.key.toLowerCase();
  if ((k === "z" || k === "y") && !editable(e.target)) e.preventDefault();
}
