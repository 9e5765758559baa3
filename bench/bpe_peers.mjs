// Single-thread throughput of the npm encoders on corpus files, for bench_bpe.
// Usage: node bpe_peers.mjs <rounds> <file>...  Prints one line per peer:
//   <peer> <tokens> <best seconds over the rounds>
import { createRequire } from "node:module";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const require = createRequire(path.join(root, "package.json"));
const [rounds, ...files] = process.argv.slice(2);
// Records: u32 little-endian length + UTF-8 text (as bench_bpe writes them).
const texts = [];
for (const f of files) {
  const data = fs.readFileSync(f);
  for (let at = 0; at < data.length;) {
    const len = data.readUInt32LE(at);
    texts.push(data.toString("utf8", at + 4, at + 4 + len));
    at += 4 + len;
  }
}

const tiktoken = require("tiktoken").get_encoding("o200k_base");
const gpt = require("gpt-tokenizer/encoding/o200k_base");
const peers = {
  tiktoken: (t) => tiktoken.encode(t, "all").length,
  "gpt-tokenizer": (t) => gpt.countTokens(t, { allowedSpecial: "all" }),
};
for (const [name, count] of Object.entries(peers)) {
  count(texts[0] ?? "warm up");
  let best = Infinity, tokens = 0;
  for (let r = 0; r < Number(rounds); r++) {
    const start = process.hrtime.bigint();
    tokens = 0;
    for (const t of texts) tokens += count(t);
    best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e9);
  }
  console.log(`${name} ${tokens} ${best}`);
}
