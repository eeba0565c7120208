// The worker that hosts the demo backend: answers {id, method, args} with {id, ok, value} or
// {id, ok: false, error}, and forwards the backend's events as {event, payload}.
import { toAppError } from "../backend/errors";
import { startClockAt } from "./clock.js";
import { createMockBackend, type MockBackend } from "./mockBackend";
import { FORWARDED_EVENTS, OPERATIONS, type MockOptions } from "./operations";

interface Request {
  id: number;
  method: string;
  args?: unknown[];
}

const scope = self as unknown as {
  postMessage(message: unknown): void;
  onmessage: ((e: MessageEvent<Request>) => void) | null;
};

let backend: MockBackend | null = null;

function ensure(options: MockOptions): MockBackend {
  if (!backend) {
    if (options.clockAt !== undefined) startClockAt(self, options.clockAt);
    backend = createMockBackend({ ...options, persist: false });
    for (const event of FORWARDED_EVENTS) backend.listen(event, (payload) => scope.postMessage({ event, payload }));
  }
  return backend;
}

scope.onmessage = async (e) => {
  const { id, method, args = [] } = e.data;
  if (method === "__init") {
    ensure((args[0] as MockOptions | undefined) ?? {});
    scope.postMessage({ id, ok: true, value: null });
    return;
  }
  const b = ensure({});
  if (!OPERATIONS.has(method)) {
    scope.postMessage({ id, ok: false, error: { kind: "invalid", message: `no method ${method}` } });
    return;
  }
  try {
    const value = await b.call(method, ...args);
    scope.postMessage({ id, ok: true, value });
  } catch (err) {
    scope.postMessage({ id, ok: false, error: toAppError(err) });
  }
};
