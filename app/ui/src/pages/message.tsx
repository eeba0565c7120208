import "../styles/fonts.css";
import { useEffect, useState } from "react";
import { getBackend, nextRequestId } from "../backend/holder";
import type { MessageContent } from "../backend/types";
import { boot } from "./boot";

function fragmentNumber(name: string): number {
  return Number(new URLSearchParams(window.location.hash.slice(1)).get(name) ?? NaN);
}

// A first message window: the opened message's header (its body needs the display path).
function MessageHeader() {
  const [msg, setMsg] = useState<MessageContent | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    const account = fragmentNumber("account");
    const id = fragmentNumber("id");
    if (!Number.isSafeInteger(account) || !Number.isSafeInteger(id)) {
      setError("no message given");
      return;
    }
    getBackend()
      .message_get(account, id, nextRequestId())
      .then(setMsg, (e: { message?: string }) => setError(e?.message ?? String(e)));
  }, []);
  if (error) return <p className="boot-error">{error}</p>;
  if (!msg) return <p>Loading…</p>;
  return (
    <header>
      <h1>{msg.summary.subject}</h1>
      <p>{msg.summary.from.name ?? msg.summary.from.email}</p>
    </header>
  );
}

void boot("root", () => <MessageHeader />);
