// The page side of the desktop shell's services. This module is the only code that touches the
// shell's document-start bridge object; everything else goes through the functions below, each
// of which states what it does in a plain browser (the preview), where there is no bridge.

type Bridge = NonNullable<Window["morvaneBridge"]>;

function bridge(): Bridge | undefined {
  return typeof window === "undefined" ? undefined : window.morvaneBridge;
}

/** True inside the desktop application (the shell's bridge object is present). */
export function hasBridge(): boolean {
  return bridge() !== undefined;
}

/** This window's label as the shell gave it ("main" in a plain browser). */
export function windowLabel(): string {
  return bridge()?.label ?? "main";
}

function requireBridge(cmd: string): Bridge {
  const b = bridge();
  if (!b) throw new Error(`Command ${cmd} not available in the browser preview`);
  return b;
}

// ---------------------------------------------------------------------------------------------
// Command service

/** Calls a command with a JSON argument object. Rejects with the command's error value as is. */
export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  try {
    return requireBridge(cmd).invoke(cmd, args ?? {}) as Promise<T>;
  } catch (e) {
    return Promise.reject(e instanceof Error ? e.message : e);
  }
}

/** Calls a command with raw bytes as its body; the headers travel with them. */
export function invokeBytes<T = unknown>(
  cmd: string,
  body: Uint8Array | ArrayBuffer,
  headers: Record<string, string>,
): Promise<T> {
  try {
    // The bridge sends only a Uint8Array as raw bytes.
    const bytes = body instanceof Uint8Array ? body : new Uint8Array(body);
    return requireBridge(cmd).invoke(cmd, bytes, { headers }) as Promise<T>;
  } catch (e) {
    return Promise.reject(e instanceof Error ? e.message : e);
  }
}

// ---------------------------------------------------------------------------------------------
// Event service

export type EventTarget =
  | { kind: "Any" }
  | { kind: "Window"; label: string }
  | { kind: "WebviewWindow"; label: string };

export interface EventMessage<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

/** Subscribes to an event; resolves with the function that undoes the subscription. */
export async function listenEvent<T = unknown>(
  event: string,
  handler: (message: EventMessage<T>) => void,
  target: EventTarget = { kind: "Any" },
): Promise<() => Promise<void>> {
  const b = requireBridge("plugin:event|listen");
  const callback = b.registerCallback((value) => handler(value as EventMessage<T>));
  let eventId: number;
  try {
    eventId = (await b.invoke("plugin:event|listen", { event, target, handler: callback })) as number;
  } catch (e) {
    b.forgetCallback(callback);
    throw e;
  }
  let done = false;
  return async () => {
    if (done) return;
    done = true;
    b.forgetCallback(callback);
    await b.invoke("plugin:event|unlisten", { event, eventId });
  };
}

/**
 * The subscription idiom of every backend: the unsubscribe function is returned at once, and
 * when it is called before the subscription has completed, the subscription is undone as soon
 * as it completes. A failed subscription or unsubscription is logged, never thrown.
 */
export function subscribe(
  start: () => Promise<() => unknown>,
): () => void {
  let undo: (() => unknown) | null = null;
  let cancelled = false;
  start().then(
    (u) => {
      if (cancelled) void Promise.resolve(u()).catch(logFailure);
      else undo = u;
    },
    logFailure,
  );
  return () => {
    if (cancelled) return;
    cancelled = true;
    if (undo) {
      const u = undo;
      undo = null;
      void Promise.resolve(u()).catch(logFailure);
    }
  };
}

function logFailure(e: unknown): void {
  console.warn("event subscription failed:", e);
}

// ---------------------------------------------------------------------------------------------
// Windows

export interface WindowOptions {
  url: string;
  title: string;
  width?: number;
  height?: number;
  minWidth?: number;
  minHeight?: number;
  x?: number;
  y?: number;
  center?: boolean;
  maximized?: boolean;
  dragDropEnabled?: boolean;
}

/** Opens a window; fails with the creation error's text. In a plain browser: a pop-up. */
export async function createWindow(label: string, options: WindowOptions): Promise<void> {
  if (!hasBridge()) {
    const features =
      options.width && options.height ? `popup,width=${options.width},height=${options.height}` : "";
    window.open(options.url, label, features);
    return;
  }
  try {
    await invoke("plugin:webview|create_webview_window", {
      options: { dragDropEnabled: true, ...options, label },
    });
  } catch (e) {
    throw new Error(errorText(e));
  }
}

/** The labels of all open windows (empty in a plain browser). */
export async function windowLabels(): Promise<string[]> {
  if (!hasBridge()) return [];
  return (await invoke<string[]>("plugin:window|get_all_windows")) ?? [];
}

/** Un-minimises, shows and focuses another window, in this order. */
export async function bringForward(label: string): Promise<void> {
  for (const cmd of ["plugin:window|unminimize", "plugin:window|show", "plugin:window|set_focus"]) {
    await invoke(cmd, { label });
  }
}

// The page's own window: the shell takes the window from the sending view, so no label is sent.
export function closeOwnWindow(): Promise<void> {
  if (!hasBridge()) {
    window.close();
    return Promise.resolve();
  }
  return invoke("plugin:window|close");
}
export function destroyOwnWindow(): Promise<void> {
  if (!hasBridge()) {
    window.close();
    return Promise.resolve();
  }
  return invoke("plugin:window|destroy");
}
export function setOwnTitle(title: string): Promise<void> {
  if (!hasBridge()) {
    document.title = title;
    return Promise.resolve();
  }
  return invoke("plugin:window|set_title", { value: title });
}

export interface WindowGeometry {
  scaleFactor: number;
  x: number;
  y: number;
  width: number;
  height: number;
  maximized: boolean;
}

/** The window's geometry in logical pixels (physical pixels divided by the scale factor). */
export async function ownGeometry(): Promise<WindowGeometry> {
  const [scale, pos, size, maximized] = await Promise.all([
    invoke<number>("plugin:window|scale_factor"),
    invoke<{ x: number; y: number }>("plugin:window|outer_position"),
    invoke<{ width: number; height: number }>("plugin:window|inner_size"),
    invoke<boolean>("plugin:window|is_maximized"),
  ]);
  const s = scale > 0 ? scale : 1;
  return {
    scaleFactor: s,
    x: pos.x / s,
    y: pos.y / s,
    width: size.width / s,
    height: size.height / s,
    maximized,
  };
}

/** Moves and resizes of the page's own window, in physical pixels. */
export function onMoved(cb: (p: { x: number; y: number }) => void): () => void {
  return ownWindowEvent("window://moved", cb);
}
export function onResized(cb: (s: { width: number; height: number }) => void): () => void {
  return ownWindowEvent("window://resized", cb);
}

export interface CloseRequest {
  preventDefault(): void;
}

/**
 * Runs the handler when the window's close button is pressed. The window is destroyed after it
 * unless the handler stopped it or failed (the window then stays open).
 */
export function onCloseRequested(handler: (e: CloseRequest) => void | Promise<void>): () => void {
  return ownWindowEvent("window://close-requested", async () => {
    let prevented = false;
    try {
      await handler({ preventDefault: () => (prevented = true) });
    } catch (e) {
      console.error("close handler failed:", e);
      return;
    }
    if (!prevented) await destroyOwnWindow();
  });
}

export type DragDropEvent =
  | { type: "enter"; paths: string[]; position: { x: number; y: number } }
  | { type: "over"; position: { x: number; y: number } }
  | { type: "drop"; paths: string[]; position: { x: number; y: number } }
  | { type: "leave" };

/** Files dragged in from the desktop onto this view (never in a plain browser). */
export function onDragDrop(cb: (e: DragDropEvent) => void): () => void {
  if (!hasBridge()) return () => {};
  return subscribe(() =>
    listenEvent<DragDropEvent>("window://drag-drop", (m) => cb(m.payload), {
      kind: "WebviewWindow",
      label: windowLabel(),
    }),
  );
}

function ownWindowEvent<T>(event: string, cb: (payload: T) => void): () => void {
  if (!hasBridge()) return () => {};
  return subscribe(() =>
    listenEvent<T>(event, (m) => cb(m.payload), { kind: "Window", label: windowLabel() }),
  );
}

// ---------------------------------------------------------------------------------------------
// Dialogs

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  multiple?: boolean;
  directory?: boolean;
  filters?: DialogFilter[];
  defaultPath?: string;
}

/**
 * Chooses files or a folder; always a list (empty when cancelled). A plain browser has no
 * paths: files come from the page's own file input there, so this answers null.
 */
export async function openDialog(options: OpenDialogOptions): Promise<string[] | null> {
  if (!hasBridge()) return null;
  const r = await invoke<string | string[] | null>("plugin:dialog|open", { options });
  if (r == null) return [];
  return Array.isArray(r) ? r : [r];
}

/** Chooses a folder; the folder "~/Downloads" in a plain browser; null when cancelled. */
export async function chooseFolder(title: string): Promise<string | null> {
  if (!hasBridge()) return "~/Downloads";
  const r = await openDialog({ title, directory: true, multiple: false });
  return r && r.length ? r[0] : null;
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

/** Chooses where to save; "~/Downloads/{name}" in a plain browser; null when cancelled. */
export async function saveDialog(options: SaveDialogOptions): Promise<string | null> {
  if (!hasBridge()) {
    const name = (options.defaultPath ?? "").split("/").pop() || "download";
    return `~/Downloads/${name}`;
  }
  return (await invoke<string | null>("plugin:dialog|save", { options })) ?? null;
}

/** A warning box with two buttons; true when the first is chosen. */
export async function ask(
  title: string,
  message: string,
  okLabel: string,
  cancelLabel: string,
): Promise<boolean> {
  if (!hasBridge()) return window.confirm(`${title}\n\n${message}`);
  const r = await invoke<unknown>("plugin:dialog|message", {
    title,
    message,
    kind: "warning",
    buttons: { OkCancelCustom: [okLabel, cancelLabel] },
  });
  return r === okLabel;
}

// ---------------------------------------------------------------------------------------------
// Paths, opener, drag-out

/** Joins a folder and a file name. */
export async function pathJoin(folder: string, name: string): Promise<string> {
  if (!hasBridge()) return `${folder.replace(/\/+$/, "")}/${name}`;
  return invoke<string>("plugin:path|join", { paths: [folder, name] });
}

/** Opens a URL with the system's handler; a new tab in a plain browser. */
export async function openUrl(url: string): Promise<void> {
  if (!hasBridge()) {
    window.open(url, "_blank", "noopener,noreferrer");
    return;
  }
  await invoke("plugin:opener|open_url", { url });
}

/** Starts a native drag of local files out of the window; false in a plain browser. */
export async function startDrag(paths: string[]): Promise<boolean> {
  const b = bridge();
  if (!b || paths.length === 0) return false;
  // The drag reports progress on a channel that nothing here reads.
  const channel = b.registerCallback(() => {});
  try {
    await b.invoke("plugin:drag|start_drag", {
      item: paths,
      image: paths[0],
      options: {},
      onEvent: channel,
    });
    return true;
  } finally {
    b.forgetCallback(channel);
  }
}

/** The text of an error value as the framework gives it (an Error, a string, an object). */
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === "object" && "message" in e) return String((e as { message: unknown }).message);
  return String(e);
}
