// Turns the o200k_base vocabulary of the npm package `tiktoken` and the Unicode 16.0
// character classes of `regenerate-unicode-properties` into two binary tables that
// the encoder links in (see o200k_data.S):
//   o200k_vocab.bin    u32 token count N, u32 offsets[N + 1], then the token bytes by rank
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

const total = tokens.reduce((n, t) => n + t.length, 0);
const vocabBin = Buffer.alloc(4 + 4 * (tokens.length + 1) + total);
vocabBin.writeUInt32LE(tokens.length, 0);
let offset = 0;
tokens.forEach((t, i) => {
  vocabBin.writeUInt32LE(offset, 4 + 4 * i);
  t.copy(vocabBin, 4 + 4 * (tokens.length + 1) + offset);
  offset += t.length;
});
vocabBin.writeUInt32LE(offset, 4 + 4 * tokens.length);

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
