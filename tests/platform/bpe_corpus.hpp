// Text corpora for the encoder's differential test and benchmarks, assembled from files
// found on this machine (nothing is committed): source code of several languages, and
// translated messages of many scripts taken from the gettext catalogs (.mo) of installed
// programs. Every text is valid UTF-8; the choice is deterministic for a given machine.
#pragma once

#include "platform/util/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace forklume_test::corpus {

struct Text {
    std::string origin;  // file path, or a description of a generated text
    std::string text;
};

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Regular files under the roots whose extension is listed, sorted by path.
inline std::vector<std::filesystem::path> find_files(const std::vector<std::string>& roots,
                                                     const std::vector<std::string>& extensions,
                                                     std::uintmax_t max_file_size = 4u << 20) {
    namespace fs = std::filesystem;
    std::vector<fs::path> found;
    for (const auto& root : roots) {
        std::error_code ec;
        if (!fs::is_directory(root, ec)) continue;
        for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
             it != end; it.increment(ec)) {
            if (ec) break;
            const auto& entry = *it;
            if (entry.is_symlink(ec) || !entry.is_regular_file(ec)) continue;
            const std::string ext = entry.path().extension().string();
            if (std::find(extensions.begin(), extensions.end(), ext) == extensions.end()) continue;
            const auto size = entry.file_size(ec);
            if (ec || size == 0 || size > max_file_size) continue;
            found.push_back(entry.path());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Source files of several languages, spread over the roots, up to about max_bytes.
inline std::vector<Text> code_files(std::size_t max_bytes, const std::string& project_root) {
    std::vector<Text> out;
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> groups = {
        {{"/usr/include"}, {".h", ".hpp", ".hxx", ".tcc"}},
        {{"/usr/lib/python3.11", "/usr/lib/python3/dist-packages"}, {".py"}},
        {{project_root + "/node_modules", "/usr/lib/node_modules", "/usr/share/nodejs"}, {".js", ".mjs", ".cjs", ".ts"}},
        {{"/usr/share/perl", "/usr/share/perl5", "/usr/lib/x86_64-linux-gnu/perl"}, {".pm", ".pl"}},
        {{"/usr/share/vim"}, {".vim"}},
        {{"/usr/share/cmake-3.25"}, {".cmake"}},
        {{"/usr/share", "/etc"}, {".sh", ".rb", ".lua", ".css", ".xml", ".html", ".json", ".go", ".rs", ".java"}},
    };
    const std::size_t per_group = max_bytes / groups.size();
    for (const auto& [roots, exts] : groups) {
        const auto files = find_files(roots, exts);
        if (files.empty()) continue;
        std::size_t total = 0;
        for (const auto& f : files) total += std::filesystem::file_size(f);
        // Take every k-th file so that the share covers the whole tree, not its first folder.
        const std::size_t stride = std::max<std::size_t>(1, total / std::max<std::size_t>(1, per_group));
        std::size_t taken = 0;
        for (std::size_t i = 0; i < files.size() && taken < per_group; i += stride) {
            std::string text = read_file(files[i]);
            if (!forklume_lib::platform::util::is_valid_utf8(text)) continue;
            taken += text.size();
            out.push_back({files[i].string(), std::move(text)});
        }
    }
    return out;
}

// The translated strings of one gettext catalog (msgstr texts that are valid UTF-8), joined by
// line feeds.
inline std::string mo_strings(const std::string& data) {
    auto u32 = [&](std::size_t at, bool swap) -> std::uint32_t {
        if (at + 4 > data.size()) return 0;
        std::uint32_t v;
        std::memcpy(&v, data.data() + at, 4);
        return swap ? __builtin_bswap32(v) : v;
    };
    if (data.size() < 28) return {};
    bool swap = false;
    if (u32(0, false) != 0x950412de) {
        if (u32(0, true) != 0x950412de) return {};
        swap = true;
    }
    const std::uint32_t n = u32(8, swap);
    const std::uint32_t table = u32(16, swap);
    std::string out;
    for (std::uint32_t i = 1; i < n; ++i) {  // entry 0 is the catalog header
        const std::uint32_t len = u32(table + 8 * i, swap);
        const std::uint32_t off = u32(table + 8 * i + 4, swap);
        if (std::size_t{off} + len > data.size()) break;
        std::string_view s(data.data() + off, len);
        for (std::size_t p = 0; p <= s.size();) {  // plural forms are NUL-separated
            const std::size_t q = std::min(s.find('\0', p), s.size());
            const std::string_view form = s.substr(p, q - p);
            if (!form.empty() && forklume_lib::platform::util::is_valid_utf8(form)) {
                out.append(form);
                out.push_back('\n');
            }
            p = q + 1;
        }
    }
    return out;
}

// Translated messages of many languages (one text per catalog), up to about max_bytes; catalogs
// of languages written mostly in ASCII are skipped.
inline std::vector<Text> translated_messages(std::size_t max_bytes) {
    std::vector<Text> out;
    const auto files = find_files({"/usr/share/locale", "/usr/share/locale-langpack"}, {".mo"});
    // Spread over languages: visit the catalogs in rounds, one catalog per language per round.
    std::vector<std::vector<std::filesystem::path>> by_language;
    std::string last;
    for (const auto& f : files) {
        const std::string lang = f.parent_path().parent_path().filename().string();
        if (by_language.empty() || lang != last) by_language.emplace_back();
        last = lang;
        by_language.back().push_back(f);
    }
    std::size_t taken = 0;
    for (std::size_t round = 0; taken < max_bytes; ++round) {
        bool any = false;
        for (const auto& catalogs : by_language) {
            if (round >= catalogs.size() || taken >= max_bytes) continue;
            any = true;
            std::string text = mo_strings(read_file(catalogs[round]));
            const auto non_ascii = std::count_if(text.begin(), text.end(), [](char c) { return c & 0x80; });
            if (text.empty() || non_ascii * 4 < static_cast<std::ptrdiff_t>(text.size())) continue;
            taken += text.size();
            out.push_back({catalogs[round].string(), std::move(text)});
        }
        if (!any) break;
    }
    return out;
}

inline std::string utf8(char32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

// Random strings built from fragments that sit on the corners of the pre-tokenizer's pattern.
inline std::vector<Text> corner_strings(std::size_t count, std::uint32_t seed) {
    static const std::vector<std::string> fragments = [] {
        std::vector<std::string> f = {
            "'s", "'S", "'t", "'T", "'re", "'RE", "'rE", "'ve", "'VE", "'m", "'M", "'ll", "'LL", "'lL", "'d", "'D",
            "'", "''", "'x", "'r", "'v", "'l", "'\xC5\xBF", "\xC5\xBF", "'\xE2\x84\xAA",  // 'ſ, ſ, 'K (Kelvin)
            "a", "b", "z", "A", "Z", "Hello", "WORLD", "camelCase", "snake_case", "x1", "1x",
            "0", "1", "12", "123", "1234", "12345", "3.14", "1e9", "\xD9\xA3", "\xE2\x85\xAB", "\xC2\xBD",  // ٣ Ⅻ ½
            " ", "  ", "   ", "\t", "\t\t", "\n", "\n\n", "\r\n", "\r", "\r\r\n", " \n", "\t\n", "  \r\n  ",
            "\xC2\xA0", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE3\x80\x80", "\xE2\x80\x83",  // NBSP NEL LS PS ideographic em
            "\x0B", "\x0C", "\x1C", "\x1F", "\xE1\x9A\x80", "\xE2\x80\x8B", "\xE2\x81\xA0",  // VT FF FS US ogham ZWSP WJ
            "\xEF\xBB\xBF", "\xEF\xBB\xBF\xEF\xBB\xBF",  // U+FEFF
            ".", ",", ";", "!", "?", "/", "//", "/*", "*/", "\\", "(", ")", "{", "}", "[", "]", "<", ">", "=", "==",
            "=>", "->", "#", "@", "$", "%", "^", "&", "*", "-", "+", "_", "~", "`", "\"", "...", "\xE2\x80\xA6",
            "<|endoftext|>", "<|endofprompt|>", "<|im_start|>", "<|im_end|>", "<|endof", "<|endoftext", "|>", "<|",
            "\xCC\x81", "\xCC\x88", "\xE0\xA4\x83", "\xE2\x83\x9D", "e\xCC\x81", "A\xCC\x8A",  // combining, Mc, Me
            "\xC7\x85", "\xCA\xB0", "\xE1\xB4\xAC",  // Lt ǅ, Lm ʰ, Lm ᴬ
            "\xE4\xB8\xAD\xE6\x96\x87", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xED\x95\x9C\xEA\xB8\x80",
            "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1",
            "\xD8\xA7\xD9\x84\xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A\xD8\xA9", "\xD7\xA2\xD7\x91\xD7\xA8\xD7\x99\xD7\xAA",
            "\xE0\xA4\xB9\xE0\xA4\xBF\xE0\xA4\xA8\xE0\xA5\x8D\xE0\xA4\xA6\xE0\xA5\x80",
            "\xE0\xB9\x84\xE0\xB8\x97\xE0\xB8\xA2",
            "\xF0\x9F\x91\x8D", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9",
            "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", "\xE2\x9D\xA4\xEF\xB8\x8F",
            "\xF0\xAE\xAF\xB0", "\xF0\x90\xB5\x90", "\xF0\x92\x96\xB0", "\xF0\xB2\x8E\xB0",  // new in 15.1, 16.0, 17.0
            "\xCD\xB8", "\xF3\xA0\x82\x80", "\xEE\x80\x80", "\xEF\xBF\xBF", "\xF4\x8F\xBF\xBF", "\xEF\xBF\xBD",
            "\xC3\x9F", "\xE1\xBA\x9E", "\xC4\xB0", "\xC4\xB1", "\xEF\xAC\x80",  // ß ẞ İ ı ﬀ
        };
        return f;
    }();
    std::mt19937 rng(seed);
    std::vector<Text> out;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t n = 1 + rng() % (i % 10 == 0 ? 200 : 24);
        std::string s;
        for (std::size_t k = 0; k < n; ++k) {
            if (rng() % 8 == 0) {
                // Any scalar value but surrogates, weighted toward the lower planes.
                char32_t cp = rng() % (rng() % 4 == 0 ? 0x110000 : 0x30000);
                if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
                s += utf8(cp);
            } else {
                s += fragments[rng() % fragments.size()];
            }
        }
        out.push_back({"random string #" + std::to_string(i) + " (seed " + std::to_string(seed) + ")", std::move(s)});
    }
    return out;
}

// Long pieces (hundreds to thousands of bytes without white space), which the encoder merges
// with its heap instead of the reference's array loop.
inline std::vector<Text> long_pieces(std::size_t count, std::uint32_t seed) {
    static const std::vector<std::string> runs = {
        "a", "e", "th", "ing", "X", "Qu", "\xC3\xA9", "\xD0\xB4\xD0\xB0", "\xE4\xB8\xAD", "\xE6\x96\x87",
        "\xE0\xB8\x81", "\xE0\xB8\xB2", "\xCC\x81", "\xF0\x9F\x98\x80", "_", "0", "12", ".", "=", "/", "\\"};
    std::mt19937 rng(seed);
    std::vector<Text> out;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t target = 100 + rng() % 5000;
        // Mostly one kind of run per text, so that the pieces stay long.
        const std::size_t kinds = 1 + rng() % 3;
        std::vector<std::string> pick;
        for (std::size_t k = 0; k < kinds; ++k) pick.push_back(runs[rng() % runs.size()]);
        std::string s;
        while (s.size() < target) s += pick[rng() % pick.size()];
        out.push_back({"long piece #" + std::to_string(i) + " (seed " + std::to_string(seed) + ")", std::move(s)});
    }
    return out;
}

// Every Unicode scalar value of the planes in use (and a sample of the rest), each set in
// contexts where its character class decides where the pieces end.
inline std::vector<Text> code_point_probes() {
    std::vector<Text> out;
    for (char32_t cp = 0; cp < 0x110000; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        const bool dense = cp < 0x40000 || (cp >= 0xE0000 && cp < 0xE1000);
        if (!dense && cp % 251 != 0) continue;
        const std::string c = utf8(cp);
        std::string s = c + "A" + c + "b" + c + "'s " + c + c + "1" + c + "\n" + c + " " + c + "x" + c + "  " + c +
                        "\r\n" + c + "'ll Ab" + c + c + "AB" + c + "'S" + c;
        char name[32];
        std::snprintf(name, sizeof name, "U+%04X in contexts", static_cast<unsigned>(cp));
        out.push_back({name, std::move(s)});
    }
    return out;
}

}  // namespace forklume_test::corpus
