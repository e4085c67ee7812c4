#include "pellion/turns/pellion_kept_answers.h"

#include <algorithm>

#include "core/text.h"

namespace orvel {

namespace {

bool is_turn(const PellionKeptAnswer& answer, std::string_view account_ref, std::string_view conversation_id,
             std::string_view turn_id) {
    return answer.turn_id == turn_id && answer.conversation_id == conversation_id && answer.account_ref == account_ref;
}

}  // namespace

void PellionKeptAnswers::remember_gone(PellionKeptAnswer answer, std::string_view why) {
    answer.phase = std::string(why);
    answer.text = std::string();
    answer.message.reset();
    if (gone_.size() >= pellion_gone_answers_remembered) gone_.pop_front();
    gone_.push_back(std::move(answer));
}

void PellionKeptAnswers::drop_expired(Clock::time_point now) {
    for (auto it = answers_.begin(); it != answers_.end();) {
        if (it->ended_at && now - *it->ended_at >= pellion_kept_answer_after_end) {
            remember_gone(std::move(*it), "expired");
            it = answers_.erase(it);
        } else {
            ++it;
        }
    }
}

std::uint64_t PellionKeptAnswers::record(std::string_view account_ref, std::string_view conversation_id,
                                         std::string_view turn_id, std::string_view type,
                                         const std::optional<std::string>& delta,
                                         const std::optional<std::string>& message, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    drop_expired(now);
    // One account's turn is never another's, whatever id a page gave it.
    auto found = std::find_if(answers_.begin(), answers_.end(), [&](const PellionKeptAnswer& answer) {
        return is_turn(answer, account_ref, conversation_id, turn_id);
    });
    if (found == answers_.end()) {
        // The account's oldest answer makes room: an ended one first, else the oldest running.
        const auto of_account = [&](const PellionKeptAnswer& answer) { return answer.account_ref == account_ref; };
        if (static_cast<std::size_t>(std::count_if(answers_.begin(), answers_.end(), of_account)) >=
            pellion_kept_answers_per_account) {
            auto oldest = std::find_if(answers_.begin(), answers_.end(),
                                       [&](const PellionKeptAnswer& answer) { return of_account(answer) && answer.ended_at; });
            if (oldest == answers_.end()) oldest = std::find_if(answers_.begin(), answers_.end(), of_account);
            remember_gone(std::move(*oldest), "evicted");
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
    if (type == "replaced" && delta) {
        answer.text.clear();
        answer.is_whole = true;
    }
    if ((type == "delta" || type == "replaced") && delta) {
        if (answer.is_whole && answer.text.size() + delta->size() <= pellion_kept_answer_bytes) {
            answer.text += *delta;
        } else if (answer.is_whole) {
            // Cut on a character boundary, so what is kept stays readable text.
            answer.text += utf8_prefix_within_bytes(*delta, pellion_kept_answer_bytes - answer.text.size());
            answer.is_whole = false;
        }
    } else if (type == "finished" || type == "error" || type == "cut_off") {
        answer.phase = type == "error" ? "error" : "finished";
        if (type == "cut_off") answer.is_whole = false;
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
    const auto of_turn = [&](const PellionKeptAnswer& answer) {
        return is_turn(answer, account_ref, conversation_id, turn_id);
    };
    // An ended answer stays for every page that collects it until its time is up.
    if (auto found = std::find_if(answers_.begin(), answers_.end(), of_turn); found != answers_.end()) return *found;
    // The newest record of it, should a page have used one id twice.
    if (auto gone = std::find_if(gone_.rbegin(), gone_.rend(), of_turn); gone != gone_.rend()) return *gone;
    return std::nullopt;
}

std::size_t PellionKeptAnswers::size() {
    std::lock_guard lock(mutex_);
    return answers_.size();
}

}  // namespace orvel
