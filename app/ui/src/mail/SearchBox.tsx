// The search box in the window's header: the scope, the query input and its clear button.
import { useEffect, useRef } from "react";
import { Search, X } from "lucide-react";
import { useStore } from "../main/store";
import { uiState } from "../main/stores";
import { clearSearch, setSearchInput, setSearchScope } from "./search";
import { searchState } from "./searchState";
import type { SearchScope } from "./sources";

export const SEARCH_PLACEHOLDER = "Search   (from:  has:attachment  is:unread  after:2026-01-01)";

const SCOPES: { value: SearchScope; label: string }[] = [
  { value: "folder", label: "Current folder" },
  { value: "account", label: "Current account" },
  { value: "all", label: "All accounts" },
];

function isEditable(t: EventTarget | null): boolean {
  if (!(t instanceof HTMLElement)) return false;
  return t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.tagName === "SELECT" || t.isContentEditable;
}

export function SearchBox() {
  const input = useStore(searchState, (s) => s.input);
  const scope = useStore(searchState, (s) => s.scope);
  const ref = useRef<HTMLInputElement | null>(null);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const mod = e.ctrlKey || e.metaKey;
      const k = e.key.toLowerCase();
      if ((mod && !e.shiftKey && !e.altKey && (k === "e" || k === "k")) || (e.key === "/" && !mod && !isEditable(e.target))) {
        e.preventDefault();
        const focus = () => {
          ref.current?.focus();
          ref.current?.select();
        };
        // Outside mail the box is hidden: the keys go back to mail to search there, unless the
        // user is typing or a dialog is open in that view.
        if (uiState.get().view === "mail") focus();
        else if (!isEditable(e.target) && !document.querySelector("[aria-modal=true]")) {
          uiState.set({ view: "mail" });
          requestAnimationFrame(focus);
        }
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  return (
    <div className="mv-searchbox" role="search">
      <select className="mv-search-scope" aria-label="Search scope" value={scope} onChange={(e) => setSearchScope(e.target.value as SearchScope)}>
        {SCOPES.map((s) => (
          <option key={s.value} value={s.value}>
            {s.label}
          </option>
        ))}
      </select>
      <Search size={14} className="mv-search-icon" aria-hidden />
      <input
        ref={ref}
        className="mv-search-input"
        type="text"
        aria-label="Search"
        placeholder={SEARCH_PLACEHOLDER}
        spellCheck={false}
        value={input}
        onChange={(e) => setSearchInput(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.preventDefault();
            clearSearch(true);
            e.currentTarget.blur();
          }
        }}
      />
      {input ? (
        <button type="button" className="mv-search-clear" title="Clear search" aria-label="Clear search" onClick={() => clearSearch(true)}>
          <X size={14} aria-hidden />
        </button>
      ) : null}
    </div>
  );
}
