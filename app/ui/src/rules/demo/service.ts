// The in-page demo of the rules interface: the handler tables answer by command name; reads come
// after a short delay, and every answer is a copy so the panels never hold the demo's records.
import { appError, toAppError } from "../../backend/errors";
import { openInNewTab, httpsAddress, rulesApiOver, type CommandCall, type RulesApi, type RulesEvent } from "../api";
import { DEMO_LOADED_AT, DEMO_READ_DELAY_MS, DEMO_READS, type DemoCtx, type DemoHandlers } from "./handlers";
import { rulesDemoHandlers } from "./rulesDemo";

export interface DemoRulesApi extends RulesApi {
  /** This instance's own state (its rule jobs), for the page's tests. */
  own: Map<string, unknown>;
}

/** A demo rules interface over the rules table and any further tables (later ones win). */
export function createDemoRulesApi(...tables: DemoHandlers[]): DemoRulesApi {
  const handlers: DemoHandlers = Object.assign({}, rulesDemoHandlers, ...tables);
  const subscribers = new Set<(e: RulesEvent) => void>();
  const own = new Map<string, unknown>();
  const ctx: DemoCtx = {
    emit: (e) => {
      for (const s of [...subscribers]) s(structuredClone(e));
    },
    loadedAt: DEMO_LOADED_AT,
    own,
  };
  const call: CommandCall = async <T>(cmd: string, args: Record<string, unknown> = {}) => {
    const handler = handlers[cmd];
    if (!handler) throw appError("io", `Command ${cmd} not found`);
    if (DEMO_READS.has(cmd)) await new Promise((r) => setTimeout(r, DEMO_READ_DELAY_MS));
    try {
      const value = await handler(structuredClone(args), ctx);
      return (value === undefined ? null : structuredClone(value)) as T;
    } catch (e) {
      throw toAppError(e);
    }
  };
  const api = rulesApiOver(call, {
    async openUrl(url) {
      const safe = httpsAddress(url);
      if (safe) openInNewTab(safe);
    },
    subscribe(handler) {
      subscribers.add(handler);
      return () => subscribers.delete(handler);
    },
  });
  return { ...api, own };
}
