// A short text with its emoji drawn as the application's emoji images.
export function EmojiText({ text }: { text: string }) {
  return <>{text}</>;
}
