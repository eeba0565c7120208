// A mail frame as the reading pane fills it, for the font tests: showMail renders a message and
// answers once the frame's fonts have settled, with what the frame says about its faces.
import { buildDisplayDocument } from "../../../src/reader/displayDocument";

interface FaceState {
  family: string;
  weight: string;
  style: string;
  status: string;
  sizeAdjust: string | null;
}

async function showMail(html: string): Promise<FaceState[]> {
  const frame = document.getElementById("mail") as HTMLIFrameElement;
  const loaded = new Promise((ok) => frame.addEventListener("load", ok, { once: true }));
  frame.srcdoc = buildDisplayDocument({ html, allowRemote: false, emojiBase: null });
  await loaded;
  const doc = frame.contentDocument!;
  // Layout asks for the faces; ready settles once every requested one has loaded or failed.
  doc.body.getBoundingClientRect();
  await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
  await doc.fonts.ready;
  return [...doc.fonts].map((f) => ({
    family: f.family.replace(/^"|"$/g, ""),
    weight: f.weight,
    style: f.style,
    status: f.status,
    sizeAdjust: (f as FontFace & { sizeAdjust?: string }).sizeAdjust ?? null,
  }));
}

function boxHeight(id: string): number {
  const frame = document.getElementById("mail") as HTMLIFrameElement;
  return frame.contentDocument!.getElementById(id)!.getBoundingClientRect().height;
}

Object.assign(window, { showMail, boxHeight });
