// What other parts of the program lend the reading pane: the mail commands (reply, forward,
// flag, compose from a mailto link), printing and the meeting bar. Until one is registered the
// pane's control for it is disabled.
import type { ComponentType } from "react";
import type { Account, MessageContent } from "../backend/types";
import { createStore } from "../main/store";

export interface MeetingBarProps {
  event: unknown;
  accountEmail: string;
  compact: boolean;
  onResponded: () => void;
}

export interface ReaderSlots {
  reply: ((msg: MessageContent) => void) | null;
  replyAll: ((msg: MessageContent) => void) | null;
  forward: ((msg: MessageContent) => void) | null;
  toggleFlag: ((msg: MessageContent) => void) | null;
  print: ((msg: MessageContent, account: Account | undefined) => void) | null;
  composeMailto: ((url: string) => void) | null;
  /** The meeting bar, present only when it and the calendar service are in the build. */
  MeetingBar: ComponentType<MeetingBarProps> | null;
}

export const readerSlots = createStore<ReaderSlots>({
  reply: null,
  replyAll: null,
  forward: null,
  toggleFlag: null,
  print: null,
  composeMailto: null,
  MeetingBar: null,
});
