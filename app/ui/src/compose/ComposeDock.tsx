// The main window's part in composing: it registers the compose opener the other views use,
// reopens the drafts still open at the last exit, and, in a plain browser, holds the compose
// tabs (hidden while there is none).
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { getBackend } from "../backend/holder";
import { hasBridge } from "../platform";
import { setComposeBackend } from "./backend";
import { registerCompose, requestToOptions } from "./composeBridge";
import type { ComposeTabHost } from "./ComposeTabHost";
import { showError } from "../main/actions";
import { openCompose, restoreComposeWindowsOnce, setComposeTabHost } from "./open";

const NO_HOST = { subscribe: () => () => {}, version: 0 };

export function ComposeDock() {
  const el = useRef<HTMLDivElement>(null);
  const [host, setHost] = useState<ComposeTabHost | null>(null);

  useEffect(() => {
    registerCompose((request) => openCompose(requestToOptions(request)));
    let gone = false;
    let made: ComposeTabHost | null = null;
    void (async () => {
      try {
        if (!hasBridge()) {
          // The editor and the demo store load only when the page has composes to show.
          const [{ MockComposeBackend }, { ComposeTabHost }] = await Promise.all([import("../demo/composeMock"), import("./ComposeTabHost")]);
          const backend = await MockComposeBackend.open({ main: getBackend() });
          if (gone) return;
          setComposeBackend(backend);
          made = new ComposeTabHost(el.current!, backend);
          setComposeTabHost(made);
          setHost(made);
          // The demo's handle for trying composes out (and for the browser tests).
          (window as unknown as { __morvaneCompose: unknown }).__morvaneCompose = { host: made, backend, open: openCompose };
        }
      } catch (e) {
        console.warn("no compose host:", e);
        return;
      }
      try {
        await restoreComposeWindowsOnce();
      } catch (e) {
        showError(e);
      }
    })();
    return () => {
      gone = true;
      registerCompose(null);
      if (made) {
        setComposeTabHost(null);
        made.dispose();
      }
    };
  }, []);

  const source = host ?? NO_HOST;
  useSyncExternalStore(source.subscribe, () => source.version);
  const shown = !!host && host.list().length > 0;
  return <div ref={el} className="mv-compose-dock" hidden={!shown} />;
}
