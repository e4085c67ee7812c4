/*
 * Lists the phone conversations, and binds one to an existing session or releases it again. The
 * three handlers open the initialized workspace and require account authority before they do
 * anything for that account. Binding is the long path: it checks that the pair may be bound, lets
 * the session side run the binding with a callback that writes the continuity side, and confirms
 * the account before it answers.
 */
#include "commands/ombrel/ombrel_pellion_binding_commands.h"

#include "account/account_authority.h"
#include "commands/command_parameters.h"
#include "commands/ombrel/ombrel_command_support.h"
#include "core/time.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/pellion/pellion_binding_commands.h"
#include "pellion/pellion_runtime.h"
#include "pellion/sessions/pellion_continuity.h"
#include "platform/credential_store.h"
#include "snapshot/workspace_snapshot_json.h"

namespace orvel {

Result<CommandValue> list_ombrel_pellion_conversations_command(const CommandContext&, DecodedParameters&) {
    auto [root, db] = TRY(open_initialized_workspace());
    const auto authority = TRY(require_account_authority(db));
    const auto entries = TRY(list_pellion_phone_conversations(db, authority, system_clock()));
    // Made an array explicitly, so an account with no conversations gets [] rather than the null
    // of a default JSON value.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& entry : entries) list.push_back(to_ordered_json(entry));
    return CommandValue(std::move(list));
}

Result<CommandValue> bind_existing_ombrel_pellion_conversation_command(const CommandContext&,
                                                                       DecodedParameters& parameters) {
    // The runtime takes position 0 here, which shifts the two ids to 1 and 2; the unbind command
    // has no state argument and reads them at 0 and 1.
    auto& runtime = parameters.state<PellionRuntime>(0);
    const auto conversation_id = parameters.value(1).get<std::string>();
    const auto session_id = parameters.value(2).get<std::string>();
    auto [root, db] = TRY(open_initialized_workspace());
    const auto authority = TRY(require_account_authority(db));
    ContinuityDataKeyStore data_keys(platform::credential_store(), true);
    const auto& clock = system_clock();
    // Comes first so that a pair that cannot be bound is refused before the runtime is asked to do
    // anything.
    TRY(check_pellion_conversation_bindable(db, data_keys, authority, conversation_id, session_id, clock));
    // The order of the ids differs between the two levels: this call takes the session before the
    // conversation, while the callback receives the conversation before the session. Both are
    // strings, so a swap would compile and bind the wrong way round. The callback adds the clock,
    // which its caller does not pass, and uses the connection and authority it is given instead of
    // capturing the outer ones.
    const auto binding_id = TRY(bind_pellion_session_to_continuity_conversation(
        runtime, db, authority, session_id, conversation_id,
        [&clock](WorkspaceDatabase& connection, const AccountAuthority& captured, std::string_view conversation,
                 std::string_view session, std::string_view title) {
            return bind_pellion_continuity_conversation(connection, captured, conversation, session, title, clock);
        }));
    // The binding has been made by now; the check decides whether its id may be answered, which
    // needs the account to be the one the command started with.
    TRY(require_unchanged_account_authority(db, authority));
    return CommandValue(to_ordered_json(PellionConversationBinding{binding_id, conversation_id, session_id}));
}

Result<CommandValue> unbind_ombrel_pellion_conversation_command(const CommandContext&, DecodedParameters& parameters) {
    const auto conversation_id = parameters.value(0).get<std::string>();
    const auto session_id = parameters.value(1).get<std::string>();
    auto [root, db] = TRY(open_initialized_workspace());
    const auto authority = TRY(require_account_authority(db));
    TRY(unbind_pellion_phone_conversation(db, authority, conversation_id, session_id, system_clock()));
    // Success carries no data, so the reply is an empty value.
    return CommandValue();
}

}  // namespace orvel
