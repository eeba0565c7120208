// The transfers panel over 1,000 transfers: from the render call to the painted frame with its
// first rows, median of 15 fresh opens (the first three warm up), against 100 ms.
export async function benchTransfers({ page, fmt }) {
  const times = await page.evaluate(() => window.__bench.transfers.benchTransfersOpen(15));
  const sorted = times.slice(3).sort((a, b) => a - b);
  const median = (sorted[5] + sorted[6]) / 2;
  console.log(`transfers panel of 1,000 transfers, open to first paint: median ${fmt(median)} ms (max ${fmt(sorted.at(-1))})`);
  console.log(`ratio transfers panel open vs 100 ms: ${fmt(100 / median)}x`);
}
