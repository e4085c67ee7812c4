#pragma once
// The stream journal of a running turn: each checkpointed transcript item is
// appended and synced, so a crash loses no progress; the start-up reads the
// journals back into their sessions. Also the earlier-conversation text of a turn.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "pellion/pellion_event_parser.h"
#include "pellion/pellion_records.h"

namespace orvel {

struct PellionRuntime;

// Records the native id, redacts and appends the items to the session in memory,
// then appends them to the journal after the state lock is released. Items of a turn
// whose generation is no longer current are dropped. Never fails: journal errors go
// to standard error.
void checkpoint_pellion_turn_progress(PellionRuntime& runtime, std::string_view account_ref,
                                      std::uint64_t generation, std::string_view session_id,
                                      PellionRuntimeKind kind, const ParsedRuntimeLine& parsed);

// One compact JSON line per event, then the file synced.
Status append_pellion_stream_journal(const std::filesystem::path& journal, const std::vector<nlohmann::json>& events);

// Removes the session's journal; a missing file is fine, anything else is a diagnostic.
void clear_pellion_stream_journal(const std::filesystem::path& runtime_folder, std::string_view session_id);

// Start-up: for each session (ascending id), every journal line that parses, names the
// session and carries a seq above nextSeq is appended. Lines that are not JSON or not
// UTF-8 (a write cut by a crash) are skipped; only open and read errors fail.
Status recover_pellion_stream_journal(const std::filesystem::path& runtime_folder, PellionStore& store);

struct PellionCompletedExchange {
    std::string text;  // "User: ...\nPellion: ..."
    std::uint64_t seq = 0;
};
std::vector<PellionCompletedExchange> collect_pellion_completed_exchanges(const std::vector<nlohmann::json>& events,
                                                                          std::size_t start,
                                                                          const std::vector<std::string>& left_out);
// The last four completed exchanges, oldest first, joined with a blank line.
std::string collect_pellion_turn_assistant_text(const std::vector<nlohmann::json>& events,
                                                const std::vector<std::string>& left_out);

}  // namespace orvel
