// One compose view on the demo compose backend, opened with the options in the query
// (`mode`, `source`), and the reader's size format to compare its attachments with.
import { createRoot } from "react-dom/client";
import { ComposeController } from "../../../src/compose/controller";
import { ComposeView } from "../../../src/compose/ComposeView";
import type { ComposeMode } from "../../../src/compose/types";
import { MockComposeBackend } from "../../../src/demo/composeMock";
import { formatSize } from "../../../src/reader/format";
import "../../../src/kit/kit.css";
import "../../../src/compose/compose.css";

const params = new URLSearchParams(location.search);
const mock = await MockComposeBackend.open({ name: `fixture-${crypto.randomUUID()}` });
const source = params.get("source");
const controller = new ComposeController(mock, {
  accountId: 1,
  mode: (params.get("mode") ?? "new") as ComposeMode,
  ...(source ? { sourceMessageId: Number(source) } : {}),
});
await controller.init();

createRoot(document.getElementById("root")!).render(
  <div className="mv-compose-host" style={{ width: Number(params.get("width") ?? 640), height: "100vh" }}>
    <ComposeView controller={controller} backend={mock} onClosed={() => undefined} emojiBase={null} />
  </div>,
);
(window as unknown as { __fx: unknown }).__fx = { controller, mock, formatSize };
