#pragma once
// The Quarn commands that are one frame around one store operation: the
// runtime snapshot and settings, conversations (paged) and run progress, identity, and skills with
// their export file. Each returns the operation's value or an error string.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "providers/provider_model_option.h"
#include "quarn/commands/quarn_command_inputs.h"
#include "quarn/commands/quarn_runtime_context.h"
#include "quarn/store/quarn_conversations.h"
#include "quarn/store/quarn_identity.h"
#include "quarn/store/quarn_run_progress.h"
#include "quarn/store/quarn_runtime_snapshot.h"
#include "quarn/store/quarn_skills.h"

namespace orvel::quarn {

Result<QuarnRuntimeSnapshot> read_quarn_runtime_snapshot(const QuarnRuntimeContext& context);
// The model must be offered for the current provider unless custom ids are allowed.
Result<QuarnRuntimeSettings> update_quarn_runtime_settings(const QuarnRuntimeContext& context,
                                                           const QuarnRuntimeSettingsCommandInput& input);

Result<QuarnConversation> create_quarn_conversation(const QuarnRuntimeContext& context,
                                                    const QuarnCreateConversationInput& input);
Result<QuarnConversationView> read_quarn_conversation(const QuarnRuntimeContext& context,
                                                      std::string_view conversation_id);
inline constexpr std::int64_t kQuarnConversationPageDefault = 50;
// A page of the conversation list; limit absent is kQuarnConversationPageDefault.
Result<QuarnConversationPage> list_quarn_conversations(const QuarnRuntimeContext& context,
                                                       const std::optional<std::string>& cursor,
                                                       std::optional<std::uint64_t> limit);
// The run and its messages after `after_message_id` (blank or absent: from its first).
Result<QuarnRunProgress> read_quarn_run_progress(const QuarnRuntimeContext& context, std::string_view run_id,
                                                 const std::optional<std::string>& after_message_id);
Result<QuarnIdentity> update_quarn_identity(const QuarnRuntimeContext& context, const QuarnIdentityUpdate& update);

Result<QuarnSkill> save_quarn_skill(const QuarnRuntimeContext& context, const QuarnSkillInput& input);
Status delete_quarn_skill(const QuarnRuntimeContext& context, std::string_view skill_id);
Result<std::string> export_quarn_skills(const QuarnRuntimeContext& context);
// Every check of the file runs before the first skill is saved.
Result<std::vector<QuarnSkill>> import_quarn_skills(const QuarnRuntimeContext& context, std::string_view payload);

}  // namespace orvel::quarn
