// The operations of the demo backend, shared by the worker and the page's proxy of it (which
// refuses every other name, so no property lookup posts an arbitrary call).

export const OPERATIONS: ReadonlySet<string> = new Set([
  "account_add",
  "account_list",
  "account_update",
  "account_remove",
  "account_rebuild",
  "folders_list",
  "messages_page",
  "unified_page",
  "message_get",
  "attachment_save",
  "attachment_path",
  "attachment_open",
  "messages_set_flags",
  "messages_move",
  "messages_delete",
  "messages_junk",
  "remote_content_allow",
  "search",
  "request_cancel",
  "transfer",
  "calendar_range",
  "event_create",
  "event_update",
  "event_delete",
  "occurrence_delete",
  "meeting_respond",
  "contacts_page",
  "contact_create",
  "contact_update",
  "contact_delete",
  "import_file",
  "import_commit",
  "export_event",
  "export_contact",
  "export_events",
  "export_contacts",
  "pim_draft_save",
  "pim_draft_list",
  "pim_draft_delete",
  "pim_mock_register_file",
  "pim_mock_read_file",
  "mock_new_mail",
  "mock_transfer_cancel",
  "mock_draft_saved",
  "mock_draft_removed",
  "mock_sent",
  "sync_now",
  "sync_status",
  "settings_get",
  "settings_set",
  "app_about",
  "licences_list",
]);

/** The events the worker forwards to the page. */
export const FORWARDED_EVENTS: readonly string[] = [
  "sync://progress",
  "mail://new",
  "folder://changed",
  "folders://changed",
  "search://batch",
  "fetch://progress",
  "outbox://changed",
  "draft://conflict",
  "account://state",
  "app://error",
  "transfer://status",
];

export interface MockOptions {
  /** Milliseconds added before most answers (4 when absent). */
  latency?: number;
  /** Seconds between simulated new mails; 0 or absent for none. */
  newMailEvery?: number;
  /** Seconds between simulated sync cycles of account 2; 0 or absent for none. */
  syncCycleEvery?: number;
  /** Rows of an extra folder "Generated" (id 31) of the first account, for tests and benchmarks; 0 or absent for none. */
  fakeFolder?: number;
  /** Keep the settings in local storage under "morvane.mock.settings". */
  persist?: boolean;
  /** The page's time when it made the worker: the worker's clock runs on from it (src/demo/clock.js). */
  clockAt?: number;
}

export const SETTINGS_STORAGE_KEY = "morvane.mock.settings";
