// A rules interface for the panels' tests: answers from a table of handlers, rejects every other
// command as a core without it does, records every call, and pushes events to its subscribers.
import { rulesApiOver, type RulesEvent } from "../../../src/rules/api";

export type Answer = (args: Record<string, any>) => unknown;

export function fakeApi(answers: Record<string, Answer> = {}) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const subscribers = new Set<(e: RulesEvent) => void>();
  const api = rulesApiOver(
    async <T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
      calls.push({ cmd, args: structuredClone(args) });
      const a = answers[cmd];
      if (!a) throw { kind: "io", message: `Command ${cmd} not found` };
      return structuredClone(await a(args)) as T;
    },
    {
      openUrl: async () => undefined,
      subscribe(handler) {
        subscribers.add(handler);
        return () => subscribers.delete(handler);
      },
    },
  );
  return {
    api,
    calls,
    of: (cmd: string) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    emit: (e: RulesEvent) => subscribers.forEach((s) => s(e)),
  };
}
