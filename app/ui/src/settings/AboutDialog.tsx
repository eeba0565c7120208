// The about box: versions and diagnostics, the update section and the licences.
import { useEffect, useState } from "react";
import { getBackend } from "../backend/holder";
import type { AboutInfo, LicenceEntry } from "../backend/types";
import { DialogFrame, ProductLogo } from "../main/components";
import { UpdateSection } from "./UpdateViews";
import { UI_COMMIT } from "../buildCommit";
import "./settings.css";

export const MAKER_CREDIT = "Made by the Morvane team";

/** The Server row: the address, then the server's version in parentheses when it has one. */
export function serverText(server: AboutInfo["server"]): string {
  if (!server) return "not connected";
  return server.version ? `${server.url} (${server.version})` : server.url;
}

/** The program's commit, and the front-end's after it when that was built from another. */
export function commitText(core: string): string {
  return core === UI_COMMIT ? core : `${core} (UI ${UI_COMMIT})`;
}

export function aboutRows(info: AboutInfo | null): { label: string; value: string | null }[] {
  const v = (s: string | undefined) => (info ? (s ?? "") : "…");
  return [
    { label: "Version", value: v(info?.app_version) },
    { label: "Updates", value: null },
    { label: "Commit", value: info ? commitText(info.git_commit) : "…" },
    { label: "Built", value: v(info?.build_date) },
    { label: "Web-view shell", value: v(info?.shell_version) },
    { label: "Web view", value: v(info?.webview_version) },
    { label: "OS", value: v(info?.os) },
    { label: "Web sandbox", value: info ? (info.web_sandbox ?? "unknown") : "…" },
    { label: "ActiveSync", value: v(info?.eas_protocol_version) },
    { label: "Server", value: info ? serverText(info.server) : "…" },
  ];
}

export function Licences({ entries }: { entries: readonly LicenceEntry[] }) {
  const [open, setOpen] = useState<number | null>(null);
  return (
    <div className="mv-licences">
      <p>
        Morvane is proprietary software of its makers. The components and fonts listed below come
        under their own licences; choose one to read its text.
      </p>
      <ul>
        {entries.map((e, i) => (
          <li key={i}>
            <button
              type="button"
              className="mv-licence"
              disabled={!e.text}
              aria-expanded={e.text ? open === i : undefined}
              onClick={() => setOpen(open === i ? null : i)}
            >
              <span>{e.name}</span> <span className="mv-muted">{e.licence}</span>
            </button>
            {open === i && e.text ? <pre className="mv-licence-text mv-selectable">{e.text}</pre> : null}
          </li>
        ))}
      </ul>
    </div>
  );
}

export function AboutDialog({ onClose }: { onClose: () => void }) {
  const [info, setInfo] = useState<AboutInfo | null>(null);
  const [licences, setLicences] = useState<LicenceEntry[]>([]);
  useEffect(() => {
    let live = true;
    const b = getBackend();
    b.app_about().then((i) => live && setInfo(i), () => undefined);
    b.licences_list().then((l) => live && setLicences(Array.isArray(l) ? l : []), () => undefined);
    return () => {
      live = false;
    };
  }, []);
  return (
    <DialogFrame title="About Morvane" onClose={onClose} width={520}>
      <div className="mv-about-band">
        <ProductLogo size={48} />
        <div>
          <div className="mv-about-name">Morvane</div>
          <div>Mail, calendar and contacts</div>
        </div>
      </div>
      <p className="mv-muted">{MAKER_CREDIT}</p>
      <dl className="mv-about-rows">
        {aboutRows(info).map((r) => (
          <div key={r.label} className="mv-about-row">
            <dt>{r.label}</dt>
            <dd className="mv-selectable">{r.value === null ? <UpdateSection /> : r.value}</dd>
          </div>
        ))}
      </dl>
      <h3 className="mv-about-head">Licences</h3>
      <Licences entries={licences} />
    </DialogFrame>
  );
}
