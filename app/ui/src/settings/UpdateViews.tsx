// The update banner over the status bar, and the update section of the about box and settings.
import { Download, RefreshCw, X } from "lucide-react";
import { Button } from "../main/components";
import { shallow, useStore } from "../main/store";
import {
  bannerKind,
  canCheck,
  checkForUpdates,
  dismissUpdate,
  openDownload,
  restartToUpdate,
  statusText,
  updateLater,
  updateState,
} from "./updates";
import "./settings.css";

export function UpdateBanner() {
  const { status, dismissed } = useStore(updateState, (s) => ({ status: s.status, dismissed: s.dismissed }), shallow);
  const kind = bannerKind(status, dismissed);
  return (
    <div className="mv-update-host" aria-live="polite">
      {kind === "ready" ? (
        <div className="mv-update-banner" data-banner="ready">
          <RefreshCw size={18} aria-hidden />
          <span className="mv-update-text">Morvane {status?.version} is ready — restart to update.</span>
          <Button primary onClick={() => void restartToUpdate()}>
            Restart now
          </Button>
          <Button onClick={() => void updateLater()}>Later</Button>
        </div>
      ) : kind === "available" ? (
        <div className="mv-update-banner" data-banner="available">
          <Download size={18} aria-hidden />
          <span className="mv-update-text">Morvane {status?.version} is available.</span>
          <Button primary onClick={() => void openDownload()}>
            Download
          </Button>
          <button type="button" className="mv-icon-btn" aria-label="Dismiss" title="Dismiss" onClick={dismissUpdate}>
            <X size={16} aria-hidden />
          </button>
        </div>
      ) : null}
    </div>
  );
}

export function UpdateSection() {
  const status = useStore(updateState, (s) => s.status);
  const state = status?.state;
  return (
    <div className="mv-update-section">
      <span className={state === "failed" ? "mv-muted" : undefined} data-update-text>
        {statusText(status)}
      </span>
      {state === "ready" ? (
        <Button primary onClick={() => void restartToUpdate()}>
          Restart
        </Button>
      ) : null}
      {state === "available" ? (
        <Button primary onClick={() => void openDownload()}>
          Download
        </Button>
      ) : null}
      {state !== "ready" ? (
        <Button disabled={!canCheck(status)} onClick={() => void checkForUpdates()}>
          Check for updates
        </Button>
      ) : null}
    </div>
  );
}
