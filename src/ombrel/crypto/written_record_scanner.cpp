#include "ombrel/crypto/written_record_scanner.h"

namespace orvel {

namespace {

bool is_plain(char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; }

}  // namespace

bool WrittenRecordScanner::key(std::string_view name) {
    const char opening = first_ ? '{' : ',';
    first_ = false;
    if (rest_.size() < name.size() + 4 || rest_[0] != opening || rest_[1] != '"') return false;
    if (rest_.substr(2, name.size()) != name || rest_[2 + name.size()] != '"' || rest_[3 + name.size()] != ':')
        return false;
    rest_.remove_prefix(name.size() + 4);
    return true;
}

bool WrittenRecordScanner::text(std::string& out) {
    if (rest_.empty() || rest_[0] != '"') return false;
    const std::size_t end = rest_.find('"', 1);
    if (end == std::string_view::npos) return false;
    // Without early exit, so the check runs over whole words of a long base64 text.
    bool plain = true;
    for (char c : rest_.substr(1, end - 1)) plain &= is_plain(c);
    if (!plain) return false;
    out.assign(rest_.substr(1, end - 1));
    rest_.remove_prefix(end + 1);
    return true;
}

bool WrittenRecordScanner::optional_text(std::optional<std::string>& out) {
    if (rest_.starts_with("null")) {
        rest_.remove_prefix(4);
        out.reset();
        return true;
    }
    std::string value;
    if (!text(value)) return false;
    out = std::move(value);
    return true;
}

bool WrittenRecordScanner::integer(std::int64_t& out) {
    std::size_t digits = 0;
    while (digits < rest_.size() && rest_[digits] >= '0' && rest_[digits] <= '9') ++digits;
    if (digits == 0 || digits > 18 || (digits > 1 && rest_[0] == '0')) return false;
    std::int64_t value = 0;
    for (std::size_t i = 0; i < digits; ++i) value = value * 10 + (rest_[i] - '0');
    out = value;
    rest_.remove_prefix(digits);
    return true;
}

bool WrittenRecordScanner::end() { return rest_ == "}"; }

}  // namespace orvel
