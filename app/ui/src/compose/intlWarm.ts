// Called first by the compose page: while the rest of the page's modules load and run, a worker
// reads the locale data that the quote header's date needs, which costs the main thread
// a long pause when it is the first to do so. Where workers are unavailable nothing changes.
let started = false;

export function warmIntl(): void {
  if (started || typeof Worker === "undefined") return;
  started = true;
  try {
    const worker = new Worker(new URL("./intlWarm.worker.ts", import.meta.url), { type: "module", name: "morvane-intl" });
    const end = () => worker.terminate();
    worker.onmessage = end;
    worker.onerror = end;
  } catch {
    // the page formats dates without it, only later
  }
}
