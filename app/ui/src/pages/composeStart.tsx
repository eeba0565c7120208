import { startComposePage } from "../compose/composePage";
import { composeBackend } from "../backend/holder";
import { hasBridge } from "../platform";

// The compose page proper, loaded by the page's entry.
export function startCompose(): Promise<void> {
  return startComposePage("compose-root").then(async (controller) => {
    // The demo's handle for trying the page out (and for the browser tests).
    if (!hasBridge()) (window as unknown as { __morvaneComposePage: unknown }).__morvaneComposePage = { controller, backend: await composeBackend() };
  });
}
