#include "pellion/turns/pellion_kept_answers.h"

#include <algorithm>

#include "core/text.h"

namespace orvel {

void PellionKeptAnswers::drop_expired(Clock::time_point now) {
    std::erase_if(answers_, [&](const PellionKeptAnswer& answer) {
        return answer.ended_at && now - *answer.ended_at >= pellion_kept_answer_after_end;
    });
}

std::uint64_t PellionKeptAnswers::record(std::string_view account_ref, std::string_view conversation_id,
                                         std::string_view turn_id, std::string_view type,
                                         const std::optional<std::string>& delta,
                                         const std::optional<std::string>& message, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    drop_expired(now);
    auto found = std::find_if(answers_.begin(), answers_.end(), [&](const PellionKeptAnswer& answer) {
        return answer.turn_id == turn_id && answer.conversation_id == conversation_id;
    });
    if (found == answers_.end()) {
        // The account's oldest answer makes room: an ended one first, else the oldest running.
        const auto of_account = [&](const PellionKeptAnswer& answer) { return answer.account_ref == account_ref; };
        if (static_cast<std::size_t>(std::count_if(answers_.begin(), answers_.end(), of_account)) >=
            pellion_kept_answers_per_account) {
            auto oldest = std::find_if(answers_.begin(), answers_.end(),
                                       [&](const PellionKeptAnswer& answer) { return of_account(answer) && answer.ended_at; });
            if (oldest == answers_.end()) oldest = std::find_if(answers_.begin(), answers_.end(), of_account);
            answers_.erase(oldest);
        }
        PellionKeptAnswer fresh;
        fresh.account_ref = std::string(account_ref);
        fresh.conversation_id = std::string(conversation_id);
        fresh.turn_id = std::string(turn_id);
        answers_.push_back(std::move(fresh));
        found = std::prev(answers_.end());
    }
    auto& answer = *found;
    ++answer.seq;
    if (type == "delta" && delta) {
        if (answer.is_whole && answer.text.size() + delta->size() <= pellion_kept_answer_bytes) {
            answer.text += *delta;
        } else if (answer.is_whole) {
            // Cut on a character boundary, so what is kept stays readable text.
            answer.text += utf8_prefix_within_bytes(*delta, pellion_kept_answer_bytes - answer.text.size());
            answer.is_whole = false;
        }
    } else if (type == "finished" || type == "error") {
        answer.phase = std::string(type);
        answer.message = message;
        answer.ended_at = now;
    }
    return answer.seq;
}

std::optional<PellionKeptAnswer> PellionKeptAnswers::take(std::string_view account_ref,
                                                          std::string_view conversation_id, std::string_view turn_id,
                                                          Clock::time_point now) {
    std::lock_guard lock(mutex_);
    drop_expired(now);
    auto found = std::find_if(answers_.begin(), answers_.end(), [&](const PellionKeptAnswer& answer) {
        return answer.turn_id == turn_id && answer.conversation_id == conversation_id &&
               answer.account_ref == account_ref;
    });
    if (found == answers_.end()) return std::nullopt;
    auto answer = *found;
    if (answer.ended_at) answers_.erase(found);
    return answer;
}

std::size_t PellionKeptAnswers::size() {
    std::lock_guard lock(mutex_);
    return answers_.size();
}

}  // namespace orvel
