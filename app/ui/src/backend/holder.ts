// The page's one backend object and its request-id counter. Every page calls initBackend once
// before it renders; views then reach the backend through getBackend. The compose backend is
// chosen here too: these are the only places that pick between the desktop and the demo.
import type { ComposeBackend } from "../compose/types";
import { hasBridge } from "../platform";
import type { Backend } from "./backend";
import { createBatcher, type Batcher, type Scheduler } from "./batching";
import type { Listener } from "./types";

let installed: Backend | null = null;
let batcher: Batcher | null = null;
let lastRequestId = 0;

/** Installs the backend behind the event-batching wrapper; a second call replaces it. */
export function setBackend(backend: Backend, scheduler?: Scheduler): Backend {
  const queue = (batcher = scheduler ? createBatcher(scheduler) : (batcher ?? createBatcher()));
  const listen = (event: string, cb: Listener) =>
    backend.listen(event, (payload) => queue.push(cb, payload));
  // A proxy rather than a copy: the worker demo's object answers every operation name lazily.
  installed = new Proxy(backend, {
    get(target, prop) {
      if (prop === "listen") return listen;
      const v = Reflect.get(target, prop, target);
      return typeof v === "function" ? v.bind(target) : v;
    },
  });
  return installed;
}

export function getBackend(): Backend {
  if (!installed) throw new Error("backend not initialised");
  return installed;
}

/** Removes the installed backend (tests). */
export function resetBackend(): void {
  installed = null;
  batcher = null;
}

export function isDesktop(): boolean {
  return hasBridge();
}

/** The next request id of this page: 1, 2, 3, … (kept below 2^53). */
export function nextRequestId(): number {
  lastRequestId = lastRequestId >= Number.MAX_SAFE_INTEGER ? 1 : lastRequestId + 1;
  return lastRequestId;
}

function pageNumber(params: URLSearchParams, name: string): number {
  const n = Number(params.get(name) ?? 0);
  return Number.isFinite(n) && n > 0 ? n : 0;
}

/** Chooses and installs the page's backend: desktop, worker demo, or in-page demo. */
export async function initBackend(): Promise<Backend> {
  if (isDesktop()) {
    const { createDesktopBackend } = await import("./desktopBackend");
    return setBackend(createDesktopBackend());
  }
  const params = new URLSearchParams(window.location.search);
  const { parseInstant, startClockAt } = await import("../demo/clock.js");
  const at = parseInstant(params.get("now"));
  if (at !== null) startClockAt(window, at);
  let mock: Backend;
  if (typeof Worker !== "undefined" && params.get("inpage") !== "1") {
    const { createWorkerBackend } = await import("../demo/workerBackend");
    mock = createWorkerBackend({
      newMailEvery: pageNumber(params, "newmail"),
      syncCycleEvery: pageNumber(params, "sync"),
      fakeFolder: pageNumber(params, "fake"),
    });
  } else {
    const { createMockBackend } = await import("../demo/mockBackend");
    mock = createMockBackend({ persist: false });
  }
  (window as unknown as { __mock: Backend }).__mock = mock;
  return setBackend(mock);
}

let composeInstalled: ComposeBackend | null = null;
let composeChoosing: Promise<ComposeBackend> | null = null;

/**
 * The page's compose backend: the one installed with setComposeBackend, else the desktop one
 * inside the shell, else the browser demo. Chosen once; later calls answer the same object.
 */
export function composeBackend(): Promise<ComposeBackend> {
  if (composeInstalled) return Promise.resolve(composeInstalled);
  if (!composeChoosing) {
    composeChoosing = (async () => {
      let b: ComposeBackend;
      if (hasBridge()) {
        const { IpcComposeBackend } = await import("../compose/ipcBackend");
        b = new IpcComposeBackend();
      } else {
        const { MockComposeBackend } = await import("../demo/composeMock");
        b = await MockComposeBackend.open();
      }
      // A backend installed while this one was being made wins.
      if (!composeInstalled) composeInstalled = b;
      return composeInstalled;
    })();
    composeChoosing.catch(() => (composeChoosing = null));
  }
  return composeChoosing;
}

/** Installs the backend composeBackend answers from now on (the main window's in-page tabs). */
export function setComposeBackend(backend: ComposeBackend | null): void {
  composeInstalled = backend;
  composeChoosing = null;
}

/** The browser demo's compose backend docked in the main window, over the installed backend. */
export async function openDockedComposeDemo(): Promise<ComposeBackend> {
  const { MockComposeBackend } = await import("../demo/composeMock");
  return MockComposeBackend.open({ main: getBackend() });
}
