// A page with the PIM support on the in-page demo: a calendar area that takes dropped files
// into the import dialog, and the sources sidebar.
import { useRef, useState } from "react";
import { createRoot } from "react-dom/client";
import { setBackend } from "../../../src/backend/holder";
import { createMockBackend } from "../../../src/demo/mockBackend";
import { ToastProvider, useToast } from "../../../src/kit/kit";
import { ImportDialog, SourcesSidebar } from "../../../src/pim/support/PimSupport";
import { useDraftAutosave } from "../../../src/pim/support/drafts";
import { useDropTarget } from "../../../src/pim/support/files";
import { defaultSource, useSources } from "../../../src/pim/support/sources";

const backend = createMockBackend({ latency: 0 });
setBackend(backend);
(window as unknown as { __mock: unknown }).__mock = backend;

function Editor() {
  const [subject, setSubject] = useState("");
  const { savedAt } = useDraftAutosave(
    { key: "event:new:fixture", kind: "event", item_id: null, base_rev: null, folder_key: "1:16", scope: null },
    { form: { subject }, ev: null },
    subject !== "",
  );
  return (
    <div>
      <input aria-label="Subject" value={subject} onChange={(e) => setSubject(e.target.value)} />
      <output id="saved">{savedAt ?? ""}</output>
    </div>
  );
}

function Calendar() {
  const area = useRef<HTMLDivElement>(null);
  const toast = useToast();
  const [paths, setPaths] = useState<string[] | null>(null);
  const [imported, setImported] = useState<string[]>([]);
  const { groups, sources } = useSources("calendar");
  const over = useDropTarget(area, setPaths, true, (text) => toast({ text, kind: "error" }));
  return (
    <div style={{ display: "flex", height: "100vh" }}>
      <SourcesSidebar groups={groups} kind="calendar" />
      <div ref={area} role="region" aria-label="Calendar" data-over={over || undefined} style={{ flex: 1 }}>
        <output id="imported">{imported.join(",")}</output>
        <Editor />
      </div>
      {paths ? (
        <ImportDialog
          paths={paths}
          sources={sources}
          defaultFolder={defaultSource(sources, null)?.key ?? null}
          onClose={() => setPaths(null)}
          onDone={(o, folder) => {
            setImported((l) => [...l, `${o.written}/${o.skipped}@${folder}`]);
            setPaths(null);
          }}
        />
      ) : null}
    </div>
  );
}

createRoot(document.getElementById("root")!).render(
  <ToastProvider>
    <Calendar />
  </ToastProvider>,
);
