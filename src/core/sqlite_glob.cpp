#include "core/sqlite_glob.h"

#include <array>
#include <utility>
#include <vector>
#include <optional>
#include <string>

namespace orvel::db {

namespace {

// Which characters the class of "*[<body>]*" matches, found the way SQLite reads
// a class; nothing when the pattern is not of that form with an ASCII body that
// holds no "]" (SQLite then decides).
struct SingleClass {
    std::array<bool, 128> ascii{};  // matched ASCII characters
    bool non_ascii = false;         // every other character is matched alike
};

std::optional<SingleClass> single_class_of(std::string_view pattern) {
    if (pattern.size() < 5 || !pattern.starts_with("*[") || !pattern.ends_with("]*")) return std::nullopt;
    std::string_view body = pattern.substr(2, pattern.size() - 4);
    for (char c : body)
        if (c == '\0' || c == ']' || static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    const bool invert = body.starts_with('^');
    if (invert) body.remove_prefix(1);
    if (body.empty()) return std::nullopt;
    SingleClass single;
    single.non_ascii = invert;
    for (unsigned c = 1; c < 128; ++c) {
        bool seen = false;
        unsigned prior = 0;
        for (std::size_t i = 0; i < body.size(); ++i) {
            const auto here = static_cast<unsigned char>(body[i]);
            // A "-" between two characters is a range; first or last it is itself.
            if (here == '-' && i + 1 < body.size() && prior > 0) {
                const auto last = static_cast<unsigned char>(body[++i]);
                if (c >= prior && c <= last) seen = true;
                prior = 0;
            } else {
                if (c == here) seen = true;
                prior = here;
            }
        }
        single.ascii[c] = seen != invert;
    }
    return single;
}

int text_matches_class(const SingleClass& single, std::string_view text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == 0) return 0;
        // Any byte from 0x80 on starts (or is) one character above ASCII.
        if (byte >= 0x80) {
            if (single.non_ascii) return 1;
            continue;
        }
        if (single.ascii[byte]) return 1;
    }
    return 0;
}

std::string_view until_nul(std::string_view pattern) { return pattern.substr(0, pattern.find('\0')); }

// The constraints of a database use a handful of patterns, each checked on
// every insert: a pattern is read into its class once per thread.
const std::optional<SingleClass>& read_pattern(std::string_view pattern) {
    thread_local std::vector<std::pair<std::string, std::optional<SingleClass>>> read;
    for (const auto& [text, single] : read)
        if (text == pattern) return single;
    if (read.size() >= 32) read.clear();
    return read.emplace_back(std::string(pattern), single_class_of(pattern)).second;
}

void glob_function(sqlite3_context* context, int, sqlite3_value** arguments) {
    const int pattern_bytes = sqlite3_value_bytes(arguments[0]);
    if (pattern_bytes > sqlite3_limit(sqlite3_context_db_handle(context), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1)) {
        sqlite3_result_error(context, "LIKE or GLOB pattern too complex", -1);
        return;
    }
    const auto* pattern = reinterpret_cast<const char*>(sqlite3_value_text(arguments[0]));
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(arguments[1]));
    if (!pattern || !text) return;
    const std::string_view subject(text, sqlite3_value_bytes(arguments[1]));
    const auto& single = read_pattern(pattern);
    sqlite3_result_int(context, single ? text_matches_class(*single, subject) : glob_matches(pattern, subject));
}

}  // namespace

int glob_matches(std::string_view pattern, std::string_view text) {
    pattern = until_nul(pattern);
    if (auto single = single_class_of(pattern)) return text_matches_class(*single, text);
    const std::string pattern_text(pattern);
    const std::string subject(text.substr(0, text.find('\0')));
    return sqlite3_strglob(pattern_text.c_str(), subject.c_str()) == 0 ? 1 : 0;
}

Status use_single_pass_glob(sqlite3* handle) {
    // Deterministic and innocuous as the built-in is: partial indexes and views may use it.
    if (sqlite3_create_function_v2(handle, "glob", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                   glob_function, nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail(sqlite3_errmsg(handle));
    return {};
}

Status use_single_pass_glob(Connection& connection) { return use_single_pass_glob(connection.handle()); }

}  // namespace orvel::db
