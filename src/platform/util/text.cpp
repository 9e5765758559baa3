/*
 * Turns raw bytes into text fit for messages. utf8_sequence is the one decoder: it measures a
 * well-formed UTF-8 sequence or the maximal invalid subpart, and quoted, is_valid_utf8 and
 * lossy_utf8 step through their input by the lengths it returns. quoted escapes invalid bytes and
 * the characters is_printable refuses; lossy_utf8 substitutes U+FFFD.
 */
#include "platform/util/text.hpp"

#include <cstring>
#include <fmt/format.h>

namespace forklume_lib::platform::util {

std::string os_error_text(int errnum) {
    char buf[256];
    // GNU strerror_r returns a pointer that may or may not be buf.
    const char* msg = strerror_r(errnum, buf, sizeof buf);
    return fmt::format("{} (os error {})", msg, errnum);
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when s[i] starts an invalid one.
// On failure `bad` is set to the length of the maximal invalid subpart (>= 1).
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp, std::size_t& bad) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    bad = 1;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    std::size_t need;
    // The narrower range for the second byte rejects overlong forms (E0 below A0, F0 below 90),
    // surrogates (ED above 9F) and code points past U+10FFFF (F4 above 8F); C0, C1, F5 to FF and
    // lone continuation bytes fall to the else branch with bad = 1.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // bad = k covers the lead and the k-1 continuation bytes already accepted, so a sequence
        // cut short by the end, such as E2 82, is one two-byte subpart; a bad byte at k is left
        // for the next step.
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        const unsigned char d = b(i + k);
        const unsigned char l = k == 1 ? lo : 0x80;
        const unsigned char h = k == 1 ? hi : 0xBF;
        if (d < l || d > h) {
            bad = k;
            return 0;
        }
        // Example: E2 82 AC starts cp at 0x2, then gives 0x82, then 0x20AC.
        cp = (cp << 6) | (d & 0x3F);
    }
    return need + 1;
}

bool is_printable(char32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;
    switch (cp) {
        case 0xAD:                      // soft hyphen
        case 0x2028: case 0x2029:       // line and paragraph separators
        case 0xFEFF:                    // byte-order mark
            return false;
        default:
            break;
    }
    if (cp >= 0x200B && cp <= 0x200F) return false;  // zero-width and direction marks
    if (cp >= 0x202A && cp <= 0x202E) return false;  // bidi embeddings
    if (cp >= 0x2060 && cp <= 0x206F) return false;  // invisible operators, bidi isolates
    if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;  // interlinear annotation
    if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
    if (cp >= 0xF0000) return false;                  // supplementary private use
    // Masking off the low bit catches both noncharacters at the end of each plane, such as U+FFFE,
    // U+FFFF and U+1FFFE.
    if ((cp & 0xFFFE) == 0xFFFE) return false;        // noncharacters U+xxFFFE/F
    return true;
}

}  // namespace

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        std::size_t bad = 0;
        const std::size_t len = utf8_sequence(text, i, cp, bad);
        if (len == 0) {
            for (std::size_t k = 0; k < bad; ++k)
                out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i + k]));
            i += bad;
            continue;
        }
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case 0: out += "\\0"; break;
            default:
                if (is_printable(cp))
                    out.append(text.substr(i, len));
                else
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        }
        i += len;
    }
    out.push_back('"');
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        // ASCII fast path, eight bytes at a time.
        if (i + 8 <= bytes.size()) {
            std::uint64_t w;
            std::memcpy(&w, bytes.data() + i, 8);
            // memcpy loads eight bytes without alignment demands; any byte at 0x80 or above sends
            // this step to the full decoder, after which the fast path is tried again.
            if ((w & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        char32_t cp;
        std::size_t bad;
        const std::size_t len = utf8_sequence(bytes, i, cp, bad);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp;
        std::size_t bad;
        const std::size_t len = utf8_sequence(bytes, i, cp, bad);
        // Example: E2 82 41 gives bad = 2, so one U+FFFD replaces E2 82 and the 'A' is kept.
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

}  // namespace forklume_lib::platform::util
