#pragma once
// What the core streamed of each planning answer, kept so a tab that reloaded or lost its
// event stream mid-answer can collect the rest: while it runs, and for a while after it ended,
// to every page of the account that asked (a browser that restores two tabs collects one
// answer twice). Bounded per account, in answers and in bytes of each; a turn that went is
// remembered for a while with why, so a page can say what became of it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orvel {

inline constexpr std::size_t pellion_kept_answers_per_account = 16;
inline constexpr std::size_t pellion_kept_answer_bytes = 1u << 20;
inline constexpr std::chrono::minutes pellion_kept_answer_after_end{10};
// Turns that went, over all accounts, remembered by id with why.
inline constexpr std::size_t pellion_gone_answers_remembered = 256;

struct PellionKeptAnswer {
    std::string account_ref;
    std::string conversation_id;
    std::string turn_id;
    // "running", "finished" or "error"; for a turn no longer kept, "expired" (its time after
    // the end ran out) or "evicted" (newer answers of the account took its room). A turn that
    // ended cut off ("cut_off" event) is "finished" and not whole, its message saying why.
    std::string phase = "running";
    std::string text;
    // False once the byte bound cut the text: what is kept is not the whole answer.
    bool is_whole = true;
    std::optional<std::string> message;
    // The number of the turn's last event, so a tab can tell which events the text holds.
    std::uint64_t seq = 0;
    std::optional<std::chrono::steady_clock::time_point> ended_at;
};

class PellionKeptAnswers {
public:
    using Clock = std::chrono::steady_clock;

    // Records one event of a turn of the account and gives its number (1 for "started"). A
    // "replaced" event's delta is the whole text in place of what came before.
    std::uint64_t record(std::string_view account_ref, std::string_view conversation_id, std::string_view turn_id,
                         std::string_view type, const std::optional<std::string>& delta,
                         const std::optional<std::string>& message, Clock::time_point now = Clock::now());
    // The turn as kept, or what became of it, for its own account and conversation only.
    std::optional<PellionKeptAnswer> take(std::string_view account_ref, std::string_view conversation_id,
                                          std::string_view turn_id, Clock::time_point now = Clock::now());
    std::size_t size();

private:
    void drop_expired(Clock::time_point now);
    void remember_gone(PellionKeptAnswer answer, std::string_view why);
    std::mutex mutex_;
    std::deque<PellionKeptAnswer> answers_;
    // Oldest first; text and message dropped.
    std::deque<PellionKeptAnswer> gone_;
};

}  // namespace orvel
