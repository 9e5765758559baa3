// The o200k_base encoder. A text is cut at the special tokens, each stretch between them is
// split into pieces by the pre-tokenizer (pretokenize.hpp), and each piece becomes tokens:
// one when the piece itself is in the vocabulary, otherwise by merging its bytes pairwise,
// lowest rank first and leftmost first among equal ranks, exactly as the reference does.
//
// Performance notes (figures in bench/README.md):
// - The vocabulary lookup is an open-addressing table of 16-byte slots holding the first
//   eight bytes of each token inline, so most lookups touch one cache line and no token bytes.
// - Most pieces of source code are single tokens; the rest repeat (identifiers, indentation),
//   so counting keeps a small per-thread direct-mapped cache from piece bytes to token count.
// - Short pieces merge with the reference's linear scan over a small array; long pieces
//   (more than kHeapMergeFrom bytes) merge with a heap over a linked list of parts, so a
//   megabyte-long piece costs O(n log n) instead of O(n^2).
#include "platform/bpe/bpe.hpp"

#include "platform/bpe/pretokenize.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <queue>

extern "C" const unsigned char fk_o200k_vocab[];

namespace forklume_lib::platform::bpe {

namespace {

constexpr std::uint32_t kNoRank = 0xFFFFFFFFu;
constexpr std::uint32_t kEndOfText = 199999;
constexpr std::uint32_t kEndOfPrompt = 200018;
constexpr std::size_t kHeapMergeFrom = 128;

inline std::uint64_t load_u64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline std::uint32_t load_u32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The first min(len, 8) bytes of p, little-endian, zero-padded; reads only p[0, len).
inline std::uint64_t load_head(const std::uint8_t* p, std::size_t len) {
    if (len >= 8) return load_u64(p);
    if (len >= 4) return load_u32(p) | (std::uint64_t{load_u32(p + len - 4)} << ((len - 4) * 8));
    if (len == 0) return 0;
    return std::uint64_t{p[0]} | (std::uint64_t{p[len / 2]} << (len / 2 * 8)) |
           (std::uint64_t{p[len - 1]} << ((len - 1) * 8));
}

inline std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 32;
    h *= 0xd6e8feb86659fd93ull;
    h ^= h >> 32;
    return h;
}

inline std::uint64_t hash_bytes(const std::uint8_t* p, std::size_t len, std::uint64_t head) {
    std::uint64_t h = head * 0x9E3779B97F4A7C15ull + len;
    for (std::size_t i = 8; i < len; i += 8) {
        h = (h ^ load_head(p + i, std::min<std::size_t>(8, len - i))) * 0xbf58476d1ce4e5b9ull;
        h ^= h >> 29;
    }
    return mix(h);
}

}  // namespace

struct Tables {
    struct Slot {
        std::uint64_t head = 0;
        std::uint32_t len = 0;  // 0: empty
        std::uint32_t rank = 0;
    };

    std::uint32_t size = 0;
    const std::uint32_t* offsets = nullptr;
    const std::uint8_t* bytes = nullptr;
    std::vector<Slot> slots;
    std::uint64_t mask = 0;

    Tables() {
        size = load_u32(fk_o200k_vocab);
        offsets = reinterpret_cast<const std::uint32_t*>(fk_o200k_vocab + 4);
        bytes = fk_o200k_vocab + 4 + 4 * (std::size_t{size} + 1);
        std::size_t capacity = 1;
        while (capacity < std::size_t{size} * 2 + 1) capacity <<= 1;
        slots.resize(capacity);
        mask = capacity - 1;
        for (std::uint32_t rank = 0; rank < size; ++rank) {
            const std::uint8_t* p = bytes + offsets[rank];
            const std::size_t len = offsets[rank + 1] - offsets[rank];
            const std::uint64_t head = load_head(p, len);
            std::uint64_t i = hash_bytes(p, len, head) & mask;
            while (slots[i].len != 0) i = (i + 1) & mask;
            slots[i] = Slot{head, static_cast<std::uint32_t>(len), rank};
        }
    }

    // The rank of the byte sequence p[0, len), or kNoRank.
    std::uint32_t rank(const std::uint8_t* p, std::size_t len) const {
        const std::uint64_t head = load_head(p, len);
        std::uint64_t i = hash_bytes(p, len, head) & mask;
        for (;;) {
            const Slot& s = slots[i];
            if (s.len == 0) return kNoRank;
            if (s.len == len && s.head == head &&
                (len <= 8 || std::memcmp(bytes + offsets[s.rank] + 8, p + 8, len - 8) == 0))
                return s.rank;
            i = (i + 1) & mask;
        }
    }
};

namespace {

// Merges the bytes of one piece (not itself a token) and reports each part's rank to sink;
// returns the number of parts.
template <class Sink>
std::size_t merge_small(const Tables& t, const std::uint8_t* p, std::size_t len, Sink&& sink) {
    std::array<std::uint32_t, kHeapMergeFrom + 1> pos;
    std::array<std::uint32_t, kHeapMergeFrom + 1> rk;
    std::size_t m = len + 1;
    for (std::size_t i = 0; i < m; ++i) pos[i] = static_cast<std::uint32_t>(i);
    for (std::size_t i = 0; i + 1 < len; ++i) rk[i] = t.rank(p + i, 2);
    rk[len - 1] = kNoRank;
    rk[len] = kNoRank;
    auto pair_rank = [&](std::size_t j) {
        return j + 3 < m ? t.rank(p + pos[j], pos[j + 3] - pos[j]) : kNoRank;
    };
    for (;;) {
        std::uint32_t best = kNoRank;
        std::size_t at = 0;
        for (std::size_t i = 0; i + 1 < m; ++i)
            if (rk[i] < best) best = rk[i], at = i;
        if (best == kNoRank) break;
        if (at > 0) rk[at - 1] = pair_rank(at - 1);
        rk[at] = pair_rank(at);
        for (std::size_t i = at + 1; i + 1 < m; ++i) pos[i] = pos[i + 1], rk[i] = rk[i + 1];
        --m;
    }
    for (std::size_t i = 0; i + 1 < m; ++i) sink(p + pos[i], pos[i + 1] - pos[i]);
    return m - 1;
}

template <class Sink>
std::size_t merge_large(const Tables& t, const std::uint8_t* p, std::size_t len, Sink&& sink) {
    // Parts are named by their start offset; next[s] is the following part's start (len at the end).
    std::vector<std::uint32_t> next(len + 1), prev(len + 1), rk(len + 1, kNoRank);
    std::vector<std::uint64_t> heap;
    heap.reserve(len);
    for (std::size_t s = 0; s <= len; ++s) {
        next[s] = static_cast<std::uint32_t>(s + 1);
        prev[s] = static_cast<std::uint32_t>(s == 0 ? 0 : s - 1);
    }
    for (std::size_t s = 0; s + 1 < len; ++s) {
        rk[s] = t.rank(p + s, 2);
        if (rk[s] != kNoRank) heap.push_back((std::uint64_t{rk[s]} << 32) | s);
    }
    auto cmp = std::greater<std::uint64_t>{};
    std::make_heap(heap.begin(), heap.end(), cmp);
    std::size_t parts = len;
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), cmp);
        const std::uint64_t top = heap.back();
        heap.pop_back();
        const auto s = static_cast<std::uint32_t>(top & 0xFFFFFFFFu);
        const auto r = static_cast<std::uint32_t>(top >> 32);
        if (rk[s] != r) continue;  // stale: the part changed (or was merged away) since
        const std::uint32_t gone = next[s];
        rk[gone] = kNoRank;
        next[s] = next[gone];
        prev[next[gone]] = s;
        --parts;
        rk[s] = next[s] < len ? t.rank(p + s, next[next[s]] - s) : kNoRank;
        if (rk[s] != kNoRank) {
            heap.push_back((std::uint64_t{rk[s]} << 32) | s);
            std::push_heap(heap.begin(), heap.end(), cmp);
        }
        if (s > 0) {
            const std::uint32_t q = prev[s];
            rk[q] = t.rank(p + q, next[s] - q);
            if (rk[q] != kNoRank) {
                heap.push_back((std::uint64_t{rk[q]} << 32) | q);
                std::push_heap(heap.begin(), heap.end(), cmp);
            }
        }
    }
    for (std::size_t s = 0; s < len; s = next[s]) sink(p + s, next[s] - s);
    return parts;
}

template <class Sink>
std::size_t merge(const Tables& t, const std::uint8_t* p, std::size_t len, Sink&& sink) {
    return len <= kHeapMergeFrom ? merge_small(t, p, len, sink) : merge_large(t, p, len, sink);
}

// Per-thread memory of pieces that are not single tokens: piece bytes -> token count.
class PieceCache {
public:
    static constexpr std::size_t kMaxKey = 48;

    // The cached count of the piece, or 0 when it is not cached.
    std::uint32_t find(const std::uint8_t* p, std::size_t len, std::uint64_t hash) const {
        const Entry& e = entries_[hash & (kEntries - 1)];
        if (e.hash == hash && e.len == len && std::memcmp(e.key, p, len) == 0) return e.count;
        return 0;
    }
    void put(const std::uint8_t* p, std::size_t len, std::uint64_t hash, std::uint32_t count) {
        Entry& e = entries_[hash & (kEntries - 1)];
        e.hash = hash;
        e.len = static_cast<std::uint32_t>(len);
        e.count = count;
        std::memcpy(e.key, p, len);
    }

private:
    static constexpr std::size_t kEntries = 1 << 13;
    struct Entry {
        std::uint64_t hash = 0;
        std::uint32_t len = 0xFFFFFFFFu;
        std::uint32_t count = 0;
        std::uint8_t key[kMaxKey];
    };
    std::array<Entry, kEntries> entries_{};
};

PieceCache& piece_cache() {
    static thread_local auto cache = std::make_unique<PieceCache>();
    return *cache;
}

std::uint64_t count_piece(const Tables& t, PieceCache& cache, const std::uint8_t* p, std::size_t len) {
    const std::uint64_t head = load_head(p, len);
    const std::uint64_t hash = hash_bytes(p, len, head);
    // Whole piece in the vocabulary (the common case): the same probe as Tables::rank.
    for (std::uint64_t i = hash & t.mask;; i = (i + 1) & t.mask) {
        const Tables::Slot& s = t.slots[i];
        if (s.len == 0) break;
        if (s.len == len && s.head == head &&
            (len <= 8 || std::memcmp(t.bytes + t.offsets[s.rank] + 8, p + 8, len - 8) == 0))
            return 1;
    }
    if (len <= PieceCache::kMaxKey) {
        if (const std::uint32_t hit = cache.find(p, len, hash)) return hit;
        const std::size_t n = merge(t, p, len, [](const std::uint8_t*, std::size_t) {});
        cache.put(p, len, hash, static_cast<std::uint32_t>(n));
        return n;
    }
    return merge(t, p, len, [](const std::uint8_t*, std::size_t) {});
}

// Calls on_text(begin, end) for each stretch of ordinary text and on_special(id) for each
// special token, in order.
template <class OnText, class OnSpecial>
void split_specials(std::string_view text, OnText&& on_text, OnSpecial&& on_special) {
    constexpr std::string_view kLead = "<|endof";
    std::size_t start = 0;
    std::size_t from = 0;
    while (true) {
        const std::size_t at = text.find(kLead, from);
        if (at == std::string_view::npos) break;
        const std::string_view rest = text.substr(at + kLead.size());
        std::size_t special_len = 0;
        std::uint32_t id = 0;
        if (rest.starts_with("text|>")) {
            special_len = kLead.size() + 6;
            id = kEndOfText;
        } else if (rest.starts_with("prompt|>")) {
            special_len = kLead.size() + 8;
            id = kEndOfPrompt;
        }
        if (special_len == 0) {
            from = at + 1;
            continue;
        }
        on_text(start, at);
        on_special(id);
        start = from = at + special_len;
    }
    on_text(start, text.size());
}

}  // namespace

std::uint64_t Encoder::count(std::string_view text) const {
    const Tables& t = *tables_;
    PieceCache& cache = piece_cache();
    const auto* base = reinterpret_cast<const std::uint8_t*>(text.data());
    std::uint64_t total = 0;
    split_specials(
        text,
        [&](std::size_t b, std::size_t e) {
            pretokenize(base + b, base + e, [&](const std::uint8_t* p, std::size_t len) {
                total += count_piece(t, cache, p, len);
            });
        },
        [&](std::uint32_t) { ++total; });
    return total;
}

std::vector<std::uint32_t> Encoder::encode(std::string_view text) const {
    const Tables& t = *tables_;
    const auto* base = reinterpret_cast<const std::uint8_t*>(text.data());
    std::vector<std::uint32_t> out;
    auto emit = [&](const std::uint8_t* p, std::size_t len) { out.push_back(t.rank(p, len)); };
    split_specials(
        text,
        [&](std::size_t b, std::size_t e) {
            pretokenize(base + b, base + e, [&](const std::uint8_t* p, std::size_t len) {
                const std::uint32_t whole = t.rank(p, len);
                if (whole != kNoRank)
                    out.push_back(whole);
                else
                    merge(t, p, len, emit);
            });
        },
        [&](std::uint32_t id) { out.push_back(id); });
    return out;
}

std::size_t Encoder::safe_split(std::string_view text) {
    // After a line feed, the pattern's pieces that hold it (a newline run, or punctuation
    // followed by [\r\n/]*) end before any character that is neither white space nor '/',
    // and the pieces before it never look past it; special tokens hold no line feed.
    for (std::size_t p = text.size(); p-- > 1;) {
        const auto c = static_cast<unsigned char>(text[p]);
        if (text[p - 1] == '\n' && c > 0x20 && c < 0x7F && c != '/') return p;
    }
    return 0;
}

std::expected<Encoder, std::string> o200k_base() {
    static const std::shared_ptr<const Tables> tables = std::make_shared<const Tables>();
    return Encoder(tables);
}

std::expected<Encoder, std::string> encoder_for_model(std::string_view model) {
    if (model == "gpt-4o" || model.starts_with("gpt-4o-")) return o200k_base();
    return std::unexpected("no encoding known for model " + std::string(model));
}

}  // namespace forklume_lib::platform::bpe
