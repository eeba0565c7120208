// Deletes a local folder after a look at what it holds: messages that exist only here need a tick.
import { useEffect, useState } from "react";
import type { FolderLoc } from "../../backend/types";
import { transferCalls } from "./calls";
import { count, deleteBody, deleteButtonText, elsewhereText } from "./format";
import type { FolderDeletePreview } from "./model";
import { errorText, type RulesApi } from "../api";
import { Btn, Card } from "../Card";
import { decimalSize } from "../describe";
import "./transfers.css";

export function DeleteLocalFolderDialog(props: { api: RulesApi; folder: FolderLoc; onDone: () => void; onCancel: () => void }) {
  const { api, folder } = props;
  const [preview, setPreview] = useState<FolderDeletePreview | null>(null);
  const [previewError, setPreviewError] = useState<string | null>(null);
  const [ticked, setTicked] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    let live = true;
    transferCalls(api)
      .deletePreview(folder)
      .then(
        (p) => live && setPreview(p),
        (e) => live && setPreviewError(errorText(e)),
      );
    return () => {
      live = false;
    };
  }, [api, folder]);

  const body = preview ? deleteBody(preview) : null;
  const onlyCopy = body?.kind === "only-copy";
  const enabled = !!preview && !busy && (!onlyCopy || ticked);

  const remove = async () => {
    if (!enabled) return;
    setBusy(true);
    setError(null);
    try {
      await transferCalls(api).delete(folder, onlyCopy && ticked);
      props.onDone();
    } catch (e) {
      setError(errorText(e));
      setBusy(false);
    }
  };

  let content;
  if (!preview) {
    content = previewError ? null : <p className="rl-muted">Checking…</p>;
  } else if (body?.kind === "only-copy") {
    content = (
      <>
        <div className="rl-banner rl-note mv-xf-warning">
          <span aria-hidden="true">⚠</span>{" "}
          <span>
            <b>This is the only copy of these messages.</b> They are stored on this computer only, not on any server. Deleting the
            folder deletes them for good; they can't be recovered from the server or Deleted Items.
          </span>
        </div>
        <Facts p={preview} />
        <p className="rl-muted">To keep them, move them to a server folder first (drag them onto a folder of any account).</p>
        <label className="mv-xf-check">
          <input type="checkbox" checked={ticked} onChange={(e) => setTicked(e.target.checked)} />I understand these{" "}
          {count(preview.messages)} messages will be deleted permanently
        </label>
      </>
    );
  } else if (body?.kind === "elsewhere") {
    content = (
      <>
        <p className="rl-muted">{elsewhereText(body.messages)}</p>
        <Facts p={preview} />
      </>
    );
  } else if (body?.kind === "subfolders-only") {
    content = <Facts p={preview} />;
  } else {
    content = <p className="rl-muted">The folder is empty.</p>;
  }

  const shownError = error ?? previewError;
  return (
    <Card
      label="Delete local folder"
      title={`Delete “${folder.path}”?`}
      width={520}
      alert
      onEscape={props.onCancel}
      footer={
        <>
          <Btn onClick={props.onCancel}>Cancel</Btn>
          <Btn kind="danger" disabled={!enabled} onClick={() => void remove()}>
            {deleteButtonText(preview)}
          </Btn>
        </>
      }
    >
      {content}
      {shownError ? (
        <div className="rl-error" role="alert">
          {shownError}
        </div>
      ) : null}
    </Card>
  );
}

function Facts({ p }: { p: FolderDeletePreview }) {
  return (
    <dl className="mv-xf-facts">
      {p.messages > 0 ? (
        <>
          <dt>Messages</dt>
          <dd>{count(p.messages)}</dd>
          <dt>Size</dt>
          <dd>{decimalSize(p.bytes)}</dd>
        </>
      ) : null}
      {p.subfolders > 0 ? (
        <>
          <dt>Subfolders</dt>
          <dd>{count(p.subfolders)} (also deleted)</dd>
        </>
      ) : null}
    </dl>
  );
}
