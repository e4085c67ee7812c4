/*
 * Serves the message page: the overall snapshot, one conversation by pages, queueing and retrying
 * outbound messages, and avatar assets. The handlers share one way of opening the workspace, and
 * those that deal with messages also build a data key store over the platform's credential store.
 * Queueing and retrying hand the same doorbell callback to the message functions, which decide
 * when to ring it.
 */
#include "commands/ombrel/ombrel_messages_commands.h"

#include <algorithm>
#include <limits>

#include "commands/command_parameters.h"
#include "core/time.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/doorbell/continuity_doorbell.h"
#include "ombrel/identity/installation_key_store.h"
#include "ombrel/messages/message_commands.h"
#include "ombrel/messages/outbound_message_input.h"
#include "platform/credential_store.h"
#include "snapshot/initialize_workspace.h"
#include "workspace/workspace_db.h"
#include "workspace/workspace_paths.h"

namespace orvel {

namespace {

// Every call prepares the workspace first; its snapshot is not needed here. A
// kept connection: the page reads the snapshot on every change, and a fresh
// one read the schema and every page it needed from the file again each time.
Result<db::PooledConnection> open_message_workspace() {
    // Initialization has to finish before a connection is taken, and a failure there means none is
    // taken.
    TRY(initialize_workspace(TRY(resolve_workspace_root())));
    return take_workspace_db(TRY(resolve_workspace_root()));
}

// Gives queueing and retrying one callback of the same shape. The id is taken by value and moved
// on, so the spawned sync does not depend on a string owned by the caller.
void ring_outbox_doorbell(std::string event_id) { spawn_outbox_doorbell_sync(std::move(event_id)); }

}  // namespace

Result<CommandValue> read_ombrel_messages_snapshot_command(const CommandContext&, DecodedParameters&) {
    auto db = TRY(open_message_workspace());
    ContinuityDataKeyStore data_keys(platform::credential_store(), true);
    return CommandValue::json_text(TRY(read_ombrel_messages_snapshot_text(db, data_keys, system_clock())));
}

Result<CommandValue> read_ombrel_messages_conversation_command(const CommandContext&, DecodedParameters& parameters) {
    const auto conversation_id = parameters.value(0).get<std::string>();
    // Starts with the record's own defaults; the two optional arguments below replace them only
    // when they have the expected JSON type. A null or a number for the cursor leaves it as it
    // was, without an error.
    OmbrelMessagePageRequest page;
    if (const auto& before = parameters.value(1); before.is_string()) page.before = before.get<std::string>();
    // A negative or fractional limit is not an unsigned JSON number, so -5 or 2.5 keeps the
    // default page size. The comparison is done in unsigned 64-bit before the cast:
    // 18446744073709551615 becomes 9223372036854775807, where a bare cast would turn it into -1.
    if (const auto& limit = parameters.value(2); limit.is_number_unsigned())
        page.limit = static_cast<std::int64_t>(std::min<std::uint64_t>(limit.get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()));
    auto db = TRY(open_message_workspace());
    ContinuityDataKeyStore data_keys(platform::credential_store(), true);
    return CommandValue(TRY(read_ombrel_messages_conversation(db, data_keys, conversation_id, page)));
}

Result<CommandValue> queue_ombrel_messages_outbound_command(const CommandContext&, DecodedParameters& parameters) {
    const auto& input = parameters.record<OmbrelOutboundMessageInput>(0);
    auto db = TRY(open_message_workspace());
    ContinuityDataKeyStore data_keys(platform::credential_store(), true);
    // Queueing takes a signing key store beside the data keys; retrying an item that is already in
    // the outbox works with the data keys alone.
    InstallationSigningKeyStore signing_keys(*platform::credential_store());
    const auto item = TRY(queue_ombrel_messages_outbound(db, {data_keys, signing_keys}, input, system_clock(),
                                                         ring_outbox_doorbell));
    return CommandValue(ombrel_outbox_item_json(item));
}

Result<CommandValue> retry_ombrel_messages_outbox_command(const CommandContext&, DecodedParameters& parameters) {
    const auto event_id = parameters.value(0).get<std::string>();
    auto db = TRY(open_message_workspace());
    ContinuityDataKeyStore data_keys(platform::credential_store(), true);
    const auto item = TRY(retry_ombrel_messages_outbox(db, data_keys, event_id, system_clock(), ring_outbox_doorbell));
    return CommandValue(ombrel_outbox_item_json(item));
}

Result<CommandValue> read_continuity_avatar_asset_command(const CommandContext&, DecodedParameters& parameters) {
    const auto reference = parameters.value(0).get<std::string>();
    auto db = TRY(open_message_workspace());
    const auto url = TRY(read_continuity_avatar_asset(db, reference));
    // An absent asset is a successful reply of JSON null, distinct from a failed read, which has
    // already returned above. Both branches are spelled as ordered_json because the conditional
    // needs a common type.
    return CommandValue(url ? nlohmann::ordered_json(*url) : nlohmann::ordered_json(nullptr));
}

}  // namespace orvel
