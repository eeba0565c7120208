// Printing: a received message, and the calendar and contacts documents. Each is built as page
// content in the printing window; the print style sheet hides everything else, and the page is
// printed by the core (`app_print`) in the application, by the browser's print function here.
import { createRoot, type Root } from "react-dom/client";
import { flushSync } from "react-dom";
import type { ReactNode } from "react";
import { isDesktop } from "../backend/holder";
import type { Account, Addr, MessageContent } from "../backend/types";
import { SENT_DATE_OPTIONS } from "../compose/sentDate";
import { invoke } from "../platform";
import { buildDisplayDocument, frameAllowsRemote } from "../reader/displayDocument";
import { formatSize } from "../reader/format";
import { FRAME_SANDBOX, measureFrame, asFrameDocument } from "../reader/frameChannel";
import "./print.css";

export const MESSAGE_HOST_ID = "mv-print-message";
export const PIM_HOST_ID = "pim-print-root";
export const FRAME_WAIT_MS = 3000;
export const IMAGE_WAIT_MS = 2000;
export const CLEAN_UP_MS = 500;

/** Starts the platform's print dialog and waits for it. */
export async function startPrint(): Promise<void> {
  if (isDesktop()) await invoke("app_print");
  else window.print();
}

function host(id: string): HTMLElement {
  let el = document.getElementById(id);
  if (!el) {
    el = document.createElement("div");
    el.id = id;
    document.body.append(el);
  }
  return el;
}

/** "Local Folders", "{name} <{email}>", the bare address, or empty for an unknown account. */
export function accountLabel(account: Account | undefined): string {
  if (!account) return "";
  if (account.id === 0) return "Local Folders";
  return account.display_name ? `${account.display_name} <${account.email}>` : account.email;
}

const person = (a: Addr) => (a.name ? `${a.name} <${a.email}>` : a.email);

/** The header rows of a printed message, in order; Cc and Attachments only when there are some. */
export function messageRows(msg: MessageContent, locale?: string): [string, string][] {
  const sent = new Intl.DateTimeFormat(locale, SENT_DATE_OPTIONS).format(new Date(msg.summary.date));
  const rows: [string, string][] = [
    ["From:", person(msg.summary.from)],
    ["Sent:", sent],
    ["To:", msg.to.map(person).join("; ")],
  ];
  if (msg.cc.length) rows.push(["Cc:", msg.cc.map(person).join("; ")]);
  rows.push(["Subject:", msg.summary.subject]);
  const files = msg.attachments.filter((a) => !(a.inline && a.content_id));
  if (files.length) rows.push(["Attachments:", files.map((a) => `${a.name} (${formatSize(a.size)})`).join("; ")]);
  return rows;
}

const wait = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));
const settled = (img: HTMLImageElement) =>
  img.complete ? Promise.resolve() : new Promise<void>((r) => {
    img.addEventListener("load", () => r(), { once: true });
    img.addEventListener("error", () => r(), { once: true });
  });

let messageBusy = false;

/**
 * The height of a page's text in CSS pixels on US Letter, the shorter of the common papers (with
 * the 14 mm margins). A frame prints as one block that the page end cuts through, so a long
 * message is shown in frames of at most this height, each ending between two lines.
 */
export const PAGE_TEXT_PX = Math.floor(((279.4 - 28) / 25.4) * 96);

export interface Box {
  top: number;
  bottom: number;
}

/**
 * Where to end each slice of a document `total` high: the first slice at most `first` high, the
 * others at most `room`, each cut above any box it would go through, unless the box alone is
 * taller than a slice. The last cut is `total`.
 */
export function pageCuts(boxes: readonly Box[], total: number, first: number, room: number): number[] {
  const cuts: number[] = [];
  let start = 0;
  let limit = Math.max(1, first);
  while (total - start > limit) {
    let cut = start + limit;
    for (let moved = true; moved; ) {
      moved = false;
      for (const b of boxes) {
        if (b.top < cut && b.bottom > cut && b.top > start) {
          cut = b.top;
          moved = true;
        }
      }
    }
    if (cut <= start) cut = start + limit;
    cuts.push(cut);
    start = cut;
    limit = Math.max(1, room);
  }
  cuts.push(total);
  return cuts;
}

/** A print frame's document shown from `from` down, cut at its frame's end (no scroll bar). */
function sliceDocument(doc: string, from: number): string {
  const end = doc.indexOf("</head>");
  if (end < 0) return doc;
  return doc.slice(0, end) + `<style>html{overflow:hidden!important;margin-top:${-from}px!important}</style>` + doc.slice(end);
}

const loadedOnce = (f: HTMLIFrameElement) => new Promise<void>((r) => f.addEventListener("load", () => r(), { once: true }));

/** Shows a document as frames one after another, each a window on the slice between two cuts. */
async function sliceFrame(frame: HTMLIFrameElement, doc: string, cuts: readonly number[]): Promise<void> {
  const frames: HTMLIFrameElement[] = [frame];
  for (let i = 1; i < cuts.length; i++) {
    const next = frame.cloneNode() as HTMLIFrameElement;
    next.srcdoc = sliceDocument(doc, cuts[i - 1]);
    const loaded = loadedOnce(next);
    frames[frames.length - 1].after(next);
    frames.push(next);
    await Promise.race([loaded, wait(FRAME_WAIT_MS)]);
  }
  frames.forEach((f, i) => {
    const from = i === 0 ? 0 : cuts[i - 1];
    f.style.height = `${cuts[i] - from}px`;
  });
}

/**
 * Prints one message: its header block and its display document in a frame that grows to the
 * document's height. A second request while one is printing is dropped. A failure of the print
 * call is passed on to the caller once the host has been emptied.
 */
export async function printMessage(msg: MessageContent, account: Account | undefined): Promise<void> {
  if (messageBusy) return;
  messageBusy = true;
  const el = host(MESSAGE_HOST_ID);
  try {
    const head = document.createElement("div");
    head.className = "mv-print-head";
    const label = document.createElement("div");
    label.className = "mv-print-account";
    label.textContent = accountLabel(account);
    const table = document.createElement("table");
    table.className = "mv-print-rows";
    for (const [k, v] of messageRows(msg)) {
      const tr = table.insertRow();
      const th = document.createElement("th");
      th.textContent = k;
      tr.append(th);
      tr.insertCell().textContent = v;
    }
    const rule = document.createElement("hr");
    rule.className = "mv-print-rule";
    head.append(label, table, rule);
    el.replaceChildren(head);
    document.documentElement.classList.add("mv-printing");
    const frame = document.createElement("iframe");
    frame.setAttribute("sandbox", FRAME_SANDBOX);
    frame.className = "mv-print-frame";
    const loaded = loadedOnce(frame);
    const doc = asFrameDocument(buildDisplayDocument({ html: msg.html, text: msg.text, allowRemote: frameAllowsRemote(msg), forPrint: true }));
    frame.srcdoc = sliceDocument(doc, 0);
    el.append(frame);
    // The frame's load waits for its pictures; the frame is measured once they are in or late.
    await Promise.race([loaded, wait(FRAME_WAIT_MS + IMAGE_WAIT_MS)]);
    const first = await measureFrame(frame, FRAME_WAIT_MS);
    if (first) frame.style.height = `${Math.ceil(first.height) + 8}px`;
    // The lines are measured again in the frame at its full height.
    const laid = first && (await measureFrame(frame, FRAME_WAIT_MS));
    if (laid) {
      const total = Math.ceil(laid.height) + 8;
      frame.style.height = `${total}px`;
      const above = frame.getBoundingClientRect().top - el.getBoundingClientRect().top;
      const cuts = pageCuts(laid.boxes, total, PAGE_TEXT_PX - above, PAGE_TEXT_PX);
      if (cuts.length > 1) await sliceFrame(frame, doc, cuts);
    }
    await startPrint();
  } finally {
    setTimeout(() => {
      el.replaceChildren();
      document.documentElement.classList.remove("mv-printing");
      messageBusy = false;
    }, CLEAN_UP_MS);
  }
}

let pimRoot: Root | null = null;
let pimAfterPrint: (() => void) | null = null;
let savedTitle: string | null = null;

/** Removes the rendered PIM document and the "pim-printing" mark; views call it when they close. */
export function clearPimPrint(): void {
  if (pimAfterPrint) window.removeEventListener("afterprint", pimAfterPrint);
  pimAfterPrint = null;
  document.documentElement.classList.remove("pim-printing");
  if (savedTitle !== null) document.title = savedTitle;
  savedTitle = null;
  pimRoot?.unmount();
  pimRoot = null;
  document.getElementById(PIM_HOST_ID)?.replaceChildren();
}

/** Waits for the images below an element, then for the page's fonts, each at most `limit` ms. */
async function assetsReady(el: HTMLElement, limit: number): Promise<void> {
  await Promise.race([Promise.all([...el.querySelectorAll("img")].map(settled)), wait(limit)]);
  await Promise.race([document.fonts?.ready ?? Promise.resolve(), wait(limit)]);
}

/**
 * Renders a calendar or contacts document into the PIM print host and prints it. Waiting for
 * its pictures and fonts is limited like the message print's, so a print cannot hang; a failing
 * print clears the host and rejects with the failure.
 */
export async function printPim(content: ReactNode, title?: string): Promise<void> {
  clearPimPrint();
  const el = host(PIM_HOST_ID);
  const box = document.createElement("div");
  box.className = "pim-print";
  el.append(box);
  const root = createRoot(box);
  pimRoot = root;
  flushSync(() => root.render(content));
  document.documentElement.classList.add("pim-printing");
  savedTitle = document.title;
  if (title) document.title = title;
  await assetsReady(el, FRAME_WAIT_MS);
  if (pimRoot !== root) return; // cleared meanwhile (the view closed)
  const after = () => {
    if (pimRoot === root) clearPimPrint();
  };
  pimAfterPrint = after;
  window.addEventListener("afterprint", after, { once: true });
  try {
    await startPrint();
  } catch (e) {
    if (pimRoot === root) clearPimPrint();
    throw e;
  }
}
