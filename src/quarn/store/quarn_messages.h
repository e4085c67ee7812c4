#pragma once
// Quarn messages: the user's turns, the assistant's replies and the tool
// results of a conversation, ordered towards the provider by a provider order
// the store assigns; and the reads built on them: a run's turn result, the
// history a run may send (cut off at its own user message) and the completed
// tool calls a run may rely on, its retry ancestor's included.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "quarn/store/quarn_records.h"

namespace orvel {

struct QuarnStore;

struct QuarnTurnResult {
    std::string conversation_id;
    QuarnMessage user_message;
    QuarnRun run;
    std::optional<QuarnMessage> assistant_message;  // only for a completed run
    std::vector<QuarnToolCallRecord> tool_calls;
    std::vector<QuarnReceiptRecord> receipts;
};

// Messages one transaction wrote, in order, each with its provider order.
using QuarnWrittenMessages = std::vector<std::pair<QuarnMessage, std::int64_t>>;

inline constexpr std::size_t kQuarnMessageMaxBytes = 100000;
inline constexpr int kQuarnRetryAncestryBound = 16;

// Validates, pairs a tool result with a pending provider tool call, gives the
// message the conversation's next provider order (+10), seals its payload, and
// moves the conversation's updated_at. Runs inside the caller's transaction.
// With `written`, the message and its provider order are added to it.
Result<QuarnMessage> insert_quarn_message(QuarnStore& store, std::string_view conversation_id,
                                          const std::optional<std::string>& run_id,
                                          const std::optional<std::string>& request_id, std::string_view role,
                                          std::string_view content, std::string_view status,
                                          const nlohmann::json& metadata, QuarnWrittenMessages* written = nullptr);

// The calls the assistant message the caller has just written in its
// transaction announced and that no result answers yet.
using QuarnPendingToolCalls = std::set<std::string, std::less<>>;
// insert_quarn_message for a tool result of one of those calls, which it takes
// out of `pending`: as that message is the conversation's newest, the pairing
// needs no reading back. Another call id fails as an orphan or duplicate.
Result<QuarnMessage> insert_quarn_tool_result_of_newest(QuarnStore& store, std::string_view conversation_id,
                                                        const std::optional<std::string>& run_id,
                                                        std::string_view content, const nlohmann::json& metadata,
                                                        QuarnPendingToolCalls& pending,
                                                        QuarnWrittenMessages* written = nullptr);

// "Unable to load Quarn message: " and the cause (no row too).
Result<QuarnMessage> read_quarn_message(QuarnStore& store, std::string_view message_id);

// In provider order (rows without one first), then insertion order.
Result<std::vector<QuarnMessage>> list_quarn_conversation_messages(QuarnStore& store,
                                                                   std::string_view conversation_id);

// None when no message carries the request id; other failures are
// "Unable to load Quarn idempotency record: " and the cause.
Result<std::optional<QuarnMessage>> find_quarn_message_by_request_id(QuarnStore& store, std::string_view request_id);

Result<QuarnTurnResult> read_quarn_run_latest_assistant_message(QuarnStore& store, std::string_view run_id);

// The nearest run up the retry chain with a completed tool call; at most 16 examined.
Result<std::optional<std::string>> find_quarn_retry_tool_ancestor(QuarnStore& store, const QuarnRun& run);

// The conversation's messages up to the run's cutoff, plus the run's own and its
// retry tool ancestor's, in provider order.
Result<std::vector<QuarnMessage>> load_quarn_run_history(QuarnStore& store, const QuarnRun& run);

// A run's history as far as it was loaded. While the run goes on, the rows up to
// its cutoff and its ancestor's rows stay as they are, and its own rows are only
// added, each with a provider order above all the others: later loads read only
// the rows added since instead of the whole conversation again.
struct QuarnRunHistory {
    std::string run_id;
    std::int64_t cutoff = 0;
    std::optional<std::string> ancestor;
    std::optional<std::int64_t> last_order;  // of the newest row loaded
    std::vector<QuarnMessage> messages;
};

// Brings the history up to date for the run; the first call (or one for another
// run) loads it whole, with the failures of load_quarn_run_history.
Status extend_quarn_run_history(QuarnStore& store, const QuarnRun& run, QuarnRunHistory& history);

// After the transaction that wrote them committed: the run's own messages join
// its loaded history as the next extension would have read them back, newer
// than all it holds. Otherwise the history is left to read them.
void take_written_quarn_messages(QuarnRunHistory& history, std::string_view run_id, QuarnWrittenMessages written);

nlohmann::ordered_json quarn_turn_result_json(const QuarnTurnResult& turn);

}  // namespace orvel
