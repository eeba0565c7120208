// The shared controls of the calendar and contacts views: the sources sidebar, the folder
// selection list, the import dialog and the drafts banner.
import { useEffect, useId, useRef, useState } from "react";
import { Button, Dialog, Icon, cx, inputClass } from "../../kit/kit";
import { importCommit, importFile, toAppError, type PimDraftRecord } from "../api/pim";
import type { DuplicatePolicy, ImportSummary } from "../types";
import { draftBanner } from "./drafts";
import { importButtonLabel, importCounts, importNoun, importTitle, importTotal } from "./importModel";
import { PALETTE } from "./palette";
import { setPrefs, usePrefs } from "./prefs";
import { sourceOps, type AccountGroup, type Source, type SourceKind } from "./sources";
import "./pim.css";

const accountName = (a: { display_name: string; email: string }) => a.display_name || a.email;

// ---- sources sidebar -----------------------------------------------------------------------

interface MenuState {
  source: Source;
  x: number;
  y: number;
}

export function SourcesSidebar(props: { groups: AccountGroup[]; kind: SourceKind; errors?: Record<string, string> }) {
  const [prefs] = usePrefs();
  const [menu, setMenu] = useState<MenuState | null>(null);
  const all = props.groups.flatMap((g) => g.sources);
  const ops = sourceOps(all);
  const collapsed = new Set(prefs.collapsedAccounts);
  const openMenu = (source: Source, x: number, y: number) =>
    setMenu({ source, x: Math.min(x, window.innerWidth - 220), y: Math.min(y, window.innerHeight - 160) });
  return (
    <nav
      className="pim-sources"
      aria-label={props.kind === "calendar" ? "My calendars" : "My address books"}
      onMouseDown={(e) => {
        if (menu && !(e.target as HTMLElement).closest(".pim-source-menu")) setMenu(null);
      }}
    >
      {props.groups.map((g) => {
        const id = String(g.account.id);
        const shut = collapsed.has(id);
        const state = g.status?.state;
        return (
          <section key={id} className="pim-source-group">
            <button
              type="button"
              className="pim-source-head"
              title={g.account.email}
              aria-expanded={!shut}
              onClick={() =>
                setPrefs({ collapsedAccounts: shut ? prefs.collapsedAccounts.filter((k) => k !== id) : [...prefs.collapsedAccounts, id] })
              }
            >
              <Icon name="down" className={cx("pim-chevron", shut && "pim-chevron-shut")} />
              <span className="pim-source-account">{accountName(g.account)}</span>
              {state === "offline" || state === "error" ? (
                <span className="pim-source-state" title={g.status?.message || state}>
                  <Icon name="warn" /> {state === "offline" ? "Offline" : "Error"}
                </span>
              ) : state === "syncing" ? (
                <Icon name="sync" className="pim-spin" />
              ) : null}
            </button>
            {shut ? null : g.loading ? (
              <div className="pim-source-note">Loading…</div>
            ) : g.error ? (
              <div className="pim-source-note pim-error">{g.error}</div>
            ) : (
              <ul className="pim-source-list">
                {g.sources.map((s) => (
                  <li
                    key={s.key}
                    className="pim-source-row"
                    onContextMenu={(e) => {
                      e.preventDefault();
                      openMenu(s, e.clientX, e.clientY);
                    }}
                  >
                    <label className="pim-source-label">
                      <input
                        type="checkbox"
                        className="pim-visually-hidden"
                        checked={s.visible}
                        onChange={() => ops.toggle(s.key)}
                        aria-label={`Show ${s.folder.name} (${accountName(s.account)})`}
                      />
                      <span
                        className={cx("pim-swatch", s.visible && "pim-swatch-on")}
                        style={s.visible ? { background: s.color, borderColor: s.color } : { borderColor: s.color }}
                        aria-hidden="true"
                      >
                        {s.visible ? <Icon name="check" size={12} /> : null}
                      </span>
                      <span className="pim-source-name">{s.folder.name}</span>
                    </label>
                    {props.errors?.[s.key] ? (
                      <span className="pim-error" title={props.errors[s.key]}>
                        <Icon name="warn" />
                      </span>
                    ) : null}
                    <button
                      type="button"
                      className="pim-source-options"
                      aria-label={`Options for ${s.folder.name}`}
                      onClick={(e) => {
                        const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
                        openMenu(s, r.left, r.bottom);
                      }}
                    >
                      <Icon name="more" />
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </section>
        );
      })}
      {menu ? (
        <div className="pim-source-menu pk-menu" role="menu" style={{ position: "fixed", left: menu.x, top: menu.y }}>
          <button
            type="button"
            role="menuitem"
            className="pk-menu-item"
            onClick={() => {
              ops.only(menu.source.key);
              setMenu(null);
            }}
          >
            {props.kind === "calendar" ? "Show only this calendar" : "Show only this address book"}
          </button>
          <div className="pim-menu-heading">Colour</div>
          <div className="pim-swatches">
            {PALETTE.map((p) => (
              <button
                key={p.key}
                type="button"
                role="menuitem"
                aria-label={p.name}
                title={p.name}
                className={cx("pim-round", p.color === menu.source.color && "pim-round-on")}
                style={{ background: p.color }}
                onClick={() => {
                  ops.setColor(menu.source.key, p.key);
                  setMenu(null);
                }}
              />
            ))}
          </div>
        </div>
      ) : null}
    </nav>
  );
}

// ---- folder selection list -----------------------------------------------------------------

export function FolderSelect(props: {
  sources: Source[];
  value: string | null;
  onChange: (key: string) => void;
  label: string;
  id?: string;
  /** The label names the list for assistive technology only (a visible text beside it says what it is for). */
  labelHidden?: boolean;
}) {
  const own = useId();
  const id = props.id ?? own;
  const groups = new Map<number, Source[]>();
  for (const s of props.sources) groups.set(s.account.id, [...(groups.get(s.account.id) ?? []), s]);
  return (
    <label className="pk-field" htmlFor={id}>
      {props.labelHidden ? null : <span className="pk-field-label">{props.label}</span>}
      <select
        id={id}
        className={inputClass}
        aria-label={props.labelHidden ? props.label : undefined}
        value={props.value ?? ""}
        onChange={(e) => props.onChange(e.target.value)}
      >
        {props.value ? null : <option value="">Choose…</option>}
        {[...groups.values()].map((list) => {
          const a = list[0].account;
          return (
            <optgroup key={a.id} label={accountName(a)}>
              {list.map((s) => (
                <option key={s.key} value={s.key}>{`${s.folder.name} · ${a.email}`}</option>
              ))}
            </optgroup>
          );
        })}
      </select>
    </label>
  );
}

// ---- import dialog -------------------------------------------------------------------------

export function ImportDialog(props: {
  paths: string[];
  sources: Source[];
  defaultFolder: string | null;
  onClose: () => void;
  onDone: (outcome: { written: number; skipped: number }, folderKey: string) => void;
}) {
  const [previews, setPreviews] = useState<ImportSummary[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [folder, setFolder] = useState<string | null>(props.defaultFolder);
  const [policy, setPolicy] = useState<DuplicatePolicy>("skip");
  const [busy, setBusy] = useState(false);
  const [commitError, setCommitError] = useState<string | null>(null);
  const committed = useRef(new Set<string>());
  const name = useId();

  useEffect(() => {
    let live = true;
    Promise.all(props.paths.map((p) => importFile(p, props.defaultFolder))).then(
      (list) => live && setPreviews(list),
      (e) => live && setError(toAppError(e).message),
    );
    return () => {
      live = false;
    };
    // the previews are read once, when the dialog opens
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const noun = importNoun(previews ?? []);
  const counts = importCounts(previews ?? []);
  const k = importTotal(previews ?? [], policy);

  async function run() {
    if (!previews || !folder) return;
    setBusy(true);
    setCommitError(null);
    let written = 0;
    let skipped = 0;
    try {
      for (const p of previews) {
        if (committed.current.has(p.preview_id)) continue;
        const o = await importCommit(p.preview_id, folder, policy);
        committed.current.add(p.preview_id);
        written += o.written;
        skipped += o.skipped;
      }
      props.onDone({ written, skipped }, folder);
    } catch (e) {
      setCommitError(toAppError(e).message);
      setBusy(false);
    }
  }

  return (
    <Dialog
      title={importTitle(props.paths, previews)}
      onClose={props.onClose}
      width={600}
      footer={
        <>
          <Button onClick={props.onClose}>Cancel</Button>
          <Button kind="primary" disabled={!previews || !folder || busy || k === 0} onClick={() => void run()}>
            {importButtonLabel(previews ?? [], policy, busy)}
          </Button>
        </>
      }
    >
      {error ? (
        <p className="pim-error" role="alert">
          <Icon name="warn" /> {error}
        </p>
      ) : !previews ? (
        <p>Reading file…</p>
      ) : (
        <div className="pim-import">
          <div className="pim-import-counts">
            <span>
              <strong>{counts.fresh}</strong> new {noun}{counts.fresh === 1 ? "" : "s"}
            </span>
            <span className={cx(counts.duplicates > 0 && "pim-warning")}>
              <strong>{counts.duplicates}</strong> already present
            </span>
            <span className={cx(counts.unreadable > 0 && "pim-error")}>
              <strong>{counts.unreadable}</strong> unreadable
            </span>
          </div>
          <div className="pim-import-target">
            <span>Add to</span>
            <FolderSelect sources={props.sources} value={folder} onChange={(v) => setFolder(v || null)} label="Import into" labelHidden />
          </div>
          {counts.duplicates > 0 ? (
            <fieldset className="pim-import-policy">
              <legend>Items already present</legend>
              {(
                [
                  ["skip", "Skip them"],
                  ["update", "Update them"],
                  ["copy", "Import as copies"],
                ] as const
              ).map(([value, label]) => (
                <label key={value}>
                  <input type="radio" name={name} value={value} checked={policy === value} onChange={() => setPolicy(value)} /> {label}
                </label>
              ))}
            </fieldset>
          ) : null}
          <ul className="pim-import-items">
            {previews.flatMap((p) =>
              p.items.map((item, i) => (
                <li key={`${p.preview_id}:${i}`}>
                  <Icon name={p.kind === "vcf" ? "user" : "calendar"} />
                  <span className="pim-import-title">{item.title || "(no name)"}</span>
                  <span className="pim-import-sub">{item.subtitle}</span>
                  <span className={cx("pim-tag", item.invalid ? "pim-error" : item.duplicate ? "pim-warning" : "pim-new")}>
                    {item.invalid ?? (item.duplicate ? "Duplicate" : "New")}
                  </span>
                </li>
              )),
            )}
          </ul>
          {counts.truncated ? <p className="pim-note">Showing the first items; the counts above cover the whole file.</p> : null}
          {commitError ? (
            <p className="pim-error" role="alert">
              <Icon name="warn" /> {commitError}
            </p>
          ) : null}
        </div>
      )}
    </Dialog>
  );
}

// ---- drafts banner -------------------------------------------------------------------------

export function DraftBanner(props: {
  kind: "event" | "contact";
  drafts: PimDraftRecord[];
  zone: string;
  onOpen: (draft: PimDraftRecord) => void;
  onDiscard: () => void;
}) {
  const b = draftBanner(props.drafts, props.kind, props.zone);
  if (!b) return null;
  return (
    <div className="pim-draft-banner" role="status">
      <span>
        {b.lead}
        <strong>{b.name}</strong> ({b.time})
      </span>
      <Button onClick={() => props.onOpen(b.draft)}>Open</Button>
      <Button kind="subtle" onClick={props.onDiscard}>
        Discard
      </Button>
    </div>
  );
}
