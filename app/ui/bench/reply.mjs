// The compose figures on the benchmark page: a reply to a 1 MB thread with its text form, and one
// autosave's draft serialised. Run alone with `node bench/reply.mjs`; bench/run.mjs runs it too.
import { pathToFileURL } from "node:url";
import { fmt, openBenchPage } from "./page.mjs";

export async function benchCompose({ page }) {
  const reply = await page.evaluate(() => window.__bench.compose.benchReply());
  console.log(
    `reply build and text form of a ${(reply.bytes / 1e6).toFixed(2)} MB thread of 20 messages: median ${fmt(reply.ms)} ms ` +
      `(buildReply ${fmt(reply.replyMs)} ms, htmlBodyToText ${fmt(reply.textMs)} ms, ${reply.textLines} lines; ` +
      `first run ${fmt(reply.firstMs)} ms, median of the last two thirds ${fmt(reply.laterMs)} ms; read without a parse: ${reply.withoutParse ? "yes" : "NO"}, same as a parse: ${reply.sameAsParse ? "yes" : "NO"})`,
  );
  console.log(`ratio reply build vs 16 ms frame: ${fmt(16 / reply.ms)}x`);
  console.log(`  after those runs, htmlBodyToText of the reply's markup as one string (its pieces joined first): median ${fmt(reply.joinedTextMs)} ms`);
  if (!reply.sameAsParse) process.exitCode = 1;
  const autosave = await page.evaluate(() => window.__bench.compose.benchAutosave());
  console.log(`autosave draft of 2,000 paragraphs (${autosave.bytes} bytes of JSON): median ${fmt(autosave.ms)} ms`);
  console.log(`ratio autosave serialise vs 8 ms: ${fmt(8 / autosave.ms)}x`);
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const bench = await openBenchPage();
  try {
    await benchCompose({ page: bench.g.page });
  } finally {
    await bench.close();
  }
}
