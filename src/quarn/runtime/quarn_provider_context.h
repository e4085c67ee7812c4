#pragma once
// The complete provider request of one iteration: identity, offered tools and
// supporting memory as system messages, then the stored conversation with every
// assistant tool call paired with its result, windowed and compacted, then the
// loop's instruction. History that cannot be paired exactly is refused.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "quarn/provider/provider_chat_records.h"
#include "quarn/runtime/quarn_run_context.h"
#include "quarn/store/quarn_messages.h"
#include "quarn/store/quarn_records.h"
#include "quarn/store/quarn_runtime_settings.h"
#include "quarn/store/quarn_tool_registry.h"

namespace orvel {

inline constexpr std::size_t kQuarnContextCharacterBudget = 240000;

struct QuarnProviderRequest {
    quarn::ProviderChatRequest chat;  // model, messages, tool definitions
    std::int64_t elided_count = 0;
};

using QuarnToolAllowlist = std::set<std::string, std::less<>>;

// With `history`, the run's history loaded by an earlier build of the same run
// is extended instead of loaded again; with `settings`, the run's settings the
// caller already read are used instead of reading them again.
Result<QuarnProviderRequest> build_quarn_provider_request(const QuarnRunContext& context, const QuarnRun& run,
                                                          bool include_tools,
                                                          const std::optional<std::string>& instruction,
                                                          const std::optional<QuarnToolAllowlist>& allowed_tools,
                                                          QuarnRunHistory* history = nullptr,
                                                          const QuarnRuntimeSettings* settings = nullptr);

// The history as sent: the compaction note when anything was elided, then the
// kept groups in chronological order.
struct QuarnHistoryWindow {
    std::vector<quarn::ProviderChatMessage> messages;
    std::int64_t elided_count = 0;
};

// Groups the stored messages (an assistant tool call with its results), refuses
// history that does not pair exactly, and keeps at most recent_groups groups
// within the character budget; only the newest group may exceed it alone.
Result<QuarnHistoryWindow> build_quarn_history_window(const std::vector<QuarnMessage>& stored,
                                                      std::int64_t recent_groups, std::int64_t tool_output_chars);

Result<quarn::ProviderChatMessage> build_provider_context_message(const QuarnMessage& message,
                                                                  std::int64_t tool_output_chars);

std::vector<std::string> render_quarn_tool_registry_lines(const std::vector<QuarnRegistryTool>& tools);
std::vector<quarn::ProviderToolDefinition> build_provider_tool_definitions(const std::vector<QuarnRegistryTool>& tools,
                                                                          bool memory_read_allowed);

std::string build_no_progress_guard_instruction(std::string_view tool_id, std::uint64_t repeat_count);
std::string build_forced_final_instruction(std::string_view note);

}  // namespace orvel
