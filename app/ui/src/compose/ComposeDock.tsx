// The main window's part in composing: it registers the compose opener the other views use,
// reopens the drafts still open at the last exit, and, in a plain browser, holds the compose
// tabs (hidden while there is none).
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { openDockedComposeDemo, setComposeBackend } from "../backend/holder";
import { hasBridge } from "../platform";
import { registerCompose, requestToOptions } from "./composeBridge";
import type { ComposeTabHost } from "./ComposeTabHost";
import { showError } from "../main/actions";
import { composeDockState, uiState } from "../main/stores";
import { expectComposeTabHost, openCompose, restoreComposeWindowsOnce, setComposeTabHost, startComposeTabHost } from "./open";

const NO_HOST = { subscribe: () => () => {}, version: 0 };

/**
 * `shown` is false while another view than mail fills the window: the tabs stay, hidden.
 * `onFocusLeft` takes the keyboard focus when a tab that had it closes (sent, discarded).
 */
export function ComposeDock({ shown = true, onFocusLeft }: { shown?: boolean; onFocusLeft?: () => void }) {
  const el = useRef<HTMLDivElement>(null);
  const [host, setHost] = useState<ComposeTabHost | null>(null);
  const focusLeft = useRef(onFocusLeft);
  focusLeft.current = onFocusLeft;

  useEffect(() => {
    registerCompose((request) => {
      // The calendar and People ask from a view that hides the tabs: show them, as a compose
      // window opened on the desktop shows itself.
      if (!hasBridge()) uiState.set({ view: "mail" });
      return openCompose(requestToOptions(request));
    });
    let gone = false;
    let made: ComposeTabHost | null = null;
    // A compose asked for before the host below exists (New mail clicked at once) waits for it.
    if (!hasBridge()) expectComposeTabHost();
    void (async () => {
      try {
        if (!hasBridge()) {
          // The editor and the demo store load only when the page has composes to show.
          const [backend, { ComposeTabHost }] = await Promise.all([openDockedComposeDemo(), import("./ComposeTabHost")]);
          if (gone) return;
          setComposeBackend(backend);
          made = new ComposeTabHost(el.current!, backend, {}, () => focusLeft.current?.());
          setHost(made);
          // The demo's handle for trying composes out (and for the browser tests).
          (window as unknown as { __morvaneCompose: unknown }).__morvaneCompose = { host: made, backend, open: openCompose };
        }
      } catch (e) {
        console.warn("no compose host:", e);
        if (!gone) setComposeTabHost(null);
        return;
      }
      try {
        await (made ? startComposeTabHost(made) : restoreComposeWindowsOnce());
      } catch (e) {
        showError(e);
      }
    })();
    return () => {
      gone = true;
      registerCompose(null);
      setComposeTabHost(null);
      made?.dispose();
    };
  }, []);

  const source = host ?? NO_HOST;
  useSyncExternalStore(source.subscribe, () => source.version);
  const open = !!host && host.list().length > 0;
  useEffect(() => composeDockState.set({ open }), [open]);
  useEffect(() => () => composeDockState.set({ open: false }), []);
  return <div ref={el} className="mv-compose-dock" hidden={!open || !shown} />;
}
