// @vitest-environment happy-dom
// A new contact opened while the address books are still being listed goes to the default book
// once they arrive, unless the user chose one; an existing contact keeps its own.
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { act, createElement } from "react";
import { blankForm } from "../../../src/views/contacts/model";
import { setPrefs } from "../../../src/pim/support/prefs";
import type { Folder } from "../../../src/backend/types";
import type { PimContact, PimContactForm } from "../../../src/pim/types";
import { button, cleanup, click, enter, render, until } from "../rules/render";

const api = vi.hoisted(() => ({
  folders: new Map<number, (folders: unknown[]) => void>(),
  created: [] as { folderKey: string; name: string }[],
  updated: [] as { folderKey: string }[],
}));

vi.mock("../../../src/pim/api/pim", async (original) => {
  const real = await original<typeof import("../../../src/pim/api/pim")>();
  const accounts = [1, 2].map((id) => ({ id, email: `ana${id}@example.org`, display_name: "Ana", kind: "eas" }));
  return {
    ...real,
    accountList: async () => accounts,
    foldersList: (id: number) => new Promise((resolve) => api.folders.set(id, resolve)),
    syncStatus: async () => ({ accounts: [] }),
    contactsPage: async () => ({ items: [], total: 0, offset: 0 }),
    onFolderChanged: () => () => undefined,
    draftList: async () => [],
    draftSave: async () => undefined,
    draftDelete: async () => undefined,
    contactCreate: async (folderKey: string, form: PimContactForm) => {
      api.created.push({ folderKey, name: form.display_name });
      return { ...form, id: `${folderKey}:9`, folder_key: folderKey } as unknown as PimContact;
    },
    contactUpdate: async (args: { folder_key: string; contact: PimContactForm }) => {
      api.updated.push({ folderKey: args.folder_key });
      return { ...args.contact } as unknown as PimContact;
    },
  };
});

const { ContactEditor } = await import("../../../src/views/contacts/ContactEditor");
const { default: ContactsView } = await import("../../../src/views/contacts/ContactsView");

const book = (id: number, name: string, account_id = 1): Folder => ({ id, account_id, name, kind: "contacts", parent_id: null }) as unknown as Folder;

beforeEach(() => {
  api.folders.clear();
  api.created = [];
  api.updated = [];
  localStorage.clear();
});
afterEach(cleanup);

const dialog = () => document.querySelector<HTMLElement>("[role=dialog]")!;
const select = () => dialog().querySelector<HTMLSelectElement>("select")!;
const field = (label: string) =>
  [...dialog().querySelectorAll("label.pk-field")].find((l) => l.querySelector(".pk-field-label")?.textContent === label)!.querySelector("input")!;

describe("the address book of a contact opened before the books are listed", () => {
  // Each case: the preferred book, account 1's books, the user's pick after they arrived (or none),
  // account 2's books (arriving last), and the book the contact is saved to.
  test.each<[string, string | null, Folder[], string | null, Folder[], string]>([
    ["the only book is chosen when it arrives", null, [book(7, "Contacts")], null, [], "1:7"],
    ["the first of several", null, [book(7, "Contacts"), book(8, "Work")], null, [], "1:7"],
    ["the last used book, listed last, wins over the first", "2:5", [book(7, "Contacts")], null, [book(5, "Team", 2)], "2:5"],
    ["a book the user chose stays when the last used one arrives", "2:5", [book(7, "Contacts"), book(8, "Work")], "1:8", [book(5, "Team", 2)], "1:8"],
  ])("%s", async (_what, last, first, choose, second, want) => {
    setPrefs({ lastContactFolder: last });
    await render(createElement(ContactsView));
    await until(() => api.folders.size === 2, "the address books asked for");
    await click(button(document, "New contact"));
    await until(() => !!dialog(), "the editor");
    expect(select().value).toBe("");
    await enter(field("First name"), "Zoë");
    await act(async () => api.folders.get(1)!(first));
    if (choose) await enter(select(), choose);
    await act(async () => api.folders.get(2)!(second));
    await until(() => select().value !== "", "a book in the selector");
    expect(select().value).toBe(want);
    await click(button(dialog(), "Save"));
    await until(() => api.created.length === 1, "the contact created");
    expect(api.created).toEqual([{ folderKey: want, name: "Zoë" }]);
  });
});

describe("the editor's own book", () => {
  const sources = (keys: string[]) =>
    keys.map((key) => ({ key, folder: book(Number(key.split(":")[1]), key), account: { id: 1, email: "a@x" }, color: "#000", visible: true }));

  test.each<[string, PimContact | null, string]>([
    ["a new contact takes the default that arrives later", null, "1:7"],
    ["an existing contact keeps its book when a default arrives", { ...blankForm(), display_name: "Old", id: "1:8:3", folder_key: "1:8", rev: 2 } as unknown as PimContact, "1:8"],
  ])("%s", async (_what, contact, want) => {
    const props = { contact, draft: null, onClose: () => undefined };
    const host = document.createElement("div");
    document.body.append(host);
    const { createRoot } = await import("react-dom/client");
    const root = createRoot(host);
    await act(async () => root.render(createElement(ContactEditor, { ...props, sources: [], defaultFolder: null } as never)));
    await act(async () => root.render(createElement(ContactEditor, { ...props, sources: sources(["1:7", "1:8"]), defaultFolder: "1:7" } as never)));
    expect(select().value).toBe(want);
    // Taking the default is not a change of the user's: nothing to save as a draft.
    expect(dialog().querySelector(".ct-editor-status")!.textContent).toBe("");
    await act(async () => root.unmount());
  });
});
