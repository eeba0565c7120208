// What the transfer panels take from the rules module: its interface to the core, the props its
// panel host hands over, the demo's handler context, the picker accounts and the size text.
import type { PanelProps } from "../../main/rulesHost";
import type { FolderLoc } from "../../backend/types";

export type RulesEvent =
  | { type: "transfer_progress"; transfer: unknown }
  | { type: "rules_status"; status: unknown }
  | { type: "rule_job"; job: unknown };

export interface RulesApi {
  call<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  subscribe(handler: (e: RulesEvent) => void): () => void;
}

export type RulesPanelProps = PanelProps & { api: RulesApi };

export interface PickerFolder {
  loc: FolderLoc;
  name: string;
  depth: number;
  kind?: string;
}

export interface PickerAccount {
  account_id: number;
  email: string;
  display_name: string;
  folders: PickerFolder[];
}

export interface LocalFolderInfo {
  folder: FolderLoc;
  parent_id: number | null;
  name: string;
  total: number;
  bytes: number;
}

export interface DemoCtx {
  emit(e: RulesEvent): void;
  loadedAt: number;
}
// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type DemoHandler = (args: Record<string, any>, ctx: DemoCtx) => unknown;
export type DemoHandlers = Record<string, DemoHandler>;

/** The text of a rejection: an AppError's message, anything else as text. */
export function errorText(e: unknown): string {
  if (e !== null && typeof e === "object" && "message" in e) return String((e as { message: unknown }).message);
  return String(e);
}

/** Sizes in decimal units: "{n} bytes", "{n} KB" rounded, "{x} MB" and "{x} GB" with one decimal. */
export function decimalSize(n: number): string {
  if (n >= 1e9) return `${(n / 1e9).toFixed(1)} GB`;
  if (n >= 1e6) return `${(n / 1e6).toFixed(1)} MB`;
  if (n >= 1e3) return `${Math.round(n / 1e3)} KB`;
  return `${n} bytes`;
}
