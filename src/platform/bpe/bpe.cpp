// The o200k_base encoder. A text is cut at the special tokens, each stretch between them is
// split into pieces by the pre-tokenizer (pretokenize.hpp), and each piece becomes tokens:
// one when the piece itself is in the vocabulary, otherwise by merging its bytes pairwise,
// lowest rank first and leftmost first among equal ranks, exactly as the reference does.
//
// Performance notes (figures in bench/README.md):
// - The vocabulary lookup is an open-addressing table of 16-byte slots holding the first
//   eight bytes of each token inline, so most lookups touch one cache line and no token bytes.
//   It is laid out at build time: building it at start-up cost 120-180 ms (page faults and
//   cache misses of 200,000 scattered writes), reading it from the program costs nothing.
//   Two-byte sequences, the first lookups of every merge, have a direct table of their own.
// - A lookup first reads a byte array of hash tags (512 KB, which stays in the core's cache)
//   and reads a slot only when its tag matches, so most failed lookups cost no slot miss.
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
        std::uint64_t head;
        std::uint32_t len;  // 0: empty
        std::uint32_t rank;
    };
    static_assert(sizeof(Slot) == 16);

    // All of it points into the blob that tools/bpe_tables generates (layout described there).
    std::uint32_t size = 0;
    const std::uint32_t* offsets = nullptr;
    const std::uint8_t* bytes = nullptr;
    const Slot* slots = nullptr;
    std::uint64_t mask = 0;
    const std::uint32_t* pair_ranks = nullptr;
    const std::uint8_t* tags = nullptr;  // per slot: 0 empty, else 0x80 | top 7 bits of the hash
    std::array<std::uint32_t, 256> byte_ranks{};

    Tables() {
        size = load_u32(fk_o200k_vocab);
        const std::uint32_t slot_bits = load_u32(fk_o200k_vocab + 4);
        offsets = reinterpret_cast<const std::uint32_t*>(fk_o200k_vocab + 8);
        bytes = fk_o200k_vocab + 8 + 4 * (std::size_t{size} + 1);
        const std::size_t unpadded = static_cast<std::size_t>(bytes - fk_o200k_vocab) + offsets[size];
        slots = reinterpret_cast<const Slot*>(fk_o200k_vocab + (unpadded + 15) / 16 * 16);
        mask = (std::uint64_t{1} << slot_bits) - 1;
        pair_ranks = reinterpret_cast<const std::uint32_t*>(slots + mask + 1);
        tags = reinterpret_cast<const std::uint8_t*>(pair_ranks + 65536);
        for (int b = 0; b < 256; ++b) {
            const auto byte = static_cast<std::uint8_t>(b);
            byte_ranks[b] = find(&byte, 1, load_head(&byte, 1), hash_bytes(&byte, 1, load_head(&byte, 1)));
        }
    }

    // The rank of the byte sequence p[0, len), or kNoRank.
    std::uint32_t rank(const std::uint8_t* p, std::size_t len) const {
        if (len == 2) return pair_ranks[(std::size_t{p[0]} << 8) | p[1]];
        const std::uint64_t head = load_head(p, len);
        return find(p, len, head, hash_bytes(p, len, head));
    }

    std::uint32_t find(const std::uint8_t* p, std::size_t len, std::uint64_t head, std::uint64_t hash) const {
        const auto want = static_cast<std::uint8_t>(0x80 | (hash >> 57));
        for (std::uint64_t i = hash & mask;; i = (i + 1) & mask) {
            const std::uint8_t tag = tags[i];
            if (tag == 0) return kNoRank;
            if (tag != want) continue;
            const Slot& s = slots[i];
            if (s.len == len && s.head == head &&
                (len <= 8 || std::memcmp(bytes + offsets[s.rank] + 8, p + 8, len - 8) == 0))
                return s.rank;
        }
    }
};

namespace {

// Per-thread memory of token pairs: (left rank, right rank) -> rank of their concatenation.
// Text of one language keeps meeting the same pairs; this answers them from a table that
// stays in the core's cache instead of the 8 MB vocabulary table.
class PairCache {
public:
    template <class Miss>
    std::uint32_t merged(std::uint32_t left, std::uint32_t right, Miss&& miss) {
        const std::uint64_t key = (std::uint64_t{left} << 32) | right;
        Entry& e = entries_[(key * 0x9E3779B97F4A7C15ull) >> (64 - kBits)];
        if (e.key != key) {
            e.key = key;
            e.rank = miss();
        }
        return e.rank;
    }

private:
    static constexpr int kBits = 14;
    struct Entry {
        std::uint64_t key = ~std::uint64_t{0};
        std::uint32_t rank = 0;
    };
    std::array<Entry, std::size_t{1} << kBits> entries_{};
};

// Merges the bytes of one piece (not itself a token) and reports each part's rank to sink;
// returns the number of parts. This is the reference's loop over a small array.
template <class Sink>
std::size_t merge_small(const Tables& t, PairCache& pairs, const std::uint8_t* p, std::size_t len, Sink&& sink) {
    std::array<std::uint32_t, kHeapMergeFrom + 1> pos;  // start of each part, then len
    std::array<std::uint32_t, kHeapMergeFrom + 1> tok;  // rank of each part
    std::array<std::uint32_t, kHeapMergeFrom + 1> rk;   // rank of each part merged with the next
    std::size_t m = len + 1;
    for (std::size_t i = 0; i < m; ++i) pos[i] = static_cast<std::uint32_t>(i);
    for (std::size_t i = 0; i < len; ++i) tok[i] = t.byte_ranks[p[i]];
    for (std::size_t i = 0; i + 1 < len; ++i) rk[i] = t.rank(p + i, 2);
    rk[len - 1] = kNoRank;
    rk[len] = kNoRank;
    for (;;) {
        std::uint32_t best = kNoRank;
        std::size_t at = 0;
        for (std::size_t i = 0; i + 1 < m; ++i)
            if (rk[i] < best) best = rk[i], at = i;
        if (best == kNoRank) break;
        if (at > 0) {
            const std::size_t j = at - 1;
            rk[j] = pairs.merged(tok[j], best, [&] { return t.rank(p + pos[j], pos[at + 2] - pos[j]); });
        }
        rk[at] = at + 3 < m ? pairs.merged(best, tok[at + 2],
                                           [&] { return t.rank(p + pos[at], pos[at + 3] - pos[at]); })
                            : kNoRank;
        tok[at] = best;
        for (std::size_t i = at + 1; i + 1 < m; ++i) pos[i] = pos[i + 1], tok[i] = tok[i + 1], rk[i] = rk[i + 1];
        --m;
    }
    for (std::size_t i = 0; i + 1 < m; ++i) sink(tok[i]);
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
    for (std::size_t s = 0; s < len; s = next[s]) sink(t.rank(p + s, next[s] - s));
    return parts;
}

template <class Sink>
std::size_t merge(const Tables& t, PairCache& pairs, const std::uint8_t* p, std::size_t len, Sink&& sink) {
    return len <= kHeapMergeFrom ? merge_small(t, pairs, p, len, sink) : merge_large(t, p, len, sink);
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
    static constexpr std::size_t kEntries = 1 << 15;
    struct Entry {
        std::uint64_t hash = 0;
        std::uint32_t len = 0xFFFFFFFFu;
        std::uint32_t count = 0;
        std::uint8_t key[kMaxKey];
    };
    std::array<Entry, kEntries> entries_{};
};

struct Scratch {
    PieceCache pieces;
    PairCache pairs;
};

Scratch& scratch() {
    static thread_local auto s = std::make_unique<Scratch>();
    return *s;
}

std::uint64_t count_piece(const Tables& t, Scratch& scratch, const std::uint8_t* p, std::size_t len) {
    PieceCache& cache = scratch.pieces;
    const std::uint64_t head = load_head(p, len);
    const std::uint64_t hash = hash_bytes(p, len, head);
    if (t.find(p, len, head, hash) != kNoRank) return 1;  // the whole piece is a token (the common case)
    if (len <= PieceCache::kMaxKey) {
        if (const std::uint32_t hit = cache.find(p, len, hash)) return hit;
        const std::size_t n = merge(t, scratch.pairs, p, len, [](std::uint32_t) {});
        cache.put(p, len, hash, static_cast<std::uint32_t>(n));
        return n;
    }
    return merge(t, scratch.pairs, p, len, [](std::uint32_t) {});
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

std::optional<std::uint32_t> Encoder::rank_of(std::string_view bytes) const {
    const std::uint32_t r = tables_->rank(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (r == kNoRank) return std::nullopt;
    return r;
}

std::string_view Encoder::token_bytes(std::uint32_t rank) const {
    const Tables& t = *tables_;
    if (rank >= t.size) return {};
    return {reinterpret_cast<const char*>(t.bytes + t.offsets[rank]), t.offsets[rank + 1] - t.offsets[rank]};
}

std::uint64_t Encoder::count(std::string_view text) const {
    const Tables& t = *tables_;
    Scratch& cache = scratch();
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
    PairCache& pairs = scratch().pairs;
    std::vector<std::uint32_t> out;
    auto emit = [&](std::uint32_t rank) { out.push_back(rank); };
    split_specials(
        text,
        [&](std::size_t b, std::size_t e) {
            pretokenize(base + b, base + e, [&](const std::uint8_t* p, std::size_t len) {
                const std::uint32_t whole = t.rank(p, len);
                if (whole != kNoRank)
                    out.push_back(whole);
                else
                    merge(t, pairs, p, len, emit);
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
