// The page's client of the shell's updater: the latest status, the actions the about box, the
// settings and the banner offer, and the texts they show. The updater itself lives in the shell;
// in a plain browser a fixed status stands in for it.
import { hasBridge, invoke, listenEvent, subscribe } from "../platform";
import { createStore } from "../main/store";
import type { UpdateStatus } from "../backend/types";
import { PREVIEW_APP_VERSION } from "../demo/version";

export interface UpdateClient {
  status(): Promise<UpdateStatus>;
  checkNow(): Promise<UpdateStatus>;
  restart(): Promise<UpdateStatus>;
  later(): Promise<UpdateStatus>;
  download(): Promise<void>;
  /** Subscribes to status changes; the unsubscribe function is returned at once. */
  listen(cb: (s: UpdateStatus) => void): () => void;
}

export const PREVIEW_STATUS: Readonly<UpdateStatus> = Object.freeze({
  state: "disabled",
  current_version: PREVIEW_APP_VERSION,
  version: null,
  notes: null,
  reason: "Updates are off in the browser preview.",
  checked_at: null,
  later: false,
  self_update: true,
});

export const previewClient: UpdateClient = {
  status: async () => ({ ...PREVIEW_STATUS }),
  checkNow: async () => ({ ...PREVIEW_STATUS }),
  restart: async () => ({ ...PREVIEW_STATUS }),
  later: async () => ({ ...PREVIEW_STATUS }),
  download: async () => undefined,
  listen: () => () => undefined,
};

// Straight to the shell's commands, without arguments, not through the page's backend object.
export const ipcClient: UpdateClient = {
  status: () => invoke<UpdateStatus>("update_status"),
  checkNow: () => invoke<UpdateStatus>("update_check_now"),
  restart: () => invoke<UpdateStatus>("update_restart"),
  later: () => invoke<UpdateStatus>("update_later"),
  download: async () => void (await invoke("update_download")),
  listen: (cb) => subscribe(() => listenEvent<UpdateStatus>("app://update", (m) => cb(m.payload))),
};

let client: UpdateClient | null = null;

/** The page's client, chosen on first use: the shell's when the bridge is there, else the preview's. */
export function updateClient(): UpdateClient {
  if (!client) client = hasBridge() ? ipcClient : previewClient;
  return client;
}

/** Replaces the client (tests). */
export function setUpdateClient(c: UpdateClient | null): void {
  client = c;
}

export const updateState = createStore<{ status: UpdateStatus | null; dismissed: string | null }>({
  status: null,
  dismissed: null,
});

/** Follows the updater for the page's life: every pushed status, and the current one once. */
export function followUpdates(): () => void {
  const c = updateClient();
  const off = c.listen((status) => updateState.set({ status }));
  c.status().then(
    (status) => updateState.set({ status }),
    (e: unknown) => console.warn("update status unavailable", e),
  );
  return off;
}

function errorMessage(e: unknown): string {
  if (e !== null && typeof e === "object" && "message" in e) return String((e as { message: unknown }).message);
  return String(e);
}

async function runAction(op: (c: UpdateClient) => Promise<UpdateStatus>): Promise<void> {
  try {
    updateState.set({ status: await op(updateClient()) });
  } catch (e) {
    console.warn("update action failed", e);
    const cur = updateState.get().status;
    if (cur) updateState.set({ status: { ...cur, state: "failed", reason: errorMessage(e) } });
  }
}

export function checkForUpdates(): Promise<void> {
  const cur = updateState.get().status;
  if (cur) updateState.set({ status: { ...cur, state: "checking", reason: null } });
  return runAction((c) => c.checkNow());
}

export function restartToUpdate(): Promise<void> {
  return runAction((c) => c.restart());
}

export function updateLater(): Promise<void> {
  return runAction((c) => c.later());
}

export function dismissUpdate(): void {
  updateState.set({ dismissed: updateState.get().status?.version ?? null });
}

/** Opens the download page; the banner for that version is dismissed whether or not that worked. */
export async function openDownload(): Promise<void> {
  try {
    await updateClient().download();
  } catch (e) {
    console.warn("opening the download page failed", e);
  }
  dismissUpdate();
}

/** The update section's line for a status. */
export function statusText(s: UpdateStatus | null): string {
  if (!s) return "…";
  const v = s.version ?? "";
  switch (s.state) {
    case "disabled":
      return s.reason || "Updates are off.";
    case "idle":
      return "Not checked yet";
    case "checking":
      return "Checking…";
    case "up_to_date":
      return "Up to date";
    case "downloading":
      return `Downloading version ${v}…`;
    case "ready":
      return `Version ${v} ready — Restart`;
    case "installing":
      return `Installing version ${v}…`;
    case "available":
      return `Version ${v} is available`;
    case "failed":
      return `Couldn't check: ${s.reason || "unknown error"}`;
    default:
      return "…";
  }
}

export type BannerKind = "ready" | "available" | null;

export function bannerKind(s: UpdateStatus | null, dismissed: string | null): BannerKind {
  if (!s) return null;
  if (s.state === "ready" && !s.later) return "ready";
  if (s.state === "available" && s.version !== dismissed) return "available";
  return null;
}

const BUSY = new Set(["checking", "downloading", "installing", "disabled"]);

/** Whether "Check for updates" can be pressed. */
export function canCheck(s: UpdateStatus | null): boolean {
  return s != null && !BUSY.has(s.state);
}
