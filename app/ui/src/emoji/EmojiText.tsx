// A short text of the interface (a sender, a subject) with its emoji drawn as the application's
// emoji images; the text alone outside the desktop application.
import { memo, useMemo } from "react";
import { emojiBaseUrl, emojiImageUrl, segmentEmoji } from "./emoji";
import "./emoji.css";

function EmojiTextImpl({ text }: { text: string }) {
  const base = emojiBaseUrl();
  const parts = useMemo(() => (base ? segmentEmoji(text) : null), [text, base]);
  if (!base || !parts || (parts.length === 1 && typeof parts[0] === "string")) return <>{text}</>;
  return (
    <>
      {parts.map((p, i) =>
        typeof p === "string" ? (
          p
        ) : (
          <img key={i} className="emoji" alt={p.emoji} src={emojiImageUrl(p.stem, base)} draggable={false} />
        ),
      )}
    </>
  );
}

export const EmojiText = memo(EmojiTextImpl, (a, b) => a.text === b.text);
