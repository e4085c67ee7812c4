/*
 * Signs one memory continuity event with this installation's key and answers with the signed
 * envelope as JSON text. The arguments are decoded first, then the workspace database and
 * credential store supply the identity and the key, and the signing runs inside a callback that is
 * lent the key.
 */
#include "commands/memory_commands.h"

#include <nlohmann/json.hpp>

#include "app/workspace_db.h"
#include "app/workspace_paths.h"
#include "core/text.h"
#include "memory/memory_continuity_commands.h"
#include "memory/store/memory_command_inputs.h"
#include "ombrel/installation_identity.h"
#include "ombrel/installation_signing_key.h"
#include "platform/credential_store.h"

namespace orvel {

Result<CommandValue> sign_memory_continuity_event_command(const CommandContext& context, DecodedParameters& parameters) {
    auto& state = parameters.state<MemoryCommandState>(0);
    const auto event_id = parameters.value(1).get<std::string>();
    auto signing_context = MemoryContinuitySigningContext_deserialize_value(parameters.value(2));
    // Refused before the database or the credential store is opened, so a malformed context leaves
    // both untouched.
    if (!signing_context) return fail(invalid_args_text(context.command, "context", signing_context.error()));

    const auto root = TRY(resolve_workspace_root());
    auto db = TRY(open_workspace_db(root));
    auto store = platform::credential_store();
    const auto identity = TRY(ensure_installation_identity(db, true, *store));
    // Has to come before with_installation_signing_key below, which uses the key this step makes
    // sure of.
    TRY(ensure_installation_signing_key(*store));
    // The caller's context must name the same runtime id as the stored identity. On a mismatch the
    // command ends here and nothing is signed.
    if (signing_context->runtime_id != identity.runtime_id)
        return fail("memory continuity runtimeId does not match the active desktop identity");

    const std::string trimmed(trim_unicode_whitespace(event_id));
    // The callback returns a Status, which has no room for a value, so the encoded envelope leaves
    // through this captured string. It is filled only when signing succeeds; on failure the TRY
    // around the call returns first.
    std::string reply;
    TRY(with_installation_signing_key(*store, [&](std::string_view key_id, const ed25519::PrivateKey& key) -> Status {
        const auto envelope =
            TRY(sign_memory_continuity_event_for_active_session(state, trimmed, *signing_context, key_id, key));
        reply = MemoryContinuityEnvelope_write_json(envelope);
        return {};
    }));
    return CommandValue::json_text(std::move(reply));
}

}  // namespace orvel
