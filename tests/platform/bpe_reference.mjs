// Encodes records with the npm package `tiktoken` (the reference encoder, built to WASM).
// Input: records of u32 little-endian byte length + UTF-8 text. Output: per record,
// u32 token count and u32 FNV-1a hash of the token ids (each id as 4 little-endian bytes).
// Usage: node bpe_reference.mjs <records> <results>
import { createRequire } from "node:module";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const require = createRequire(path.join(root, "package.json"));
const { get_encoding } = require("tiktoken");
const enc = get_encoding("o200k_base");

const [input, output] = process.argv.slice(2);
const data = fs.readFileSync(input);
const results = [];
for (let at = 0; at < data.length;) {
  const len = data.readUInt32LE(at);
  const text = data.toString("utf8", at + 4, at + 4 + len);
  at += 4 + len;
  const ids = enc.encode(text, "all");
  let h = 0x811c9dc5;
  for (const id of ids) {
    for (let k = 0; k < 4; k++) h = Math.imul(h ^ ((id >>> (8 * k)) & 0xff), 0x01000193) >>> 0;
  }
  results.push(ids.length, h);
}
enc.free();
fs.writeFileSync(output, Buffer.from(new Uint32Array(results).buffer));
