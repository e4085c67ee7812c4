/*
 * Counts the rows of a fixed list of tables in a database file opened read-only, and turns the
 * counts into one English phrase. The counts carry no names: a position in the vector means the
 * same position in the list of kinds, so reading, describing and comparing all lean on that one
 * order. Times are cut down to the minute, and a file's own time goes through the same text form
 * as a recorded one.
 */
#include "app/workspace_copy_contents.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <string_view>

#include "core/database.h"
#include "core/time.h"

namespace orvel {

namespace {

struct ContentKind {
    std::string_view table;
    std::string_view one;
    std::string_view many;
};

constexpr std::array<ContentKind, 4> kContentKinds{{
    {"quarn_conversations", "Quarn conversation", "Quarn conversations"},
    {"ombrel_continuity_ledger", "phone-continuity event", "phone-continuity events"},
    {"overwatch_work_events", "work event", "work events"},
    {"machines", "machine", "machines"},
}};

std::string grouped(std::int64_t value) {
    std::string digits = std::to_string(value < 0 ? -value : value);
    // Works from the right, so a comma put in never shifts a later position: "1234567" gets one at
    // 4, then at 1, and becomes "1,234,567". The signed type lets "50" start below zero and skip
    // the loop.
    for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3) digits.insert(at, ",");
    return value < 0 ? "-" + digits : digits;
}

}  // namespace

Result<WorkspaceContents> read_workspace_contents(const std::filesystem::path& database) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(database, error)) return fail("the file is missing");
    auto connection = TRY(db::Connection::open(database, SQLITE_OPEN_READONLY));
    TRY(connection.set_busy_timeout(1000));
    WorkspaceContents contents;
    for (const auto& kind : kContentKinds) {
        if (!TRY(connection.has_table(kind.table))) {
            // Without this zero the later counts would slide into the wrong kind's place.
            contents.counts.push_back(0);
            continue;
        }
        // The names are this file's constants, never input.
        contents.counts.push_back(
            TRY(connection.query_scalar<std::int64_t>("SELECT COUNT(*) FROM " + std::string(kind.table))));
    }
    return contents;
}

std::string describe_workspace_contents(const WorkspaceContents& contents) {
    std::string out;
    for (std::size_t index = 0; index < kContentKinds.size() && index < contents.counts.size(); ++index) {
        if (index > 0) out += index + 1 == kContentKinds.size() ? " and " : ", ";
        const auto count = contents.counts[index];
        out += fmt::format("{} {}", grouped(count), count == 1 ? kContentKinds[index].one : kContentKinds[index].many);
    }
    return out;
}

bool holds_less_than(const WorkspaceContents& copy, const WorkspaceContents& live) {
    // Kind by kind, not by total: a copy with 5 and 0 holds less than live data with 4 and 1. A
    // count the copy lacks is less even than 0.
    for (std::size_t index = 0; index < live.counts.size(); ++index)
        if (index >= copy.counts.size() || copy.counts[index] < live.counts[index]) return true;
    return false;
}

std::optional<std::string> copy_time_text(std::string_view rfc3339) {
    // YYYY-MM-DDTHH:MM, then seconds and a zone this system always writes as Z.
    if (rfc3339.size() < 17 || rfc3339[4] != '-' || rfc3339[7] != '-' || rfc3339[10] != 'T' || rfc3339[13] != ':' ||
        !rfc3339.ends_with('Z'))
        return std::nullopt;
    // Seconds are dropped, not rounded: "2026-12-01T10:00:59Z" gives "2026-12-01 10:00 UTC".
    return fmt::format("{} {} UTC", rfc3339.substr(0, 10), rfc3339.substr(11, 5));
}

std::optional<std::string> file_time_text(const std::filesystem::path& file) {
    std::error_code error;
    const auto changed = std::filesystem::last_write_time(file, error);
    if (error) return std::nullopt;
    const auto at = std::chrono::file_clock::to_sys(changed);
    return copy_time_text(format_rfc3339_utc(at));
}

}  // namespace orvel
