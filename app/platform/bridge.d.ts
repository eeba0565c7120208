// The page <-> shell bridge as the document-start script implements it (src/bridge.js); a copy
// of the shared declaration, held to the script by app/shell/tests/bridge_script_test.cpp.
/** Injected by the shell at document start, into the top frame of its own pages only
 *  (origin morvane-app://localhost). Absent in a plain browser: that is how `isDesktop` decides. */
interface MorvaneBridge {
  /** This window's label: "main", "compose-…" or "message-{account_id}-{id}". Fixed for the
   *  page's life. The shell never trusts a label sent by a page: it takes it from the sending view. */
  readonly label: string;

  /** Calls a program command by name ("messages_page") or a framework command
   *  ("plugin:{plugin}|{command}", e.g. "plugin:dialog|open").
   *  payload: a JSON value (the command's argument object), or raw bytes (compose upload);
   *  options.headers travel with raw bytes only.
   *  Resolves with the command's JSON result (null when it has none). Rejects with the error value
   *  exactly as the command wrote it: an AppError object {kind, message} for program commands, or a
   *  plain string ("Command x not found", "Command x not allowed by ACL", argument errors). */
  invoke(cmd: string, payload?: unknown, options?: { headers?: Record<string, string> }): Promise<unknown>;

  /** Registers a function native code may call; returns its id (a positive safe integer).
   *  once: the function is forgotten after its first call. */
  registerCallback(fn: (value: unknown) => void, once?: boolean): number;
  forgetCallback(id: number): void;
}

declare global {
  interface Window { morvaneBridge?: MorvaneBridge }
}
