/*
 * Writes nlohmann JSON values as text with its own writer and float formatting, parses text with a
 * bound on nesting, decodes call bodies, and builds the error texts and readers that check decoded
 * values. write walks containers with an explicit stack and hands each leaf to append_scalar,
 * which relies on append_string and format_float. parse and decode_body share parse_into, whose
 * BoundedSax stops as soon as nesting passes the bound. read_record matches an object's members by
 * key or an array's elements by position, calls each Field's take, and reports problems through
 * invalid_type, invalid_length and missing_field.
 */
#include "platform/json/json.hpp"

#include "platform/util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

namespace forklume_lib::platform::json {

namespace {

constexpr char HEX[] = "0123456789abcdef";


// The shortest round-trip digits of a finite, non-negative value and the decimal exponent
// of the first digit: value = 0.d1d2d3... * 10^(point).
struct Digits {
    std::string digits;
    int point = 0;
};

Digits shortest_digits(double v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));  // "d.ddde+XX"
    const auto e = text.find('e');
    Digits d;
    for (char c : text.substr(0, e))
        if (c != '.') d.digits.push_back(c);
    int exp = 0;
    // The exponent's "+" is skipped because from_chars does not accept a leading plus sign.
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exp);
    d.point = exp + 1;
    return d;
}

// Unsigned is tested first because is_number_integer is also true for unsigned values, and a value
// above INT64_MAX would be misread as int64.
void append_scalar_number(std::string& out, const auto& value) {
    if (value.is_number_unsigned()) {
        out += fmt::format_int(value.template get<std::uint64_t>()).str();
    } else if (value.is_number_integer()) {
        out += fmt::format_int(value.template get<std::int64_t>()).str();
    } else {
        out += format_float(value.template get<double>());
    }
}

// Reached for every non-container and also for empty containers, which write never pushes, hence
// "{}" and "[]". Binary and discarded values are written as null.
template <class J>
void append_scalar(std::string& out, const J& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
        case nlohmann::json::value_t::binary: out += "null"; break;
        case nlohmann::json::value_t::boolean: out += value.template get<bool>() ? "true" : "false"; break;
        case nlohmann::json::value_t::string: append_string(out, value.template get_ref<const std::string&>()); break;
        case nlohmann::json::value_t::object: out += "{}"; break;
        case nlohmann::json::value_t::array: out += "[]"; break;
        default: append_scalar_number(out, value);
    }
}

// Two spaces per level of open containers.
void append_newline_indent(std::string& out, std::size_t level) {
    out.push_back('\n');
    out.append(2 * level, ' ');
}

// Writes without recursion: an explicit stack of open containers.
template <class J>
std::string write(const J& root, bool pretty) {
    // One frame per open, non-empty container: the children still to write, and whether a comma
    // must precede the next one.
    struct Frame {
        typename J::const_iterator it, end;
        bool object;
        bool first;
    };
    std::string out;
    std::vector<Frame> stack;
    auto open = [&](const J& v) {
        if ((v.is_object() || v.is_array()) && !v.empty()) {
            out.push_back(v.is_object() ? '{' : '[');
            stack.push_back(Frame{v.cbegin(), v.cend(), v.is_object(), true});
        } else {
            append_scalar(out, v);
        }
    };
    open(root);
    while (!stack.empty()) {
        Frame& f = stack.back();
        // The frame is popped before indenting, so the closing bracket lines up with its parent.
        // Example: {"a":1} pretty becomes "{\n  \"a\": 1\n}".
        if (f.it == f.end) {
            const bool object = f.object;
            stack.pop_back();
            if (pretty) append_newline_indent(out, stack.size());
            out.push_back(object ? '}' : ']');
            continue;
        }
        if (!f.first) out.push_back(',');
        f.first = false;
        if (pretty) append_newline_indent(out, stack.size());
        if (f.object) {
            append_string(out, f.it.key());
            out += pretty ? ": " : ":";
        }
        const J& child = f.it.value();
        ++f.it;
        open(child);  // may grow the stack: f is not used after this
    }
    return out;
}

// A tree builder that stops at the first container nested deeper than its bound.
class BoundedSax : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
    using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;

public:
    // The false turns off exceptions in the base builder, so errors are read through is_errored
    // instead of being thrown.
    BoundedSax(nlohmann::json& root, std::size_t max) : Base(root, false), max_(max) {}
    bool start_object(std::size_t n) { return enter() && Base::start_object(n); }
    // An end event only follows a start that passed enter(), so the depth stays balanced.
    bool end_object() { return --depth_, Base::end_object(); }
    bool start_array(std::size_t n) { return enter() && Base::start_array(n); }
    bool end_array() { return --depth_, Base::end_array(); }
    // Whether the text was refused for its nesting.
    bool too_deep() const { return too_deep_; }

private:
    // The depth counts open containers including the new one. With max 2, "[[1]]" passes and
    // "[[[1]]]" is refused at its third "[". Returning false makes sax_parse stop at once.
    bool enter() {
        if (++depth_ <= max_) return true;
        too_deep_ = true;
        return false;
    }
    std::size_t depth_ = 0;
    std::size_t max_;
    bool too_deep_ = false;
};

enum class ParseFault { None, NotJson, TooDeep };

// Strict mode makes text after the value an error, and comments are not accepted. Too-deep nesting
// is told apart from other errors so callers can word their refusals differently.
ParseFault parse_into(nlohmann::json& root, std::string_view text, std::size_t max_nesting) {
    BoundedSax sax(root, max_nesting);
    const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json,
                                              /*strict=*/true, /*ignore_comments=*/false);
    // sax_parse alone may report success after the builder recorded an error, so both are checked.
    if (ok && !sax.is_errored()) return ParseFault::None;
    return sax.too_deep() ? ParseFault::TooDeep : ParseFault::NotJson;
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
    std::string repaired;
    if (!util::is_valid_utf8(s)) {
        // Text from outside that is not UTF-8 is written repaired, so the output stays JSON.
        repaired = util::lossy_utf8(s);
        s = repaired;
    }
    out.push_back('"');
    std::size_t run = 0;  // start of the pending stretch that needs no escape
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out.push_back(HEX[c >> 4]);
                out.push_back(HEX[c & 0xf]);
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

std::string to_pretty_text(const nlohmann::json& value) { return write(value, true); }
std::string to_pretty_text(const nlohmann::ordered_json& value) { return write(value, true); }
std::string to_compact_text(const nlohmann::json& value) { return write(value, false); }
std::string to_compact_text(const nlohmann::ordered_json& value) { return write(value, false); }

// NaN and infinities become null. Finite values use plain notation while the decimal point falls
// within 16 digits and no more than four zeros follow "0.", and exponent notation otherwise.
std::string format_float(double value) {
    if (!std::isfinite(value)) return "null";
    std::string out;
    if (std::signbit(value)) {
        out.push_back('-');
        value = -value;
    }
    // Negative zero keeps its sign and gives "-0.0".
    if (value == 0) return out + "0.0";
    const Digits d = shortest_digits(value);
    const int n = static_cast<int>(d.digits.size());
    const int k = d.point - n;  // exponent of the last digit
    const int kk = d.point;
    // Integral values: 1e15 has digits "1" and point 16, giving "1000000000000000.0". 1e16 has
    // point 17 and falls to the exponent form "1e16".
    if (k >= 0 && kk <= 16) {
        out += d.digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out.append(d.digits, 0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out.append(d.digits, static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += d.digits;
    } else {
        out.push_back(d.digits[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(d.digits, 1);
        }
        // The point counts from the 0.d form, so the exponent of d.ddd is one less. Example:
        // 1.5e-7 has digits "15" and point -6, giving "1.5e-7".
        out += fmt::format("e{}", kk - 1);
    }
    return out;
}

// Any fault, too deep or not JSON, gives the same nullopt.
std::optional<nlohmann::json> parse(std::string_view text, std::size_t max_nesting) {
    nlohmann::json root;
    if (parse_into(root, text, max_nesting) != ParseFault::None) return std::nullopt;
    return root;
}

// Counts structured levels only: a scalar gives 0, an empty [] gives 1, [[1]] gives 2. An explicit
// list of pending values is used instead of recursion.
std::size_t nesting(const nlohmann::json& value) {
    std::size_t deepest = 0;
    std::vector<std::pair<const nlohmann::json*, std::size_t>> todo{{&value, 0}};
    while (!todo.empty()) {
        const auto [v, depth] = todo.back();
        todo.pop_back();
        if (!v->is_structured()) continue;
        deepest = std::max(deepest, depth + 1);
        for (const auto& child : *v) todo.emplace_back(&child, depth + 1);
    }
    return deepest;
}

// The MiB figure is the byte limit shifted right by 20, so any remainder is dropped.
BodyRefusal body_too_large() {
    return {413, fmt::format("Refused: the call's body is larger than {} bytes ({} MiB)", MAX_BODY_BYTES,
                             MAX_BODY_BYTES >> 20)};
}

// Size is checked even for raw bodies. Raw bytes skip the UTF-8 and JSON checks. An empty JSON
// body counts as an empty object.
std::expected<Body, BodyRefusal> decode_body(std::vector<std::uint8_t> bytes, bool raw) {
    if (bytes.size() > MAX_BODY_BYTES) return std::unexpected(body_too_large());
    if (raw) return Body(std::move(bytes));
    if (bytes.empty()) return Body(nlohmann::json::object());
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!util::is_valid_utf8(text)) return std::unexpected(BodyRefusal{400, "Refused: the call's body is not UTF-8"});
    nlohmann::json root;
    switch (parse_into(root, text, MAX_NESTING)) {
        case ParseFault::None: break;
        case ParseFault::TooDeep:
            return std::unexpected(
                BodyRefusal{400, fmt::format("Refused: the call's body is nested deeper than {} levels", MAX_NESTING)});
        case ParseFault::NotJson: return std::unexpected(BodyRefusal{400, "Refused: the call's body is not JSON"});
    }
    bytes = {};  // the text goes before the value is handed on
    return Body(std::move(root));
}

// Like format_float but never uses an exponent. Example: 1e-7 gives "0.0000001" and 1e20 gives
// "100000000000000000000.0". Non-finite values still give null.
std::string display_float(double value) {
    if (!std::isfinite(value)) return format_float(value);
    std::string out;
    if (std::signbit(value)) {
        out.push_back('-');
        value = -value;
    }
    if (value == 0) return out + "0.0";
    const Digits d = shortest_digits(value);
    const int n = static_cast<int>(d.digits.size());
    if (d.point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-d.point), '0');
        out += d.digits;
    } else if (d.point >= n) {
        out += d.digits;
        out.append(static_cast<std::size_t>(d.point - n), '0');
        out += ".0";
    } else {
        out.append(d.digits, 0, static_cast<std::size_t>(d.point));
        out.push_back('.');
        out.append(d.digits, static_cast<std::size_t>(d.point));
    }
    return out;
}

// Describes a value for an error text. Strings are quoted by util::quoted, and every type without
// a case of its own, null included, is called "null".
std::string unexpected(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case nlohmann::json::value_t::number_float:
            return fmt::format("floating point `{}`", display_float(value.get<double>()));
        case nlohmann::json::value_t::string:
            return "string " + util::quoted(value.get_ref<const std::string&>());
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return "null";
    }
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", unexpected(value), expected);
}

std::string invalid_value(const nlohmann::json& value, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", unexpected(value), expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

// A negative integer is an invalid value; floats, even whole ones such as 3.0, are an invalid
// type.
std::expected<std::uint64_t, std::string> read_u64(const nlohmann::json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v >= 0) return static_cast<std::uint64_t>(v);
        return std::unexpected(invalid_value(value, "u64"));
    }
    return std::unexpected(invalid_type(value, "u64"));
}

std::expected<std::uint32_t, std::string> read_u32(const nlohmann::json& value) {
    if (value.is_number_integer()) {  // signed or unsigned
        const bool fits = value.is_number_unsigned()
                              ? value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()
                              : value.get<std::int64_t>() >= 0 &&
                                    value.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max();
        // A signed value reaching here lies between 0 and UINT32_MAX, so reading it as uint64
        // keeps its value.
        if (fits) return static_cast<std::uint32_t>(value.get<std::uint64_t>());
        return std::unexpected(invalid_value(value, "u32"));
    }
    return std::unexpected(invalid_type(value, "u32"));
}

std::expected<std::string, std::string> read_string(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    return std::unexpected(invalid_type(value, "a string"));
}

// For an object, keys matching no field are ignored, the first take that fails ends the read with
// its error, and then the first field in list order that was never seen is reported missing. For
// an array, elements are taken in field order. Example: fields a, b and array [1] give "invalid
// length 1, expected struct N with 2 elements". Extra elements are reported only after every field
// was taken.
std::expected<void, std::string> read_record(const nlohmann::json& value, std::string_view name,
                                             std::initializer_list<Field> fields) {
    if (value.is_object()) {
        // Indexed in step with fields, since an initializer_list offers no index of its own.
        std::vector<bool> seen(fields.size(), false);
        for (auto it = value.begin(); it != value.end(); ++it) {
            std::size_t i = 0;
            for (const Field& f : fields) {
                if (f.key == it.key()) {
                    if (auto taken = f.take(it.value()); !taken) return taken;
                    seen[i] = true;
                    break;
                }
                ++i;
            }
        }
        std::size_t i = 0;
        for (const Field& f : fields)
            if (!seen[i++]) return std::unexpected(missing_field(f.key));
        return {};
    }
    if (value.is_array()) {
        std::size_t i = 0;
        for (const Field& f : fields) {
            if (i == value.size())
                return std::unexpected(invalid_length(i, fmt::format("struct {} with {} elements", name, fields.size())));
            if (auto taken = f.take(value[i]); !taken) return taken;
            ++i;
        }
        if (value.size() > fields.size()) return std::unexpected(invalid_length(value.size(), "fewer elements in array"));
        return {};
    }
    return std::unexpected(invalid_type(value, fmt::format("struct {}", name)));
}

}  // namespace forklume_lib::platform::json
