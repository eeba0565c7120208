// The frame of the calendar and contacts print dialogs: Enter prints, Escape cancels, the Print
// button reads "Preparing…" while the document is fetched and printed, and a failure is shown
// in the dialog. A dialog closed meanwhile prints nothing.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { Button, Dialog } from "../kit/kit";
import { errorText } from "../platform";
import { printPim } from "./print";

export interface PimDocument {
  content: ReactNode;
  title?: string;
}

export function PrintDialog(props: {
  title: string;
  width: number;
  /** Whether Print is possible with the current choices. */
  ready: boolean;
  /** Builds the document to print; may fetch. */
  prepare: () => Promise<PimDocument>;
  onClose: () => void;
  children: ReactNode;
}) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const running = useRef(false);
  const open = useRef(true);
  useEffect(() => {
    open.current = true;
    return () => {
      open.current = false;
    };
  }, []);

  async function run() {
    if (running.current || !props.ready) return;
    running.current = true;
    setBusy(true);
    setError(null);
    try {
      const doc = await props.prepare();
      if (!open.current) return;
      await printPim(doc.content, doc.title);
      if (open.current) props.onClose();
    } catch (e) {
      if (!open.current) return;
      setBusy(false);
      setError(errorText(e));
    } finally {
      running.current = false;
    }
  }

  return (
    <Dialog
      title={props.title}
      width={props.width}
      onClose={props.onClose}
      footer={
        <>
          <Button onClick={props.onClose}>Cancel</Button>
          <Button kind="primary" disabled={busy || !props.ready} busy={busy} onClick={() => void run()}>
            {busy ? "Preparing…" : "Print…"}
          </Button>
        </>
      }
    >
      <form
        className="pk-print-form"
        onSubmit={(e) => {
          e.preventDefault();
          void run();
        }}
        onKeyDown={(e) => {
          // Selects and check boxes take no implicit submission; Enter prints from them as well.
          const t = e.target as HTMLElement;
          if (e.key === "Enter" && (t.tagName === "SELECT" || (t instanceof HTMLInputElement && t.type === "checkbox"))) {
            e.preventDefault();
            void run();
          }
        }}
      >
        {props.children}
        {error ? (
          <p className="pk-print-error" role="alert">
            {error}
          </p>
        ) : null}
        <button type="submit" hidden />
      </form>
    </Dialog>
  );
}
