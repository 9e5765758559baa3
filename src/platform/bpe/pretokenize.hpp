// The pre-tokenizer of o200k_base, written out by hand. It splits valid UTF-8 into the
// pieces that the encoding's pattern finds, which is (alternatives tried in order, first
// success wins, each with backtracking):
//   1  [^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?
//   2  [^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?
//   3  \p{N}{1,3}
//   4   ?[^\s\p{L}\p{N}]+[\r\n/]*
//   5  \s*[\r\n]+
//   6  \s+(?!\S)
//   7  \s+
// Every character starts some alternative, so the pieces cover the text without gaps.
// Character classes are Unicode 16.0 (the reference's); \s is the White_Space property,
// so U+FEFF is not white space; (?i) folds 's' also to U+017F (long s).
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" const unsigned char fk_o200k_classes[];

namespace forklume_lib::platform::bpe {

// Class bits of a code point (written by tools/bpe_tables/generate_bpe_tables.mjs).
enum : std::uint8_t {
    kUpperish = 1,   // Lu Lt Lm Lo M: the first class of alternatives 1 and 2
    kLowerish = 2,   // Ll Lm Lo M: the second class
    kLetter = 4,     // \p{L}
    kNumber = 8,     // \p{N}
    kSpace = 16,     // \s
    kNewline = 32,   // \r \n
};

inline std::uint8_t class_of(std::uint32_t cp) {
    const auto* index = fk_o200k_classes;
    const std::uint32_t block = index[2 * (cp >> 8)] | (std::uint32_t{index[2 * (cp >> 8) + 1]} << 8);
    return fk_o200k_classes[2 * 0x1100 + block * 256 + (cp & 0xFF)];
}

// The class of the character at p (p < end) and its length in bytes.
inline std::uint8_t char_class(const std::uint8_t* p, const std::uint8_t* end, std::size_t& n) {
    const std::uint8_t b = p[0];
    if (b < 0x80) {
        n = 1;
        return fk_o200k_classes[2 * 0x1100 + b];  // block 0 holds U+0000..U+00FF
    }
    std::uint32_t cp;
    if (b < 0xE0) {
        n = 2;
        if (end - p < 2) return n = static_cast<std::size_t>(end - p), 0;
        cp = ((b & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    } else if (b < 0xF0) {
        n = 3;
        if (end - p < 3) return n = static_cast<std::size_t>(end - p), 0;
        cp = ((b & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    } else {
        n = 4;
        if (end - p < 4) return n = static_cast<std::size_t>(end - p), 0;
        cp = ((b & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
        if (cp > 0x10FFFF) return 0;
    }
    return class_of(cp);
}

namespace detail {

constexpr std::uint8_t kPunct = kLetter | kNumber | kSpace;  // [^\s\p{L}\p{N}] has none of these

// End of [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+ from s as backtracking finds it, or null.
inline const std::uint8_t* upper_star_lower_plus(const std::uint8_t* s, const std::uint8_t* end) {
    const std::uint8_t* p = s;
    const std::uint8_t* last_lower_end = nullptr;
    std::size_t n;
    while (p < end) {
        const std::uint8_t c = char_class(p, end, n);
        if (!(c & kUpperish)) {
            if (c & kLowerish) {
                p += n;
                while (p < end && (char_class(p, end, n) & kLowerish)) p += n;
                return p;
            }
            break;
        }
        p += n;
        if (c & kLowerish) last_lower_end = p;
    }
    // The greedy upper run gives back characters until one that is also "lower" is last.
    return last_lower_end;
}

// End of [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]* from s, or null.
inline const std::uint8_t* upper_plus_lower_star(const std::uint8_t* s, const std::uint8_t* end) {
    std::size_t n;
    const std::uint8_t* p = s;
    while (p < end && (char_class(p, end, n) & kUpperish)) p += n;
    if (p == s) return nullptr;
    while (p < end && (char_class(p, end, n) & kLowerish)) p += n;
    return p;
}

// Extends a letters piece by (?i:'s|'t|'re|'ve|'m|'ll|'d).
inline const std::uint8_t* contraction(const std::uint8_t* r, const std::uint8_t* end) {
    if (end - r < 2 || r[0] != '\'') return r;
    switch (r[1] | 0x20) {
        case 's':
        case 't':
        case 'm':
        case 'd': return r + 2;
        case 'r':
        case 'v': return end - r >= 3 && (r[2] | 0x20) == 'e' ? r + 3 : r;
        case 'l': return end - r >= 3 && (r[2] | 0x20) == 'l' ? r + 3 : r;
        default: break;
    }
    if (r[1] == 0xC5 && end - r >= 3 && r[2] == 0xBF) return r + 3;  // U+017F folds to 's'
    return r;
}

// End of the piece that starts at i (i < end).
inline const std::uint8_t* piece_end(const std::uint8_t* i, const std::uint8_t* end) {
    std::size_t n0;
    const std::uint8_t c0 = char_class(i, end, n0);
    const std::uint8_t* after = i + n0;
    const bool prefix = !(c0 & (kLetter | kNumber | kNewline));  // [^\r\n\p{L}\p{N}]

    // Alternative 1, with the optional prefix taken, then without it.
    if (prefix && after < end)
        if (const std::uint8_t* r = upper_star_lower_plus(after, end)) return contraction(r, end);
    if (c0 & (kUpperish | kLowerish))
        if (const std::uint8_t* r = upper_star_lower_plus(i, end)) return contraction(r, end);
    // Alternative 2, the same way.
    if (prefix && after < end)
        if (const std::uint8_t* r = upper_plus_lower_star(after, end)) return contraction(r, end);
    if (c0 & kUpperish)
        if (const std::uint8_t* r = upper_plus_lower_star(i, end)) return contraction(r, end);

    std::size_t n;
    // Alternative 3: one to three digits.
    if (c0 & kNumber) {
        const std::uint8_t* p = after;
        for (int k = 1; k < 3 && p < end && (char_class(p, end, n) & kNumber); ++k) p += n;
        return p;
    }

    // Alternative 4: an optional space, punctuation, then [\r\n/]*.
    const std::uint8_t* s = nullptr;
    if (!(c0 & kPunct))
        s = i;
    else if (i[0] == ' ' && after < end && !(char_class(after, end, n) & kPunct))
        s = after;
    if (s) {
        const std::uint8_t* p = s;
        while (p < end && !(char_class(p, end, n) & kPunct)) p += n;
        while (p < end && (*p == '\r' || *p == '\n' || *p == '/')) ++p;
        return p;
    }

    // Alternatives 5 to 7: c0 is white space.
    const std::uint8_t* p = i;
    const std::uint8_t* last_newline_end = nullptr;
    const std::uint8_t* last_start = i;
    while (p < end) {
        const std::uint8_t c = char_class(p, end, n);
        if (!(c & kSpace)) break;
        last_start = p;
        p += n;
        if (c & kNewline) last_newline_end = p;
    }
    if (last_newline_end) return last_newline_end;  // \s*[\r\n]+
    if (p == end || last_start == i) return p > i ? p : after;  // \s+(?!\S) at the end, or \s+
    return last_start;  // \s+(?!\S): the last white space stays for the next piece
}

}  // namespace detail

// Calls piece(start, length) for each piece of [begin, end), in order.
template <class OnPiece>
void pretokenize(const std::uint8_t* begin, const std::uint8_t* end, OnPiece&& piece) {
    for (const std::uint8_t* i = begin; i < end;) {
        const std::uint8_t* e = detail::piece_end(i, end);
        piece(i, static_cast<std::size_t>(e - i));
        i = e;
    }
}

}  // namespace forklume_lib::platform::bpe
