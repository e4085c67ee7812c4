/*
 * Carries a turn's transcript items from memory to disk and back. A checkpoint adds parsed items
 * to the session under the state lock, copies out what was added and writes it to the journal once
 * the lock is released. Recovery replays journal lines into the loaded store, and the session's
 * next_seq decides which of them are new. The collectors at the end read the same events and pair
 * each user message with the answer of its finished turn.
 */
#include "pellion/turns/pellion_stream_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "pellion/pellion_runtime.h"
#include "pellion/pellion_runtime_text.h"
#include "pellion/pellion_session_events.h"
#include "pellion/pellion_state_file.h"
#include "pellion/turns/pellion_turn_host.h"
#include "platform/process.h"

namespace orvel {

// All events are encoded before the file is opened, so an encoding failure writes nothing. Line
// breaks inside strings are escaped by dump(), which keeps one event on one line, as recovery
// expects. Bytes that are not UTF-8 are replaced instead of throwing.
Status append_pellion_stream_journal(const std::filesystem::path& journal, const std::vector<nlohmann::json>& events) {
    std::string text;
    for (const auto& event : events) {
        try {
            text += event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        } catch (const std::exception& error) {
            return fail(std::string("Pellion could not encode stream progress: ") + error.what());
        }
        text += '\n';
    }
    int fd = ::open(journal.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail("Pellion could not open its stream journal: " + platform::errno_text(errno));
    std::string_view rest = text;
    while (!rest.empty()) {
        // write() may take only part of the text, so the rest is sent in further rounds; an
        // interrupted call is simply repeated.
        ssize_t written = ::write(fd, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) {
            // The error text is taken before close(), which may change errno.
            auto cause = platform::errno_text(errno);
            ::close(fd);
            return fail("Pellion could not write stream progress: " + cause);
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    // After write() the data may still sit in the system's cache; fsync() is what makes it last
    // through a power loss.
    if (::fsync(fd) != 0) {
        auto cause = platform::errno_text(errno);
        ::close(fd);
        return fail("Pellion could not sync stream progress: " + cause);
    }
    ::close(fd);
    return {};
}

void checkpoint_pellion_turn_progress(PellionRuntime& runtime, std::string_view account_ref,
                                      std::uint64_t generation, std::string_view session_id,
                                      PellionRuntimeKind kind, const ParsedRuntimeLine& parsed) {
    std::vector<nlohmann::json> appended;
    {
        auto guard = runtime.state_lock.lock();
        if (!guard) return;
        // Checked under the same lock as the append, so the turn cannot become outdated between
        // the check and the change. A session that is gone or belongs to another account is left
        // untouched too.
        if (!is_pellion_account_generation_current(runtime, account_ref, generation)) return;
        auto found = runtime.store.sessions.find(std::string(session_id));
        if (found == runtime.store.sessions.end() || found->second.owner_account_ref != account_ref) return;
        auto& record = found->second;
        if (parsed.native_id)
            record.native_sessions[std::string(pellion_runtime_kind_id(kind))] = *parsed.native_id;
        // A streamed answer may replace its earlier forms, so the new tail is found by seq. Appends
        // go to the back and a replacement only removes, so it is read from the end: a checkpoint
        // costs what it added, not the session's whole history.
        const auto seq_before = record.next_seq;
        // Each item is a copy, since parsed is const, and is redacted before the append, so memory
        // and journal both get the redacted form.
        for (auto item : parsed.items) {
            redact_pellion_json_value(item);
            (void)append_pellion_session_event(record, std::move(item));
        }
        // next_seq holds the last number given out, not the next free one. If it was 40 and two
        // items were added as 41 and 42, the walk back stops at 40 and copies 41 and 42. An event
        // without an unsigned seq also stops it.
        auto tail = record.events.end();
        while (tail != record.events.begin()) {
            const auto& event = *std::prev(tail);
            auto seq = event.is_object() ? event.find("seq") : event.end();
            if (seq == event.end() || !seq->is_number_unsigned() || seq->get<std::uint64_t>() <= seq_before) break;
            --tail;
        }
        // Copied while the lock is held, so the slow write and sync below need neither the lock
        // nor the record.
        appended.assign(tail, record.events.end());
    }
    // A line that brought only a native id ends here: the id is set on the record but does not go
    // into the journal.
    if (appended.empty()) return;
    auto written = append_pellion_stream_journal(pellion_stream_journal_path(runtime.paths.runtime_folder, session_id),
                                                 appended);
    if (!written) write_pellion_diagnostic("P.E.L.L.I.O.N. could not checkpoint provider progress: ", written.error());
}

void clear_pellion_stream_journal(const std::filesystem::path& runtime_folder, std::string_view session_id) {
    std::error_code error;
    auto path = pellion_stream_journal_path(runtime_folder, session_id);
    if (!std::filesystem::remove(path, error) && error && error != std::errc::no_such_file_or_directory)
        write_pellion_diagnostic("P.E.L.L.I.O.N. could not clear stream journal: ", error.message());
}

Status recover_pellion_stream_journal(const std::filesystem::path& runtime_folder, PellionStore& store) {
    for (auto& [session_id, record] : store.sessions) {
        auto path = pellion_stream_journal_path(runtime_folder, session_id);
        std::error_code error;
        if (!std::filesystem::is_regular_file(path, error)) continue;
        std::ifstream in(path, std::ios::binary);
        if (!in) return fail("Pellion could not read its stream journal: " + platform::errno_text(errno));
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // A line cut by a crash may end inside a character: skip it, never stop the start.
            if (!is_valid_utf8(line)) continue;
            auto event = nlohmann::json::parse(line, nullptr, false);
            if (event.is_discarded() || !event.is_object()) continue;
            auto id = event.find("sessionId");
            if (id == event.end() || !id->is_string() || id->get<std::string>() != session_id) continue;
            auto seq_value = event.find("seq");
            // A missing or unusable seq counts as 0, which is never above next_seq, so the line is
            // skipped below.
            std::uint64_t seq = seq_value != event.end() && seq_value->is_number_unsigned()
                                    ? seq_value->get<std::uint64_t>()
                                    : 0;
            if (seq <= record.next_seq) continue;
            // The same rule as the live append, so a replayed answer is kept once.
            drop_superseded_streaming_items(record.events, event);
            record.events.push_back(std::move(event));
            record.next_seq = seq;
        }
        // Reaching the end of the file also ends getline(), but only a real read error sets bad().
        if (in.bad()) return fail("Pellion could not read stream progress: " + platform::errno_text(errno));
    }
    return {};
}

namespace {

// A missing member and one of another type both give nullopt, so an odd event is passed over where
// get() would throw.
std::optional<std::string> journal_string_member(const nlohmann::json& event, const char* key) {
    auto found = event.find(key);
    if (found == event.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace

// GCC 12 at -O2 sees `seq` copied out while unset (-Wmaybe-uninitialized): it is read
// only behind its own check.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::vector<PellionCompletedExchange> collect_pellion_completed_exchanges(const std::vector<nlohmann::json>& events,
                                                                          std::size_t start,
                                                                          const std::vector<std::string>& left_out) {
    // Works as a small state machine: user_message opens an exchange, assistant_text fills in the
    // answer and turn_done closes it. A turn still running at the end of the events adds nothing.
    std::vector<PellionCompletedExchange> exchanges;
    std::optional<std::string> user;
    std::optional<std::string> assistant;
    std::optional<std::uint64_t> seq;
    bool leave_out = false;
    for (std::size_t i = start; i < events.size(); ++i) {
        const auto& event = events[i];
        if (!event.is_object()) continue;
        auto kind = journal_string_member(event, "kind");
        if (!kind) continue;
        if (*kind == "user_message") {
            auto request = journal_string_member(event, "requestId");
            // The mark lasts until turn_done or the next user message, so the answer of a left-out
            // request is dropped with it.
            leave_out = request && std::find(left_out.begin(), left_out.end(), *request) != left_out.end();
            auto seq_value = event.find("seq");
            seq = seq_value != event.end() && seq_value->is_number_unsigned()
                      ? std::optional(seq_value->get<std::uint64_t>())
                      : std::nullopt;
            auto text = journal_string_member(event, "text");
            user.reset();
            if (text && !leave_out) {
                auto trimmed = trim_unicode_whitespace(*text);
                if (!trimmed.empty()) user = std::string(trimmed);
            }
            // An answer from an earlier, unfinished turn must not be paired with this message.
            assistant.reset();
        } else if (*kind == "assistant_text") {
            if (!user) continue;
            auto streaming = event.find("streaming");
            // Partial text is skipped; of the finished texts in a turn, the last one that is not
            // blank wins.
            if (streaming != event.end() && streaming->is_boolean() && streaming->get<bool>()) continue;
            auto text = journal_string_member(event, "text");
            if (!text) continue;
            auto trimmed = trim_unicode_whitespace(*text);
            if (!trimmed.empty()) assistant = std::string(trimmed);
        } else if (*kind == "turn_done") {
            // A turn with another outcome, a blank message or no answer is dropped. The stored seq
            // is the user message's, not that of the answer or of turn_done.
            if (journal_string_member(event, "outcome") == "ok" && !leave_out && seq && user && assistant)
                exchanges.push_back({"User: " + *user + "\nPellion: " + *assistant, *seq});
            user.reset();
            assistant.reset();
            seq.reset();
            leave_out = false;
        }
    }
    return exchanges;
}
#pragma GCC diagnostic pop

std::string collect_pellion_turn_assistant_text(const std::vector<nlohmann::json>& events,
                                                const std::vector<std::string>& left_out) {
    auto exchanges = collect_pellion_completed_exchanges(events, 0, left_out);
    std::string text;
    // With six exchanges, first is 2 and indexes 2 to 5 are joined. The size test keeps the
    // unsigned subtraction from wrapping when there are fewer than four.
    std::size_t first = exchanges.size() > 4 ? exchanges.size() - 4 : 0;
    for (std::size_t i = first; i < exchanges.size(); ++i) {
        if (!text.empty()) text += "\n\n";
        text += exchanges[i].text;
    }
    return text;
}

}  // namespace orvel
