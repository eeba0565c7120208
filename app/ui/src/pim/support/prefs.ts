// The calendar's and contacts' preferences of this browser profile, in local storage.
import { useSyncExternalStore } from "react";
import { readJson, writeLocal } from "../../main/storage";

export type CalView = "day" | "workweek" | "week" | "month" | "agenda";

export interface PimPrefs {
  hidden: string[];
  colors: Record<string, string>;
  lastEventFolder: string | null;
  lastContactFolder: string | null;
  calView: CalView;
  weekStart: number;
  workStart: number;
  workEnd: number;
  workDays: number[];
  displayZone: string | null;
  collapsedAccounts: string[];
}

export const PREFS_STORAGE_KEY = "morvane.pim.prefs";

export function defaultPrefs(): PimPrefs {
  return {
    hidden: [],
    colors: {},
    lastEventFolder: null,
    lastContactFolder: null,
    calView: "week",
    weekStart: 0,
    workStart: 480,
    workEnd: 1020,
    workDays: [1, 2, 3, 4, 5],
    displayZone: null,
    collapsedAccounts: [],
  };
}

let current: PimPrefs | null = null;
const listeners = new Set<() => void>();

function notify(): void {
  for (const l of [...listeners]) l();
}

export function getPrefs(): PimPrefs {
  if (!current) {
    const stored = readJson(PREFS_STORAGE_KEY);
    current = { ...defaultPrefs(), ...(stored && typeof stored === "object" && !Array.isArray(stored) ? (stored as Partial<PimPrefs>) : {}) };
  }
  return current;
}

export function setPrefs(partial: Partial<PimPrefs>): void {
  current = { ...getPrefs(), ...partial };
  writeLocal(PREFS_STORAGE_KEY, JSON.stringify(current));
  notify();
}

/** The defaults with the given fields, for this page only (nothing is written). */
export function resetPrefs(partial: Partial<PimPrefs> = {}): void {
  current = { ...defaultPrefs(), ...partial };
  notify();
}

export function subscribePrefs(cb: () => void): () => void {
  listeners.add(cb);
  return () => void listeners.delete(cb);
}

/** Forgets the page's copy so that the next read is from storage again (tests). */
export function forgetPrefs(): void {
  current = null;
}

export function usePrefs(): [PimPrefs, (partial: Partial<PimPrefs>) => void] {
  const prefs = useSyncExternalStore(subscribePrefs, getPrefs, getPrefs);
  return [prefs, setPrefs];
}
