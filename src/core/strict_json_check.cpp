// is_strict_json: the strict reader's rules checked in one pass over the text,
// copying no token. Every sealed value a start proves is checked here, so the
// common bytes (plain string runs, white space) are skimmed sixteen at a time;
// only a key written with an escape is unescaped, to be compared as the reader
// compares keys.
#include <string.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/hex.h"
#include "core/json.h"
#include "core/utf8.h"

namespace orvel {

namespace {

// Above this many keys an object's keys are found through a hash set rather
// than by looking along their prints.
constexpr std::size_t kJsonKeysLookedAlong = 48;

bool is_json_digit(char c) { return c >= '0' && c <= '9'; }

// Eight bytes, or four, from `from` as one number (no alignment needed).
std::uint64_t load_eight(const char* from) {
    std::uint64_t word;
    memcpy(&word, from, sizeof word);
    return word;
}
std::uint64_t load_four(const char* from) {
    std::uint32_t word;
    memcpy(&word, from, sizeof word);
    return word;
}

// A key's print: equal keys have equal prints, and keys that differ mostly
// differ in their prints too, so looking along an object's keys compares
// numbers and only equal prints compare bytes.
std::uint64_t key_print(std::string_view key) {
    const char* bytes = key.data();
    const std::size_t size = key.size();
    const std::uint64_t length = static_cast<std::uint64_t>(size) << 56;
    if (size >= 8) {
        const std::uint64_t head = load_eight(bytes), tail = load_eight(bytes + size - 8);
        return (head ^ ((tail << 29) | (tail >> 35)) ^ (size * 0x9E3779B97F4A7C15ull)) | 1;
    }
    if (size >= 4) return (load_four(bytes) | (load_four(bytes + size - 4) << 32)) ^ length;
    if (size == 0) return 0;
    const auto byte = [bytes](std::size_t at) { return static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at])); };
    return byte(0) | (byte(size / 2) << 8) | (byte(size - 1) << 16) | length;
}

class StrictJsonCheck {
public:
    bool check(std::string_view text, int max_depth) {
        at_ = text.data();
        end_ = text.data() + text.size();
        max_depth_ = max_depth;
        const bool accepted = walk();
        clear();
        return accepted;
    }

private:
    struct Open {
        bool is_object;
        std::size_t first_key;
        std::size_t first_unescaped;
        std::unique_ptr<std::unordered_set<std::string_view>> key_set;
    };

    void clear() {
        open_.clear();
        keys_.clear();
        forget_unescaped(0);
    }

    // Unescaped keys are plaintext of a sealed value: wiped, not only freed.
    void forget_unescaped(std::size_t keep) {
        while (unescaped_.size() > keep) {
            auto& key = unescaped_.back();
            explicit_bzero(key.data(), key.size());
            unescaped_.pop_back();
        }
    }

    void skip_space() {
        while (at_ < end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
    }

    bool walk() {
        for (;;) {
            // A value is due.
            skip_space();
            if (at_ == end_) return false;
            switch (*at_) {
                case '{':
                case '[': {
                    const bool is_object = *at_ == '{';
                    if (static_cast<int>(open_.size()) >= max_depth_) return false;
                    open_.push_back({is_object, keys_.size(), unescaped_.size(), nullptr});
                    ++at_;
                    skip_space();
                    if (at_ < end_ && *at_ == (is_object ? '}' : ']')) {
                        ++at_;
                        close();
                        break;
                    }
                    if (is_object && !member_key()) return false;
                    continue;
                }
                case '"':
                    if (!string(nullptr)) return false;
                    break;
                case 't':
                    if (!literal("true")) return false;
                    break;
                case 'f':
                    if (!literal("false")) return false;
                    break;
                case 'n':
                    if (!literal("null")) return false;
                    break;
                default:
                    if (!number()) return false;
            }
            // After a value: a separator, the end of its container, or the end of the text.
            for (;;) {
                skip_space();
                if (open_.empty()) return at_ == end_;
                if (at_ == end_) return false;
                const bool is_object = open_.back().is_object;
                if (*at_ == ',') {
                    ++at_;
                    if (is_object) {
                        skip_space();
                        if (!member_key()) return false;
                    }
                    break;
                }
                if (*at_ != (is_object ? '}' : ']')) return false;
                ++at_;
                close();
            }
        }
    }

    void close() {
        Open& closing = open_.back();
        if (closing.is_object) {
            keys_.resize(closing.first_key);
            forget_unescaped(closing.first_unescaped);
        }
        open_.pop_back();
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word)
            return false;
        at_ += word.size();
        return true;
    }

    // A key, the white space after it and its colon; refused when the object has it already.
    bool member_key() {
        if (at_ == end_ || *at_ != '"') return false;
        const char* begin = at_ + 1;
        bool escaped = false;
        if (!string(&escaped)) return false;
        std::string_view key(begin, static_cast<std::size_t>(at_ - 1 - begin));
        if (escaped) key = unescaped_.emplace_back(unescape(key));
        Open& object = open_.back();
        const std::uint64_t print = key_print(key);
        if (object.key_set) {
            if (!object.key_set->insert(key).second) return false;
        } else {
            for (std::size_t index = object.first_key; index < keys_.size(); ++index)
                if (keys_[index].print == print && keys_[index].text == key) return false;
            if (keys_.size() - object.first_key >= kJsonKeysLookedAlong) {
                object.key_set = std::make_unique<std::unordered_set<std::string_view>>();
                for (std::size_t index = object.first_key; index < keys_.size(); ++index)
                    object.key_set->insert(keys_[index].text);
                object.key_set->insert(key);
            }
        }
        keys_.push_back({print, key});
        skip_space();
        if (at_ == end_ || *at_ != ':') return false;
        ++at_;
        return true;
    }

    // The first byte at or after `from` that is a quote, a backslash, below
    // U+0020 or not ASCII; `end_` when there is none.
    const char* next_special(const char* from) const {
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
        while (end_ - from >= 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
            // Signed, so bytes of 0x80 and above count as below the space too.
            const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                                                 _mm_cmplt_epi8(bytes, space));
            if (const int mask = _mm_movemask_epi8(special); mask != 0) return from + __builtin_ctz(static_cast<unsigned>(mask));
            from += 16;
        }
#endif
        while (from < end_) {
            const auto c = static_cast<unsigned char>(*from);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return from;
            ++from;
        }
        return from;
    }

    // At the opening quote; leaves the position after the closing one.
    bool string(bool* escaped) {
        ++at_;
        for (;;) {
            at_ = next_special(at_);
            if (at_ == end_) return false;
            const auto c = static_cast<unsigned char>(*at_);
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c == '\\') {
                if (!escape()) return false;
                if (escaped) *escaped = true;
                continue;
            }
            if (c < 0x20) return false;
            if (!utf8_sequence()) return false;
        }
    }

    // One well-formed UTF-8 sequence of two to four bytes.
    bool utf8_sequence() {
        const auto byte = [this](std::ptrdiff_t offset) { return static_cast<unsigned char>(at_[offset]); };
        const auto lead = byte(0);
        std::ptrdiff_t length;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) length = 2;
        else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
        } else
            return false;
        if (end_ - at_ < length) return false;
        if (byte(1) < low || byte(1) > high) return false;
        for (std::ptrdiff_t index = 2; index < length; ++index)
            if (byte(index) < 0x80 || byte(index) > 0xBF) return false;
        at_ += length;
        return true;
    }

    // Four hex digits after "\u" at `from`; -1 when they are not.
    int code_unit(const char* from) const {
        if (end_ - from < 6 || from[0] != '\\' || from[1] != 'u') return -1;
        int unit = 0;
        for (int index = 2; index < 6; ++index) {
            const int digit = hex_digit_value(from[index]);
            if (digit < 0) return -1;
            unit = unit * 16 + digit;
        }
        return unit;
    }

    // At a backslash; a high surrogate must be followed by its low one, and a
    // low one never comes alone.
    bool escape() {
        if (end_ - at_ < 2) return false;
        switch (at_[1]) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
                at_ += 2;
                return true;
            case 'u': break;
            default: return false;
        }
        const int unit = code_unit(at_);
        if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
        at_ += 6;
        if (unit < 0xD800 || unit > 0xDBFF) return true;
        const int second = code_unit(at_);
        if (second < 0xDC00 || second > 0xDFFF) return false;
        at_ += 6;
        return true;
    }

    // The bytes of a key already checked, escapes and all.
    static std::string unescape(std::string_view raw) {
        std::string key;
        key.reserve(raw.size());
        for (std::size_t at = 0; at < raw.size();) {
            if (raw[at] != '\\') {
                key.push_back(raw[at++]);
                continue;
            }
            const char kind = raw[at + 1];
            at += 2;
            switch (kind) {
                case 'b': key.push_back('\b'); continue;
                case 'f': key.push_back('\f'); continue;
                case 'n': key.push_back('\n'); continue;
                case 'r': key.push_back('\r'); continue;
                case 't': key.push_back('\t'); continue;
                case 'u': break;
                default: key.push_back(kind); continue;
            }
            const auto unit_at = [&raw](std::size_t from) {
                char32_t unit = 0;
                for (std::size_t index = from; index < from + 4; ++index)
                    unit = unit * 16 + static_cast<char32_t>(hex_digit_value(raw[index]));
                return unit;
            };
            char32_t scalar = unit_at(at);
            at += 4;
            if (scalar >= 0xD800 && scalar <= 0xDBFF) {
                scalar = 0x10000 + ((scalar - 0xD800) << 10) + (unit_at(at + 2) - 0xDC00);
                at += 6;
            }
            utf8::append(key, scalar);
        }
        return key;
    }

    // The number's grammar, and a value that stays finite as a double (the
    // reader refuses one that overflows, as a float or as an integer too long
    // for 64 bits).
    bool number() {
        const char* begin = at_;
        if (*at_ == '-') ++at_;
        if (at_ == end_ || !is_json_digit(*at_)) return false;
        const char* whole = at_;
        if (*at_ == '0') ++at_;
        else
            while (at_ < end_ && is_json_digit(*at_)) ++at_;
        const char* whole_end = at_;
        const char* fraction = at_;
        if (at_ < end_ && *at_ == '.') {
            fraction = ++at_;
            if (at_ == end_ || !is_json_digit(*at_)) return false;
            while (at_ < end_ && is_json_digit(*at_)) ++at_;
        }
        const char* fraction_end = at_;
        std::int64_t exponent = 0;
        if (at_ < end_ && (*at_ == 'e' || *at_ == 'E')) {
            ++at_;
            bool negative = false;
            if (at_ < end_ && (*at_ == '+' || *at_ == '-')) negative = *at_++ == '-';
            if (at_ == end_ || !is_json_digit(*at_)) return false;
            for (; at_ < end_ && is_json_digit(*at_); ++at_)
                if (exponent < (std::int64_t(1) << 40)) exponent = exponent * 10 + (*at_ - '0');
            if (negative) exponent = -exponent;
        }
        // The value lies in [10^(magnitude-1), 10^magnitude).
        std::int64_t magnitude;
        if (*whole != '0') {
            magnitude = (whole_end - whole) + exponent;
        } else {
            const char* significant = fraction;
            while (significant < fraction_end && *significant == '0') ++significant;
            if (significant == fraction_end) return true;  // zero
            magnitude = -(significant - fraction) + exponent;
        }
        if (magnitude <= 308) return true;
        if (magnitude >= 310) return false;
        // Near the largest double: whether it rounds to infinity.
        double value = 0;
        const auto [end, error] = std::from_chars(begin, at_, value);
        return error == std::errc() && end == at_ && std::isfinite(value);
    }

    const char* at_ = nullptr;
    const char* end_ = nullptr;
    int max_depth_ = 0;
    std::vector<Open> open_;
    struct Key {
        std::uint64_t print;
        std::string_view text;
    };
    std::vector<Key> keys_;
    // Stable storage: the views in keys_ point into these.
    std::deque<std::string> unescaped_;
};

}  // namespace

bool is_strict_json(std::string_view text, int max_depth) {
    // Kept per thread for the room its stacks have grown to.
    thread_local StrictJsonCheck check;
    return check.check(text, max_depth);
}

}  // namespace orvel
