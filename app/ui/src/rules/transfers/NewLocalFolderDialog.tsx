// Creates a local folder, or renames one: names that are blank or contain "/" are refused.
import { useState } from "react";
import type { FolderLoc } from "../../backend/types";
import { transferCalls } from "./calls";
import { folderNameOk } from "./format";
import { errorText, type RulesApi } from "../api";
import { Btn, Card } from "../Card";
import "./transfers.css";

export function NewLocalFolderDialog(props: {
  api: RulesApi;
  /** The account the new folder is kept under; null for the Local Folders. */
  accountId: number | null;
  label: string;
  rename?: FolderLoc;
  onDone: (folder: FolderLoc) => void;
  onCancel: () => void;
}) {
  const { api, rename } = props;
  const [name, setName] = useState(rename?.path ?? "");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const ok = folderNameOk(name) && !busy;

  const submit = async () => {
    if (!ok) return;
    setBusy(true);
    setError(null);
    try {
      const calls = transferCalls(api);
      if (rename) {
        await calls.rename(rename, name);
        props.onDone({ ...rename, path: name });
      } else {
        props.onDone(await calls.create(props.accountId, name));
      }
    } catch (e) {
      setError(errorText(e));
      setBusy(false);
    }
  };

  return (
    <Card
      label={rename ? "Rename folder" : "New local folder"}
      title={rename ? "Rename folder" : "New folder on this computer"}
      width={460}
      onEscape={props.onCancel}
      footer={
        <>
          <Btn onClick={props.onCancel}>Cancel</Btn>
          <Btn kind="primary" disabled={!ok} onClick={() => void submit()}>
            {rename ? "Rename" : "Create"}
          </Btn>
        </>
      }
    >
      <p className="rl-muted">
        {rename
          ? "Rename the local folder."
          : `In ${props.label}. Messages in local folders stay on this computer: they are not on the server and not in your other devices.`}
      </p>
      <input
        className="rl-input mv-xf-name"
        aria-label="Folder name"
        placeholder="Folder name"
        value={name}
        autoFocus
        onChange={(e) => setName(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            void submit();
          }
        }}
      />
      {error ? (
        <div className="rl-error" role="alert">
          {error}
        </div>
      ) : null}
    </Card>
  );
}
