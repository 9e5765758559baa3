// bpe: our byte-pair encoder for the o200k_base encoding (the one "gpt-4o" uses).
// It owns the vocabulary (199,998 ranked byte sequences compiled into the program),
// the two special tokens "<|endoftext|>" (199999) and "<|endofprompt|>" (200018),
// which are always allowed, and a hand-written pre-tokenizer for the encoding's
// pattern with Unicode 16.0 character classes. Nothing is read from disk or network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace forklume_lib::platform::bpe {

struct Tables;  // the vocabulary's lookup table, built once per process

// A handle to the encoding. Cheap to copy; all copies share the read-only tables,
// and every method may be called from any number of threads at once.
class Encoder {
public:
    // Number of tokens of text (valid UTF-8) with every special token allowed.
    std::uint64_t count(std::string_view text) const;
    // The token ids themselves (same rules as count).
    std::vector<std::uint32_t> encode(std::string_view text) const;

    // The largest p <= text.size() such that count(text) == count(text[0, p)) + count(text[p, end)),
    // for every possible continuation of text after its end; 0 when text holds no such place.
    // A place right after a line feed and before printable ASCII other than '/' qualifies, so
    // a file can be counted in chunks cut there.
    static std::size_t safe_split(std::string_view text);

    // The rank (token id) of a byte sequence of the vocabulary, and the bytes of a rank
    // (empty for ids that are no ordinary token).
    std::optional<std::uint32_t> rank_of(std::string_view bytes) const;
    std::string_view token_bytes(std::uint32_t rank) const;

    // The encoding's name, "o200k_base".
    static std::string_view name() { return "o200k_base"; }

private:
    friend std::expected<Encoder, std::string> o200k_base();
    explicit Encoder(std::shared_ptr<const Tables> tables) : tables_(std::move(tables)) {}
    std::shared_ptr<const Tables> tables_;
};

// The o200k_base encoding (its tables are built on the first call and shared afterwards).
std::expected<Encoder, std::string> o200k_base();

// The encoding used by a model name; "gpt-4o" (and its dated variants "gpt-4o-...") use o200k_base.
// Unknown names answer "no encoding known for model " + name.
std::expected<Encoder, std::string> encoder_for_model(std::string_view model);

}  // namespace forklume_lib::platform::bpe
