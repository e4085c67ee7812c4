#pragma once
// Reads back, without a JSON parser, a compact record exactly as this system's
// record writer writes it: one object, the expected keys in the expected
// order, texts of printable ASCII with nothing escaped, integers in plain
// decimal. Sealed-field envelopes are read on every row a store opens, and a
// parser takes their long base64 texts a byte at a time. Any other text,
// valid JSON or not, is refused here and left to the strict reader, which
// reads an accepted text to the same values.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvel {

class WrittenRecordScanner {
public:
    explicit WrittenRecordScanner(std::string_view text) : rest_(text) {}

    // `"key":` after "{" for the first key and "," for the others.
    bool key(std::string_view name);
    bool text(std::string& out);
    // A view into the scanned text.
    bool text(std::string_view& out);
    // A text meant to be base64url, decoded into `room` as it is found (the
    // room holds a quarter of the rest of the scanned text, times three, and
    // two bytes): `decoded` is the number of its bytes there, or nothing where
    // the text holds other bytes or does not decode. The text read is the one
    // text() reads.
    bool base64url_text(std::string_view& out, std::span<std::uint8_t> room, std::optional<std::size_t>& decoded);
    // null, or a text.
    bool optional_text(std::optional<std::string>& out);
    bool optional_text(std::optional<std::string_view>& out);
    // 0 or up to 18 digits without a leading zero: never out of range.
    bool integer(std::int64_t& out);
    // The closing "}" and nothing after it.
    bool end();

private:
    std::string_view rest_;
    bool first_ = true;
};

}  // namespace orvel
