// The compose window's page: its message from the page address, and the ties between the window
// and the message (title, position and size, closing, files dropped from the desktop, the file
// dialog).
import { createRoot } from "react-dom/client";
import {
  destroyOwnWindow,
  errorText,
  hasBridge,
  invoke,
  onCloseRequested,
  onDragDrop,
  onMoved,
  onResized,
  openDialog,
  setOwnTitle,
} from "../platform";
import { composeBackend } from "../backend/holder";
import { CloseGuard, ComposeView } from "./ComposeView";
import { ComposeController } from "./controller";
import { COMPOSE_TITLE, openCompose, parseComposeHash } from "./open";
import type { DraftWindow } from "./types";

export const GEOMETRY_DELAY_MS = 400;
export const UNTITLED = "Untitled message";
const INLINE_IMAGE = /\.(?:png|jpe?g|gif|webp|bmp)$/i;

/** The window title of a compose: its subject, trimmed, or "Untitled message". */
export function composeTitle(subject: string): string {
  return subject.trim() || UNTITLED;
}

/**
 * The window's place and size in logical pixels, rounded. A shell that reports no outer
 * position (Wayland) gives a geometry without one.
 */
export async function readGeometry(): Promise<{ geometry: DraftWindow; scale: number }> {
  const [scaleRaw, pos, size, maximized] = await Promise.all([
    invoke<number>("plugin:window|scale_factor"),
    invoke<{ x: number; y: number } | null>("plugin:window|outer_position").catch(() => null),
    invoke<{ width: number; height: number }>("plugin:window|inner_size"),
    invoke<boolean>("plugin:window|is_maximized"),
  ]);
  const scale = typeof scaleRaw === "number" && scaleRaw > 0 ? scaleRaw : 1;
  const known = pos != null && Number.isFinite(pos.x) && Number.isFinite(pos.y);
  return {
    scale,
    geometry: {
      x: known ? Math.round(pos.x / scale) : null,
      y: known ? Math.round(pos.y / scale) : null,
      width: Math.round(size.width / scale),
      height: Math.round(size.height / scale),
      maximized: !!maximized,
    },
  };
}

function pickFiles(): Promise<string[]> {
  return openDialog({ title: "Attach files", multiple: true, directory: false }).then((r) => r ?? []);
}

/** Starts the compose page in the element `rootId`. */
export async function startComposePage(rootId = "compose-root"): Promise<ComposeController | null> {
  const el = document.getElementById(rootId);
  if (!el) throw new Error(`no element #${rootId}`);
  const root = createRoot(el);
  let backend;
  try {
    backend = await composeBackend();
  } catch (e) {
    root.render(<p role="alert">Couldn't open the draft: {errorText(e)}</p>);
    return null;
  }
  const desktop = hasBridge();
  const controller = new ComposeController(backend, parseComposeHash(window.location.hash));
  const guard = new CloseGuard(controller);
  const destroy = () => void destroyOwnWindow().catch((e) => console.error("could not close the window:", e));

  root.render(
    <ComposeView
      controller={controller}
      backend={backend}
      guard={guard}
      onClosed={destroy}
      onOpenDraft={(accountId, draftId) => void openCompose({ accountId, draftId }).catch((e) => console.error(errorText(e)))}
      pickFiles={desktop ? pickFiles : undefined}
    />,
  );

  // The title: "New message" until the message has had a subject, then the subject.
  let title = COMPOSE_TITLE;
  let named = false;
  controller.store.subscribe(() => {
    const s = controller.state;
    if (!s.ready) return;
    named ||= s.subject.trim() !== "";
    if (!named) return;
    const next = composeTitle(s.subject);
    if (next === title) return;
    title = next;
    document.title = next;
    if (desktop) void setOwnTitle(next).catch(() => {});
  });

  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "hidden") void controller.autosave.flush().catch(() => {});
  });

  if (desktop) {
    onCloseRequested(async (e) => {
      e.preventDefault();
      if (await guard.close()) await destroyOwnWindow();
    });
  }

  await controller.init();
  if (!desktop || !controller.state.ready) return controller;

  let scale = 1;
  const record = async () => {
    try {
      const g = await readGeometry();
      scale = g.scale;
      if (!controller.state.closed) controller.setGeometry(g.geometry);
    } catch (e) {
      console.warn("window geometry not read:", e);
    }
  };
  await record();
  let timer: ReturnType<typeof setTimeout> | null = null;
  const later = () => {
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      void record();
    }, GEOMETRY_DELAY_MS);
  };
  onMoved(later);
  onResized(later);

  onDragDrop((ev) => {
    if (ev.type !== "drop" || controller.state.closed) return;
    const at = document.elementFromPoint(ev.position.x / scale, ev.position.y / scale);
    const onBody = !!at?.closest(".mv-body-area") && !controller.state.plain;
    const images = onBody ? ev.paths.filter((p) => INLINE_IMAGE.test(p)) : [];
    const others = ev.paths.filter((p) => !images.includes(p));
    if (others.length) void controller.attach(others.map((path) => ({ path })));
    if (images.length) void controller.insertImages(images.map((path) => ({ path })));
  });
  return controller;
}
