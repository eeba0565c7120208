// The activity animations (the spinning icons of a sync or a transfer) run only while the page
// can be seen: a hidden window marks its root, and the style sheets stop them there, as they do
// for a user who asks for reduced motion. An animation left running in a window nobody looks at
// keeps the web process styling and painting every frame.
export function followVisibility(doc: Document = document): void {
  const mark = () => doc.documentElement.toggleAttribute("data-page-hidden", doc.visibilityState === "hidden");
  mark();
  doc.addEventListener("visibilitychange", mark);
}
