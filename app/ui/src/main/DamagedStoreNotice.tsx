// Shown under an account whose local store did not open because its file is damaged (or was
// written by a newer build): what happened, and the rebuild from the server after saying what
// only the local copy held.
import { useState } from "react";
import { rebuildAccountStore } from "./actions";

export function DamagedStoreNotice({ accountId, message, file }: { accountId: number; message: string | null; file: string }) {
  const [asking, setAsking] = useState(false);
  const [busy, setBusy] = useState(false);
  const rebuild = async () => {
    setBusy(true);
    try {
      await rebuildAccountStore(accountId);
    } finally {
      setBusy(false);
      setAsking(false);
    }
  };
  return (
    <div className="mv-account-notice" role="alert" data-damaged-store={accountId}>
      <p>{message ?? "The local data of this account is damaged."}</p>
      <p className="mv-account-notice-file">{file}</p>
      {asking ? (
        <>
          <p>
            Drafts and unsent mail of this account exist only in this local copy; they are not on the server and will
            not come back. Everything else is fetched again from the server. The damaged file is kept beside the new one.
          </p>
          <div className="mv-account-notice-actions">
            <button type="button" className="mv-btn mv-btn-primary" disabled={busy} onClick={() => void rebuild()}>
              Rebuild
            </button>
            <button type="button" className="mv-btn" disabled={busy} onClick={() => setAsking(false)}>
              Cancel
            </button>
          </div>
        </>
      ) : (
        <div className="mv-account-notice-actions">
          <button type="button" className="mv-btn" onClick={() => setAsking(true)}>
            Rebuild from server…
          </button>
        </div>
      )}
    </div>
  );
}
