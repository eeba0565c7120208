// The message list on the demo backend in its worker, for the scroll and first-paint benchmarks.
import { createRoot, type Root } from "react-dom/client";
import { getBackend, setBackend } from "../src/backend/holder";
import type { Backend } from "../src/backend/backend";
import { createWorkerBackend } from "../src/demo/workerBackend";
import { FAKE_FOLDER_ID } from "../src/demo/mockBackend";
import { MessageList } from "../src/mail/MessageList";
import { selectionState, selectTarget, listenListEvents } from "../src/mail/selection";
import { MessageListSource } from "../src/mail/sources";
import { accountsState, settingsState } from "../src/main/stores";
import { DEFAULT_SETTINGS } from "../src/demo/data";
import "../src/main/main.css";
import "../src/reader/reader.css";

const stats = { requests: 0, inflight: 0, maxInflight: 0, maxResident: 0 };
let root: Root | null = null;
let host: HTMLElement | null = null;

/** Installs the worker demo with a generated folder of `fake` rows; page requests are counted. */
export async function setUpList(fake: number): Promise<void> {
  const worker = createWorkerBackend({ fakeFolder: fake });
  const counted = new Proxy(worker, {
    get(target, prop) {
      const v = Reflect.get(target, prop) as unknown;
      if (prop !== "messages_page" || typeof v !== "function") return v;
      return (...args: unknown[]) => {
        stats.requests++;
        stats.inflight++;
        stats.maxInflight = Math.max(stats.maxInflight, stats.inflight);
        return (v as (...a: unknown[]) => Promise<unknown>)(...args).finally(() => stats.inflight--);
      };
    },
  }) as Backend;
  setBackend(counted);
  settingsState.set({ settings: { ...DEFAULT_SETTINGS } });
  accountsState.set({ list: await getBackend().account_list(), folders: { 1: await getBackend().folders_list(1) } });
  listenListEvents();
  host = document.createElement("div");
  host.style.cssText = "position:fixed;left:0;top:0;width:640px;height:800px;display:flex";
  document.body.append(host);
}

export function mountList(twoLine: boolean): void {
  root?.unmount();
  root = createRoot(host!);
  root.render(<MessageList twoLine={twoLine} />);
}

function firstDataRow(): boolean {
  return host!.querySelector("[role=option] .mv-msg-from") !== null;
}

const frame = () => new Promise<number>((r) => requestAnimationFrame(r));

/** Opens a folder and resolves with the milliseconds to the first painted frame with a data row. */
export async function openFolder(folderId: number): Promise<number> {
  const t = performance.now();
  selectTarget({ kind: "folder", account_id: 1, folder_id: folderId });
  for (;;) {
    await frame();
    if (firstDataRow()) break;
  }
  // The frame after the one that drew the row: the row has been painted.
  await frame();
  return performance.now() - t;
}

export const FAKE = FAKE_FOLDER_ID;

/** The peer: 5,000 rows of the same text drawn at once by a plain DOM list. */
export async function plainList(rows: number): Promise<number> {
  const t = performance.now();
  const box = document.createElement("div");
  box.style.cssText = "position:fixed;left:700px;top:0;width:600px;height:800px;overflow:auto";
  const frag = document.createDocumentFragment();
  for (let i = 0; i < rows; i++) {
    const r = document.createElement("div");
    r.style.cssText = "height:66px;border-bottom:1px solid #e0e0e0;overflow:hidden";
    const a = document.createElement("div");
    a.textContent = `Sender ${i}  ·  10/28/2026`;
    const b = document.createElement("div");
    b.textContent = `Subject line of message ${i}`;
    const c = document.createElement("div");
    c.textContent = "Hi all, attached is the summary we discussed. Please review before Friday.";
    r.append(a, b, c);
    frag.append(r);
  }
  box.append(frag);
  document.body.append(box);
  await frame();
  await frame();
  const ms = performance.now() - t;
  box.remove();
  return ms;
}

let frames: number[] = [];
let running = false;
let longest = 0;
let observer: PerformanceObserver | null = null;

/** Starts recording frame times and the resident pages of the list's cache. */
export function startFrames(): void {
  frames = [];
  stats.requests = 0;
  stats.maxInflight = 0;
  stats.maxResident = 0;
  running = true;
  longest = 0;
  observer = new PerformanceObserver((l) => {
    for (const e of l.getEntries()) longest = Math.max(longest, e.duration);
  });
  observer.observe({ type: "longtask", buffered: false });
  let last = performance.now();
  const tick = (now: number) => {
    frames.push(now - last);
    last = now;
    const src = selectionState.get().source;
    if (src instanceof MessageListSource) stats.maxResident = Math.max(stats.maxResident, src.cache.pages.size);
    if (running) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
}

export function stopFrames(): {
  frames: number[];
  requests: number;
  maxInflight: number;
  maxResident: number;
  scrollTop: number;
  lastShown: number;
  longestTask: number;
} {
  running = false;
  observer?.disconnect();
  const list = host!.querySelector("[role=listbox]") as HTMLElement;
  const shown = [...list.querySelectorAll("[role=option]")].map((e) => Number(e.getAttribute("aria-posinset")));
  return { frames: frames.slice(1), ...stats, scrollTop: list.scrollTop, lastShown: Math.max(...shown), longestTask: longest };
}
