// Unsaved events and contacts: the editors' autosave, the pages' lists of drafts and banners.
import { useCallback, useEffect, useRef, useState } from "react";
import { draftDelete, draftList, draftSave, type PimDraftRecord } from "../api/pim";
import { formatInZone, now } from "../tz";
import type { EditScope, PimDraftKind } from "../types";

export const DRAFT_PAUSE_MS = 1000;
export const DRAFT_LATEST_MS = 5000;

export interface DraftMeta {
  key: string;
  kind: PimDraftKind;
  item_id: string | null;
  base_rev: number | null;
  folder_key: string | null;
  scope: EditScope | null;
}

export interface AutosaveDeps {
  save: (record: PimDraftRecord) => Promise<void>;
  remove: (key: string) => Promise<void>;
  onSaved?: (updatedAt: string) => void;
}

/**
 * One editor's autosave: a draft is written 1 s after the data stops changing, and at the
 * latest 5 s after the first unsaved change while it keeps changing.
 */
export function createDraftAutosave(deps: AutosaveDeps) {
  let meta: DraftMeta | null = null;
  let data: unknown = undefined;
  let text = "";
  let dirty = false;
  let finished = false;
  let firstChange: number | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let savedAt: string | null = null;

  const cancel = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };

  async function flush(): Promise<void> {
    cancel();
    firstChange = null;
    if (!dirty || finished || !meta) return;
    const record: PimDraftRecord = { ...meta, data, updated_at: new Date(now()).toISOString() };
    try {
      await deps.save(record);
      savedAt = record.updated_at;
      deps.onSaved?.(record.updated_at);
    } catch {
      // a failed save keeps the last "Draft saved" time
    }
  }

  return {
    /** The editor's current state, given on every render. */
    update(nextMeta: DraftMeta, nextData: unknown, nextDirty: boolean): void {
      meta = nextMeta;
      dirty = nextDirty;
      const nextText = JSON.stringify(nextData) ?? "";
      const changed = nextText !== text;
      data = nextData;
      text = nextText;
      if (!changed || !dirty || finished) return;
      const t = now();
      if (firstChange === null) firstChange = t;
      cancel();
      timer = setTimeout(() => void flush(), Math.max(0, Math.min(DRAFT_PAUSE_MS, firstChange + DRAFT_LATEST_MS - t)));
    },
    flush,
    async finish(): Promise<void> {
      finished = true;
      cancel();
      if (meta) await deps.remove(meta.key).catch(() => undefined);
    },
    get savedAt() {
      return savedAt;
    },
    dispose: cancel,
  };
}

export function useDraftAutosave(meta: DraftMeta, data: unknown, dirty: boolean) {
  const [savedAt, setSavedAt] = useState<string | null>(null);
  const ref = useRef<ReturnType<typeof createDraftAutosave> | null>(null);
  if (!ref.current) ref.current = createDraftAutosave({ save: draftSave, remove: draftDelete, onSaved: setSavedAt });
  const saver = ref.current;
  useEffect(() => {
    saver.update(meta, data, dirty);
  });
  useEffect(() => {
    const flush = () => void saver.flush();
    window.addEventListener("beforeunload", flush);
    document.addEventListener("visibilitychange", flush);
    return () => {
      window.removeEventListener("beforeunload", flush);
      document.removeEventListener("visibilitychange", flush);
      void saver.flush().finally(saver.dispose);
    };
  }, [saver]);
  const flush = useCallback(() => saver.flush(), [saver]);
  const finish = useCallback(() => saver.finish(), [saver]);
  return { savedAt, flush, finish };
}

/** The drafts of one kind, newest first. */
export function draftsOfKind(list: readonly PimDraftRecord[], kind: PimDraftKind): PimDraftRecord[] {
  return list
    .filter((d) => d.kind === kind)
    .sort((a, b) => (a.updated_at < b.updated_at ? 1 : a.updated_at > b.updated_at ? -1 : 0));
}

export function useDrafts(kind: PimDraftKind, reload: unknown): PimDraftRecord[] {
  const [drafts, setDrafts] = useState<PimDraftRecord[]>([]);
  useEffect(() => {
    let live = true;
    draftList().then(
      (list) => {
        if (live) setDrafts(draftsOfKind(list, kind));
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [kind, reload]);
  return drafts;
}

const draftTime = (d: PimDraftRecord, zone: string, locale?: string) =>
  formatInZone(Date.parse(d.updated_at), zone, { dateStyle: "medium", timeStyle: "short" }, locale);

interface EventDraftData {
  form?: { subject?: string } | null;
}
interface ContactDraftData {
  form?: { display_name?: string } | null;
}

/** The banner's text: its lead, the newest draft's name (shown in bold) and its time. */
export function draftBanner(drafts: readonly PimDraftRecord[], kind: PimDraftKind, zone: string, locale?: string) {
  const newest = drafts[0];
  if (!newest) return null;
  if (kind === "event") {
    return {
      lead: drafts.length === 1 ? "You have an unsaved event: " : `You have ${drafts.length} unsaved events: `,
      name: (newest.data as EventDraftData | null)?.form?.subject || "(No title)",
      time: draftTime(newest, zone, locale),
      draft: newest,
    };
  }
  return {
    lead: "Unsaved contact: ",
    name: (newest.data as ContactDraftData | null)?.form?.display_name || "(no name)",
    time: draftTime(newest, zone, locale),
    draft: newest,
  };
}

/** "Discard" of a banner: the newest draft goes; the caller reloads the list. */
export async function discardNewest(drafts: readonly PimDraftRecord[]): Promise<void> {
  if (drafts[0]) await draftDelete(drafts[0].key).catch(() => undefined);
}
