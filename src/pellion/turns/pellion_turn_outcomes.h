#pragma once
// How a turn ends: completion, failure, the queued batch handed back to the head of
// the queue, a deferral for lack of resources, and the rule that picks the next batch.
// Every writer checks the turn's account generation under the state lock and puts
// the store back when the save fails.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pellion/pellion_owned_process.h"
#include "pellion/pellion_records.h"

namespace orvel {

struct PellionRuntime;

// The leading run of plain turns, or a work-order turn alone (copies).
std::vector<QueuedTurn> take_next_pellion_queued_batch(const std::vector<QueuedTurn>& pending);
std::vector<QueuedTurn> collect_plain_queued_turn_run(const std::vector<QueuedTurn>& pending);
std::vector<std::string> collect_queued_turn_work_order_ids(const std::vector<QueuedTurn>& turns);

// The in-flight batch in front of the queue, in its order; its work orders "queued"
// with the summary.
void move_pellion_inflight_batch_to_queue(SessionRecord& record, std::string_view summary);

// Moves the in-flight batch in front of the queue (saved). With request ids, only a batch
// made of exactly those requests is moved, so a late driver never hands back the
// batch of a newer run of the same session.
void restore_pellion_queued_batch(PellionRuntime& runtime, std::string_view account_ref, std::uint64_t generation,
                                  std::string_view session_id,
                                  const std::optional<std::vector<std::string>>& request_ids = std::nullopt);

// The latest event is a "resource_pressure" one of that status and reason (numbers masked).
bool pellion_latest_resource_event_says(const SessionRecord& record, std::string_view status,
                                        std::string_view reason);

// In memory only: the deferral line and a "resource_pressure" event unless the latest
// event already says the same (numbers masked).
void record_pellion_resource_pressure(SessionRecord& record, std::string_view reason, bool deferred);

void defer_pellion_turn_for_resource_pressure(PellionRuntime& runtime, std::string_view account_ref,
                                              std::uint64_t generation, std::string_view session_id,
                                              const std::optional<QueuedTurn>& single_turn, std::string_view reason,
                                              const PellionCancelToken& cancel);

// The session ends "failed" with a turn_done error; a batch in flight goes back to the
// queue for an explicit retry (then nothing is returned), otherwise the next batch.
std::vector<QueuedTurn> persist_failed_pellion_turn(PellionRuntime& runtime, std::string_view account_ref,
                                                    std::uint64_t generation, std::string_view session_id,
                                                    std::string_view error_text);

// Nothing once the token is set or the generation moved on.
void fail_pellion_turn_if_current(PellionRuntime& runtime, std::string_view account_ref, std::uint64_t generation,
                                  std::string_view session_id, std::string_view error_text,
                                  const PellionCancelToken& cancel);

// Whether the current turn (after the last user message) has a non-streaming,
// non-blank assistant_text.
bool find_pellion_turn_final_reply(const std::vector<nlohmann::json>& events);

// The normal end of a "working" turn: reply, status, turn_done, work orders, save,
// journal removed. Returns the next batch (empty after any failure).
std::vector<QueuedTurn> complete_pellion_turn(PellionRuntime& runtime, std::string_view account_ref,
                                              std::uint64_t generation, std::string_view session_id,
                                              const std::optional<std::string>& final_text);

// "Resting — waiting on backend work (N job[s])".
std::string pellion_resting_line(std::uint64_t running_jobs);

}  // namespace orvel
