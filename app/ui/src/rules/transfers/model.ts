// The records of transfers and local folders as the core's transfer commands exchange them.
import type { FolderLoc } from "../../backend/types";

export type { FolderLoc };

export type TransferMode = "move" | "copy";
export type TransferState = "queued" | "running" | "done" | "partial" | "failed" | "cancelled";
/** How the messages travel; the core may name others, which are shown as they are. */
export type TransferRoute = "eas-move" | "local-move" | "local" | "agent-append" | "imap-append" | "refused";

export interface MsgRef {
  folder: FolderLoc;
  id: number;
  key: string;
}

export interface TransferRequest {
  sources: MsgRef[];
  target: FolderLoc;
  mode: TransferMode;
}

export interface TransferRecord {
  id: number;
  mode: TransferMode;
  target: FolderLoc;
  state: TransferState | string;
  total: number;
  done: number;
  failed: number;
  bytes_done: number;
  created_at: number;
  updated_at: number;
  route: TransferRoute | string;
  last_error: string | null;
  can_undo: boolean;
  /** "user", "rule:{rule id}" or "undo:{transfer id}". */
  origin: string;
}

export interface FolderDeletePreview {
  folder: FolderLoc;
  messages: number;
  bytes: number;
  /** How many of the messages exist nowhere else. */
  only_copy: number;
  subfolders: number;
}

export interface TransferProgressEvent {
  type: "transfer_progress";
  transfer: TransferRecord;
}
