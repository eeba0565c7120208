// Recipient fields of a compose controller on the demo compose backend, whose suggestions can be
// delayed per query or held until another query has been answered; every request and keystroke is
// logged with its time.
import { createRoot } from "react-dom/client";
import { ComposeController } from "../../../src/compose/controller";
import { RecipientField } from "../../../src/compose/RecipientField";
import type { RecipientsSuggestReq } from "../../../src/compose/types";
import { MockComposeBackend } from "../../../src/demo/composeMock";
import "../../../src/kit/kit.css";

const fx = {
  delays: {} as Record<string, number>,
  holdUntilAnswered: {} as Record<string, string>,
  requests: [] as { query: string; at: number }[],
  answers: [] as { query: string; at: number }[],
  keys: [] as { key: string; at: number }[],
  controller: null as ComposeController | null,
};
(window as unknown as { __fxPending: typeof fx }).__fxPending = fx;

const mock = await MockComposeBackend.open({ name: `fixture-${crypto.randomUUID()}` });
const backend = {
  async recipients_suggest(req: RecipientsSuggestReq) {
    fx.requests.push({ query: req.query, at: performance.now() });
    const list = await mock.recipients_suggest(req);
    await new Promise((r) => setTimeout(r, fx.delays[req.query] ?? 0));
    const other = fx.holdUntilAnswered[req.query];
    while (other !== undefined && !fx.answers.some((a) => a.query === other)) await new Promise((r) => setTimeout(r, 10));
    fx.answers.push({ query: req.query, at: performance.now() });
    return list;
  },
};
const controller = new ComposeController(mock, {});
await controller.init();
fx.controller = controller;
document.addEventListener("keydown", (e) => fx.keys.push({ key: e.key, at: performance.now() }), true);

createRoot(document.getElementById("root")!).render(
  <div style={{ width: 640, padding: 8 }}>
    <RecipientField controller={controller} backend={backend} field="to" label="To" autoFocus />
    <RecipientField controller={controller} backend={backend} field="cc" label="Cc" />
    <input id="elsewhere" />
  </div>,
);
(window as unknown as { __fx: typeof fx }).__fx = fx;
