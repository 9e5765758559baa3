// Turns the o200k_base vocabulary of the npm package `tiktoken` and the Unicode 16.0
// character classes of `regenerate-unicode-properties` into two binary tables that
// the encoder links in (see o200k_data.S):
//   o200k_vocab.bin    u32 token count N, u32 log2 of the slot count S, u32 offsets[N + 1],
//                      the token bytes by rank, zero padding to a multiple of 16, then S slots
//                      of an open-addressing table (u64 first 8 bytes, u32 length, u32 rank;
//                      length 0 = empty) hashed as platform/bpe/bpe.cpp hashes, then
//                      u32 ranks[65536] of every two-byte sequence (0xFFFFFFFF: none), then
//                      S tag bytes (0 for an empty slot, else 0x80 | the hash's top 7 bits)
//   o200k_classes.bin  u16 block index[0x1100], then 256-byte blocks of class bits
// Usage: node generate_bpe_tables.mjs <node_modules> <output folder>
import { createRequire } from "node:module";
import fs from "node:fs";
import path from "node:path";

const [modules, outDir] = process.argv.slice(2);
if (!modules || !outDir) {
  console.error("usage: generate_bpe_tables.mjs <node_modules> <output folder>");
  process.exit(2);
}
const require = createRequire(path.join(path.resolve(modules), "noop.js"));
const fail = (msg) => { console.error(`generate_bpe_tables: ${msg}`); process.exit(1); };

// The pattern the hand-written pre-tokenizer implements; a different one must not build.
const EXPECTED_PATTERN =
  "[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]*[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?" +
  "|[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]+[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?" +
  "|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
const EXPECTED_SPECIALS = { "<|endoftext|>": 199999, "<|endofprompt|>": 200018 };

const vocab = JSON.parse(fs.readFileSync(require.resolve("tiktoken/encoders/o200k_base.json"), "utf8"));
if (vocab.pat_str !== EXPECTED_PATTERN) fail("the pre-tokenizer pattern of o200k_base changed");
if (JSON.stringify(vocab.special_tokens) !== JSON.stringify(EXPECTED_SPECIALS)) fail("the special tokens changed");

// bpe_ranks: "<first token marker> <first rank> <base64 token> <base64 token> ..." with consecutive ranks.
const fields = vocab.bpe_ranks.split(" ");
if (fields[1] !== "0") fail("ranks do not start at 0");
const tokens = fields.slice(2).map((b64) => Buffer.from(b64, "base64"));
if (tokens.length !== 199998) fail(`expected 199998 ranked tokens, found ${tokens.length}`);
const seen = new Set();
for (const t of tokens) {
  const key = t.toString("latin1");
  if (seen.has(key)) fail("duplicate token bytes");
  seen.add(key);
}
for (let b = 0; b < 256; b++) if (!seen.has(String.fromCharCode(b))) fail(`byte ${b} has no token`);

// The lookup table, with the hash of bpe.cpp (64-bit wrapping arithmetic).
const M64 = (1n << 64n) - 1n;
const mul = (a, b) => (a * b) & M64;
const loadHead = (buf, len) => {
  if (len >= 8) return buf.readBigUInt64LE(0);
  if (len >= 4) return BigInt(buf.readUInt32LE(0)) | (BigInt(buf.readUInt32LE(len - 4)) << BigInt((len - 4) * 8));
  const half = len >> 1;
  return BigInt(buf[0]) | (BigInt(buf[half]) << BigInt(half * 8)) | (BigInt(buf[len - 1]) << BigInt((len - 1) * 8));
};
const hashBytes = (buf) => {
  const len = buf.length;
  let h = (mul(loadHead(buf, len), 0x9E3779B97F4A7C15n) + BigInt(len)) & M64;
  for (let i = 8; i < len; i += 8) {
    h = mul(h ^ loadHead(buf.subarray(i), Math.min(8, len - i)), 0xbf58476d1ce4e5b9n);
    h ^= h >> 29n;
  }
  h ^= h >> 32n;
  h = mul(h, 0xd6e8feb86659fd93n);
  h ^= h >> 32n;
  return h;
};
let slotBits = 1;
while ((1 << slotBits) < tokens.length * 2 + 1) slotBits++;
const slotCount = 1 << slotBits;
const slots = Buffer.alloc(16 * slotCount);
const tags = Buffer.alloc(slotCount);
tokens.forEach((t, rank) => {
  const hash = hashBytes(t);
  let i = Number(hash & BigInt(slotCount - 1));
  while (slots.readUInt32LE(16 * i + 8) !== 0) i = (i + 1) & (slotCount - 1);
  const head = Buffer.alloc(8);
  t.copy(head, 0, 0, Math.min(8, t.length));
  head.copy(slots, 16 * i);
  slots.writeUInt32LE(t.length, 16 * i + 8);
  slots.writeUInt32LE(rank, 16 * i + 12);
  tags[i] = 0x80 | Number(hash >> 57n);
});

const total = tokens.reduce((n, t) => n + t.length, 0);
const header = Buffer.alloc(8 + 4 * (tokens.length + 1));
header.writeUInt32LE(tokens.length, 0);
header.writeUInt32LE(slotBits, 4);
let offset = 0;
tokens.forEach((t, i) => {
  header.writeUInt32LE(offset, 8 + 4 * i);
  offset += t.length;
});
header.writeUInt32LE(offset, 8 + 4 * tokens.length);
const unpadded = header.length + total;
const pairs = Buffer.alloc(4 * 65536, 0xff);
tokens.forEach((t, rank) => { if (t.length === 2) pairs.writeUInt32LE(rank, 4 * (t[0] * 256 + t[1])); });
const vocabBin = Buffer.concat([header, ...tokens, Buffer.alloc((16 - (unpadded % 16)) % 16), slots, pairs, tags]);

// Class bits per code point (must match platform/bpe/classes.hpp).
const UPPERISH = 1, LOWERISH = 2, LETTER = 4, NUMBER = 8, SPACE = 16, NEWLINE = 32;
const version = require("regenerate-unicode-properties/unicode-version.js");
if (version !== "16.0.0") fail(`expected Unicode 16.0.0 data, found ${version}`);
const classes = new Uint8Array(0x110000);
const mark = (prop, bits) => {
  for (const cp of require(`regenerate-unicode-properties/${prop}.js`).characters.toArray()) classes[cp] |= bits;
};
for (const gc of ["Uppercase_Letter", "Titlecase_Letter"]) mark(`General_Category/${gc}`, UPPERISH | LETTER);
mark("General_Category/Lowercase_Letter", LOWERISH | LETTER);
for (const gc of ["Modifier_Letter", "Other_Letter"]) mark(`General_Category/${gc}`, UPPERISH | LOWERISH | LETTER);
mark("General_Category/Mark", UPPERISH | LOWERISH);
mark("General_Category/Number", NUMBER);
mark("Binary_Property/White_Space", SPACE);
classes[0x0a] |= NEWLINE;
classes[0x0d] |= NEWLINE;

const blocks = [];
const blockIds = new Map();
const index = Buffer.alloc(2 * 0x1100);
for (let b = 0; b < 0x1100; b++) {
  const block = Buffer.from(classes.subarray(b * 256, b * 256 + 256));
  const key = block.toString("latin1");
  if (!blockIds.has(key)) {
    blockIds.set(key, blocks.length);
    blocks.push(block);
  }
  index.writeUInt16LE(blockIds.get(key), 2 * b);
}
const classesBin = Buffer.concat([index, ...blocks]);

fs.mkdirSync(outDir, { recursive: true });
const write = (name, data) => fs.writeFileSync(path.join(outDir, name), data);
write("o200k_vocab.bin", vocabBin);
write("o200k_classes.bin", classesBin);
