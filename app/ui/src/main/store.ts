// Small observable records shared by the main window's views.
import { useCallback, useRef, useSyncExternalStore } from "react";

export interface Store<T extends object> {
  get(): T;
  set(patch: Partial<T> | ((cur: T) => Partial<T>)): void;
  subscribe(listener: () => void): () => void;
}

export function createStore<T extends object>(initial: T): Store<T> {
  let state = initial;
  const listeners = new Set<() => void>();
  return {
    get: () => state,
    set(patch) {
      const p = typeof patch === "function" ? patch(state) : patch;
      let changed = false;
      for (const k of Object.keys(p) as (keyof T)[]) {
        if (!Object.is(state[k], p[k])) {
          changed = true;
          break;
        }
      }
      if (!changed) return;
      state = { ...state, ...p };
      for (const l of [...listeners]) l();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

/** Same keys, each equal by identity. */
export function shallow(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  const ka = Object.keys(a);
  const kb = Object.keys(b);
  if (ka.length !== kb.length) return false;
  return ka.every(
    (k) => Object.prototype.hasOwnProperty.call(b, k) && Object.is((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k]),
  );
}

/**
 * The snapshot function behind useStore: it hands back the previously selected value while the
 * new selection is equal to it, so the view renders again only on a real change.
 */
export function selectorSnapshot<T extends object, S>(
  store: Store<T>,
  selector: ((s: T) => S) | (() => (s: T) => S),
  equal: (a: S, b: S) => boolean = Object.is,
  dynamic = false,
): () => S {
  let has = false;
  let lastState: T | undefined;
  let lastSelector: unknown;
  let last: S;
  return () => {
    const state = store.get();
    const sel = dynamic ? (selector as () => (s: T) => S)() : (selector as (s: T) => S);
    if (has && state === lastState && sel === lastSelector) return last;
    const next = sel(state);
    lastState = state;
    lastSelector = sel;
    if (has && equal(last, next)) return last;
    has = true;
    last = next;
    return next;
  };
}

export function useStore<T extends object, S>(
  store: Store<T>,
  selector: (s: T) => S,
  equal?: (a: S, b: S) => boolean,
): S {
  // The selector is usually an inline function; the snapshot keeps the one of the latest render.
  const sel = useRef(selector);
  sel.current = selector;
  const snap = useRef<{ store: Store<T>; get: () => S } | null>(null);
  if (!snap.current || snap.current.store !== store) {
    snap.current = { store, get: selectorSnapshot(store, () => sel.current, equal, true) };
  }
  const subscribe = useCallback((l: () => void) => store.subscribe(l), [store]);
  return useSyncExternalStore(subscribe, snap.current.get, snap.current.get);
}
