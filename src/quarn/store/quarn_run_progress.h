#pragma once
// What a page waiting on one run reads while it works: the run's row and the
// run's messages written since the last one it saw, a bounded page at a time,
// instead of the whole conversation.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "quarn/store/quarn_records.h"

namespace orvel {

struct QuarnStore;

inline constexpr std::int64_t kQuarnRunProgressMessageLimit = 50;

struct QuarnRunProgress {
    QuarnRun run;
    // The run's messages after the cursor, in conversation order (provider
    // order, then insertion), at most kQuarnRunProgressMessageLimit.
    std::vector<QuarnMessage> messages;
    bool has_more_messages = false;  // read again from the last message given
};

// `after_message_id`: the last message of the run the reader has; none starts
// at the run's first message. A message that is not the run's is refused.
Result<QuarnRunProgress> read_quarn_run_progress(QuarnStore& store, std::string_view run_id,
                                                 const std::optional<std::string>& after_message_id);

// Keys run, messages, hasMoreMessages.
nlohmann::ordered_json quarn_run_progress_json(const QuarnRunProgress& progress);

}  // namespace orvel
