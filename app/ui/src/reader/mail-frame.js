// The one script of the mail frames (frameChannel.ts tells what it does and why it runs there).
(() => {
  "use strict";
  const up = (m) => parent.postMessage(Object.assign({ morvane: "frame" }, m), "*");
  const root = document.documentElement;
  const boxes = () => {
    const out = [];
    if (!document.body) return out;
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    const range = document.createRange();
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (!n.nodeValue.trim()) continue;
      range.selectNodeContents(n);
      for (const r of range.getClientRects()) out.push({ top: r.top, bottom: r.bottom });
    }
    for (const e of document.body.querySelectorAll("img, svg, video, canvas, hr, input, textarea, select, button")) {
      const r = e.getBoundingClientRect();
      out.push({ top: r.top, bottom: r.bottom });
    }
    return out;
  };
  const size = (lines) => up(lines ? { kind: "size", height: root.scrollHeight, boxes: boxes() } : { kind: "size", height: root.scrollHeight });
  up({ kind: "ready" });
  addEventListener("load", () => size(false));
  document.addEventListener("load", (e) => { if (e.target && e.target.tagName === "IMG") size(false); }, true);
  document.addEventListener("error", (e) => { if (e.target && e.target.tagName === "IMG") size(false); }, true);
  if (document.fonts) document.fonts.addEventListener("loadingdone", () => size(false));
  addEventListener("message", (e) => {
    if (e.source === parent && e.data && e.data.morvane === "page" && e.data.kind === "measure") size(true);
  });
  const link = (e) => {
    const t = e.target && e.target.nodeType === 1 ? e.target : e.target && e.target.parentElement;
    const a = t && t.closest("a[href], area[href]");
    if (!a) return;
    e.preventDefault();
    if (e.type === "click") up({ kind: "link", href: a.getAttribute("href") || "" });
  };
  document.addEventListener("click", link);
  document.addEventListener("auxclick", link);
  document.addEventListener("keydown", (e) => {
    if (e.key !== "Escape") return;
    e.preventDefault();
    up({ kind: "key", key: "Escape" });
  });
  document.addEventListener("copy", (e) => {
    const sel = document.getSelection();
    if (e.defaultPrevented || !e.clipboardData || !sel || sel.rangeCount === 0 || sel.isCollapsed) return;
    const block = document.createElement("div");
    for (let i = 0; i < sel.rangeCount; i++) block.appendChild(sel.getRangeAt(i).cloneContents());
    const images = [...block.querySelectorAll("img.emoji")].filter((img) => img.getAttribute("alt"));
    if (images.length === 0) return;
    for (const img of images) img.replaceWith(document.createTextNode(img.getAttribute("alt")));
    block.setAttribute("style", "position:fixed;left:-99999px;top:0;white-space:pre-wrap");
    document.body.appendChild(block);
    const plain = block.innerText;
    block.remove();
    block.removeAttribute("style");
    e.clipboardData.setData("text/html", block.innerHTML);
    e.clipboardData.setData("text/plain", plain);
    e.preventDefault();
  });
})();
