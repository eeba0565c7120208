// The shape of the demo service's command handlers, shared by every table the service composes.
import type { RulesEvent } from "../api";

export interface DemoCtx {
  /** Tells this service instance's subscribers. */
  emit(e: RulesEvent): void;
  /** When the demo world was made (module load). */
  loadedAt: number;
  /** State of this service instance only (its rule jobs, counters). */
  own: Map<string, unknown>;
}

/** Answers one command with a value, or throws an AppError; each handler names its own arguments. */
export type DemoHandler = (args: any, ctx: DemoCtx) => unknown;
export type DemoHandlers = Record<string, DemoHandler>;

/** The commands that read: they answer after 30 ms. */
export const DEMO_READS: ReadonlySet<string> = new Set([
  "rules_picker_accounts",
  "rules_get",
  "rules_where",
  "rules_status",
  "rules_job",
  "rules_audit",
  "server_agent_status",
  "local_folders",
  "folder_delete_preview",
  "transfers_list",
]);

export const DEMO_READ_DELAY_MS = 30;

/** When the demo world was made; both halves of the demo date their records from it. */
export const DEMO_LOADED_AT = Date.now();
