// The chosen theme on the root element of every window of the program. A window that reads the
// settings applies theirs; a copy in local storage, written by the main window whenever it applies
// them, lets a window that does not (the compose page) start in the chosen theme, and carries a
// change to the windows already open: the storage event fires in every other page of the origin.
import type { Settings } from "../backend/types";
import { readLocal, writeLocal } from "./storage";

export const THEME_KEY = "morvane.theme";

type Theme = Settings["theme"];

const isTheme = (v: unknown): v is Theme => v === "system" || v === "light" || v === "dark";

/** The root's theme attribute: none for the system's preference, else "light" or "dark". */
export function setRootTheme(theme: Theme): void {
  const root = document.documentElement;
  if (theme === "system") root.removeAttribute("data-theme");
  else root.setAttribute("data-theme", theme === "dark" ? "dark" : "light");
}

/** Applies the theme in this window and hands it to the program's other windows. */
export function shareTheme(theme: Theme): void {
  setRootTheme(theme);
  if (readLocal(THEME_KEY) !== theme) writeLocal(THEME_KEY, theme);
}

/** Applies the theme last chosen, then every change made in another window. */
export function followTheme(): void {
  const stored = readLocal(THEME_KEY);
  if (isTheme(stored)) setRootTheme(stored);
  const onStorage = (e: StorageEvent) => {
    if (e.key === THEME_KEY && isTheme(e.newValue)) setRootTheme(e.newValue);
  };
  window.addEventListener("storage", onStorage);
}
