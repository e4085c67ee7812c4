/*
 * Answers the coding view's reads by opening the account's access, finding the session and handing
 * back copies of what it holds. The transcript has two read paths: a tail after a cursor for
 * following new events, and pages that go backwards from a given event. Both find their place by
 * binary search, so they need the events in ascending sequence order. The model policy setter is
 * the exception among the reads, as it changes the session through the access's change call.
 */
#include "pellion/queue/pellion_session_reads.h"

#include <algorithm>

#include "core/text.h"
#include "pellion/pellion_runtime.h"
#include "pellion/pellion_session_events.h"
#include "pellion/turns/pellion_stream_journal.h"

namespace orvel {

namespace {

// Counts UTF-8 characters, not bytes, by skipping continuation bytes (10xxxxxx): "é" is two bytes
// and counts as 1.
std::size_t reads_scalar_count(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

Result<std::vector<CodingSession>> list_pellion_sessions(PellionRuntime& runtime) {
    auto access = TRY(open_pellion_account_access(runtime));
    std::vector<CodingSession> sessions;
    for (auto& [id, record] : access.store().sessions) {
        if (record.owner_account_ref != access.account_ref()) continue;
        // Written to the record in the store, not just to the copy, but without a save.
        record.session.background_job_count = count_running_background_jobs(record.background_jobs);
        sessions.push_back(record.session);
    }
    std::stable_sort(sessions.begin(), sessions.end(),
                     [](const CodingSession& a, const CodingSession& b) { return a.updated_at > b.updated_at; });
    return sessions;
}

std::vector<nlohmann::json> pellion_events_after(const std::vector<nlohmann::json>& events, std::uint64_t after_seq) {
    std::size_t start = 0;
    // A cursor of 0 means a first read, which gets the newest 200 events: with 500 events it
    // starts at index 300. Any other cursor gets everything after it without a page limit, and a
    // cursor at or past the last event gives an empty list.
    if (after_seq > 0) {
        auto found = std::partition_point(events.begin(), events.end(), [&](const nlohmann::json& event) {
            // An event without a sequence number counts as 0 and so sorts before any real cursor.
            return pellion_event_seq(event).value_or(0) <= after_seq;
        });
        start = static_cast<std::size_t>(found - events.begin());
    } else if (events.size() > pellion_transcript_page_size) {
        start = events.size() - pellion_transcript_page_size;
    }
    return read_pellion_session_events_after(std::span(events).subspan(start), after_seq);
}

PellionTranscriptPage pellion_transcript_page(const std::vector<nlohmann::json>& events,
                                              std::optional<std::uint64_t> before_seq) {
    std::size_t end = events.size();
    if (before_seq) {
        auto found = std::partition_point(events.begin(), events.end(), [&](const nlohmann::json& event) {
            // Strictly less, so the event at before_seq is left out and a caller can pass the
            // first sequence number it already has without getting that event twice.
            return pellion_event_seq(event).value_or(0) < *before_seq;
        });
        end = static_cast<std::size_t>(found - events.begin());
    }
    // With end at 450 the page is 250 to 449 and earlier events remain; with end at 200 it is 0 to
    // 199 and none do. The comparison comes first because the unsigned subtraction would wrap on a
    // short transcript.
    const auto start = end > pellion_transcript_page_size ? end - pellion_transcript_page_size : 0;
    PellionTranscriptPage page;
    page.events.assign(events.begin() + static_cast<std::ptrdiff_t>(start),
                       events.begin() + static_cast<std::ptrdiff_t>(end));
    page.has_earlier = end > pellion_transcript_page_size;
    // Worked out from all events, not from the page, so the mark is the same whichever page is
    // asked for.
    const auto exchanges = collect_pellion_completed_exchanges(events, 0, {});
    const auto m = exchanges.size();
    if (m > 0) {
        const auto k = std::min<std::size_t>(m, 4);
        std::size_t length = 0;
        for (auto at = m - k; at < m; ++at) length += reads_scalar_count(exchanges[at].text);
        // The mark is set when the last four exchanges do not cover the whole conversation, or
        // when their text with two characters between neighbours passes 8000. Three exchanges of
        // 7997 characters together give 7997 + 4 = 8001 and set it; at 7996 it stays unset.
        if (m > 4 || length + 2 * (k - 1) > 8000) page.active_context_start_seq = exchanges[m - k].seq;
    }
    return page;
}

Result<std::vector<nlohmann::json>> read_pellion_events(PellionRuntime& runtime, std::string_view session_id,
                                                        std::uint64_t after_seq) {
    auto access = TRY(open_pellion_account_access(runtime));
    return pellion_events_after(TRY(access.session(session_id))->events, after_seq);
}

Result<PellionTranscriptPage> read_pellion_transcript_page(PellionRuntime& runtime, std::string_view session_id,
                                                           std::optional<std::uint64_t> before_seq) {
    auto access = TRY(open_pellion_account_access(runtime));
    return pellion_transcript_page(TRY(access.session(session_id))->events, before_seq);
}

Result<std::vector<QueuedTurnView>> list_pellion_queued_turns(PellionRuntime& runtime, std::string_view session_id) {
    auto access = TRY(open_pellion_account_access(runtime));
    return collect_queued_turn_views(TRY(access.session(session_id))->pending_turns);
}

Result<std::vector<PellionWorkOrder>> list_pellion_work_orders(PellionRuntime& runtime, std::string_view session_id) {
    auto access = TRY(open_pellion_account_access(runtime));
    // A copy of the orders, so the sort leaves the stored order alone.
    auto orders = TRY(access.session(session_id))->work_orders;
    std::stable_sort(orders.begin(), orders.end(),
                     [](const PellionWorkOrder& a, const PellionWorkOrder& b) { return a.created_at > b.created_at; });
    return orders;
}

Result<CodingSession> set_pellion_model_policy(PellionRuntime& runtime, std::string_view session_id,
                                               std::string_view policy) {
    const std::string id(trim_unicode_whitespace(session_id));
    const std::string chosen(trim_unicode_whitespace(policy));
    if (chosen != "fixed" && chosen != "adaptive") return fail("Choose fixed or adaptive model routing.");
    auto access = TRY(open_pellion_account_access(runtime));
    auto* record = TRY(access.session(id));
    // Refused while a turn or a model switch is under way, before anything is changed.
    if (record->session.status == "working" || record->session.status == "switching")
        return fail("Change model routing after the current turn is complete.");
    CodingSession result;
    TRY(access.change([&](PellionStore& store) -> Status {
        auto& session = store.sessions.at(id).session;
        session.model_policy = chosen;
        session.updated_at = unix_time_millis_now();
        session.last_line = chosen == "fixed" ? "Fixed model routing enabled" : "Adaptive model routing enabled";
        // Copied inside the change so that the caller gets the session with its new policy, time
        // and status line; if the change fails, the error is returned instead.
        result = session;
        return {};
    }));
    return result;
}

Result<std::vector<BackgroundJob>> list_pellion_background_jobs(PellionRuntime& runtime, std::string_view session_id) {
    auto access = TRY(open_pellion_account_access(runtime));
    return TRY(access.session(trim_unicode_whitespace(session_id)))->background_jobs;
}

}  // namespace orvel
