/*
 * Checks and carries out the commands that create, update, delete, enable and disable schedules.
 * Create and update validate and trim their input first; all four then enter a frame that holds
 * the database, the account lock and the keys. change_schedule runs the store call and publishes
 * the continuity event in one transaction, so a failure in either one undoes both.
 */
#include "scheduler/scheduler_schedule_commands.h"

#include <array>

#include "account/account_authority.h"
#include "core/continuity_identifier.h"
#include "core/text.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/identity/installation_identity.h"
#include "ombrel/identity/installation_key_store.h"
#include "ombrel/identity/installation_signing_key.h"
#include "quarn/commands/quarn_command_frame.h"
#include "quarn/store/quarn_conversations.h"
#include "scheduler/schedule_continuity_publish.h"
#include "scheduler/schedule_rule.h"
#include "scheduler/schedule_store.h"
#include "scheduler/scheduler_schema.h"

namespace orvel {

namespace {

// Validation accepts all of these names, but only the Quarn prompt capability has to bring a
// conversation and a prompt.
constexpr std::array<std::string_view, 5> kScheduleCapabilities = {"quarn.prompt", "research", "document.create",
                                                                    "external.action", "hermes.dispatch"};

// Counts characters, not bytes, by skipping UTF-8 continuation bytes, whose top bits are 10. A
// letter stored as C3 A9 counts once. The text is taken to be valid UTF-8.
std::size_t scalar_count(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

std::string trim_text(std::string_view text) { return std::string(trim_unicode_whitespace(text)); }

// An absent value stays absent, while one made only of whitespace becomes an empty string; the
// checks for Quarn prompts refuse both.
std::optional<std::string> trim_optional(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return trim_text(*text);
}

ScheduleCommandInput trimmed_input(const ScheduleCommandInput& input) {
    // Filled by position, so the order must follow the fields of ScheduleCommandInput; two swapped
    // strings would still compile.
    return {trim_text(input.title), trim_text(input.capability), trim_optional(input.conversation_id),
            trim_optional(input.prompt), trim_text(input.rrule), trim_text(input.time_zone), input.enabled};
}

// What a command holds until it returns. Members are destroyed in reverse order, so the account
// lock is released before the database closes.
struct CommandFrame {
    WorkspaceDatabase db;
    AccountAuthorityTransitionGuard guard;
    AccountAuthority authority;
    std::unique_ptr<ContinuityDataKeyStore> data_keys;
};

Result<CommandFrame> enter_frame(SchedulerWorkerState& state) {
    auto db = TRY(open_workspace_db(state.workspace_root));
    // Locked before the account is read, so the owner used for the change cannot switch before the
    // commit.
    auto guard = TRY(lock_account_authority_transition());
    const auto authority = TRY(read_current_account_authority(db));
    if (!authority) return fail(kAccountAuthoritySignInRequired);
    TRY(state.environment.authorize_memory(authority->active_account_ref));
    return CommandFrame{std::move(db), std::move(guard), *authority,
                        std::make_unique<ContinuityDataKeyStore>(state.environment.credentials, true)};
}

// Makes sure a Quarn prompt schedule names a conversation that can be read for the signed-in
// account; other capabilities pass at once. It runs before the transaction begins, so a refusal
// leaves nothing to roll back.
Status verify_schedule_conversation(SchedulerWorkerState& state, const ScheduleCommandInput& input,
                                    const AccountAuthority& authority) {
    if (input.capability != kQuarnPromptCapability) return {};
    if (!input.conversation_id || input.conversation_id->empty())
        return fail("Quarn prompt schedules require an exact conversation.");
    const auto context = state.environment.quarn_runtime ? state.environment.quarn_runtime() : std::nullopt;
    if (!context) return fail("The native Quarn runtime is unavailable.");
    if (context->require_session) TRY(state.environment.authorize_memory(authority.active_account_ref));
    auto store = TRY(quarn::open_quarn_store_for_session(*context, authority));
    // The record itself is dropped; the read serves only to stop the command when it fails.
    TRY(read_quarn_conversation_record(store, *input.conversation_id));
    return {};
}

// The change and its event in one immediate transaction; mutate(db, keys) -> StoredSchedule.
template <class Mutate>
Result<ScheduleRecord> change_schedule(SchedulerWorkerState& state, CommandFrame& frame, std::string_view begin_error,
                                       std::string_view event_type, bool tombstone, Mutate&& mutate) {
    // The identity and signing key are obtained before BEGIN, so a failure here returns with no
    // transaction open.
    InstallationSigningKeyStore signing_keys(*state.environment.credentials);
    const auto identity = TRY(ensure_installation_identity(frame.db, true, signing_keys));
    const auto signing_key = TRY(with_installation_signing_key(identity, signing_keys));
    auto& db = frame.db;
    if (!db.execute("BEGIN IMMEDIATE")) return fail(begin_error);
    // The inner function catches the early returns of TRY. Placed directly in the outer body, they
    // would leave change_schedule without reaching the ROLLBACK below.
    auto record = [&]() -> Result<ScheduleRecord> {
        const auto saved = TRY(mutate(db, *frame.data_keys, identity.device_id));
        TRY(publish_schedule_continuity_event(db, *frame.data_keys, saved, event_type, tombstone,
                                              ScheduleEventSigner{identity, signing_key}, frame.authority,
                                              *state.environment.clock));
        return build_schedule_record(saved);
    }();
    if (!record) {
        (void)db.execute("ROLLBACK");
        return record;
    }
    if (!db.execute("COMMIT")) return fail("Unable to commit the schedule change.");
    return record;
}

// Switching a schedule off has its own event type and is not a tombstone; only delete_schedule
// publishes one.
std::string_view event_type_for(bool enabled) { return enabled ? "schedule.upserted" : "schedule.disabled"; }

// The owner and device come from the frame and the installation identity, never from the command's
// input. The fields are filled by position here too.
DesktopScheduleInput store_input(const ScheduleCommandInput& input, std::int64_t owner, std::string device_id) {
    return {owner, std::move(device_id), input.title, input.capability, input.conversation_id, input.prompt,
            input.rrule, input.time_zone, input.enabled};
}

}  // namespace

// Trims its own copy and hands back only a status, so callers must trim again before they store
// anything. The checks stop at the first fault.
Status validate_schedule_input(const ScheduleCommandInput& given) {
    const auto input = trimmed_input(given);
    const auto title_length = scalar_count(input.title);
    // The limit is in characters: 200 two-byte letters take 400 bytes and still pass.
    if (title_length < 1 || title_length > 200) return fail("Schedule title must contain between 1 and 200 characters.");
    TRY(parse_schedule_rule(input.rrule));
    if (input.time_zone != "Etc/UTC") return fail("This desktop runtime currently executes schedules in Etc/UTC only.");
    if (std::find(kScheduleCapabilities.begin(), kScheduleCapabilities.end(), input.capability) == kScheduleCapabilities.end())
        return fail("Unknown schedule capability.");
    // The rules below concern Quarn prompts only; other capabilities may leave out the
    // conversation and the prompt.
    if (input.capability != kQuarnPromptCapability) return {};
    if (!input.conversation_id || input.conversation_id->empty())
        return fail("Quarn prompt schedules require an exact conversation.");
    if (!input.prompt || input.prompt->empty()) return fail("Quarn prompt schedules require a prompt.");
    if (scalar_count(*input.prompt) > 20'000) return fail("Scheduled Quarn prompt is too long.");
    if (!is_continuity_identifier(*input.conversation_id))
        return fail("Continuity conversationId is not a contract identifier");
    return {};
}

Result<ScheduleRecord> create_schedule(SchedulerWorkerState& state, const ScheduleCommandInput& given) {
    TRY(validate_schedule_input(given));
    const auto input = trimmed_input(given);
    auto frame = TRY(enter_frame(state));
    TRY(verify_schedule_conversation(state, input, frame.authority));
    // Creates the tables if they are missing, so that a first schedule can be saved. This happens
    // ahead of the transaction and is not undone if the change fails.
    TRY(init_scheduler_schema(frame.db));
    return change_schedule(state, frame, "Unable to begin the schedule change.", event_type_for(input.enabled), false,
                           [&](WorkspaceDatabase& db, OsKeyringKeyStore& keys, const std::string& device_id) {
                               // No id is passed, which is what sets this call apart from the one
                               // in update_schedule.
                               return save_desktop_schedule(db, keys, *state.environment.clock, std::nullopt,
                                                            store_input(input, frame.authority.account_id, device_id));
                           });
}

Result<ScheduleRecord> update_schedule(SchedulerWorkerState& state, std::string_view given_id,
                                       const ScheduleCommandInput& given) {
    TRY(validate_schedule_input(given));
    const auto input = trimmed_input(given);
    const auto schedule_id = trim_text(given_id);
    auto frame = TRY(enter_frame(state));
    TRY(verify_schedule_conversation(state, input, frame.authority));
    // Loaded by both id and account, so a schedule that does not belong to the signed-in account
    // is not found. The row also tells whether it was made on the desktop, the only source that
    // may be edited here.
    const auto stored = TRY(load_schedule(frame.db, *frame.data_keys, schedule_id, frame.authority.account_id));
    // A deleted schedule is still the owner's: saving it again re-derives its
    // state and publishes the new revision over the tombstone.
    if (!stored) return fail(kScheduleNotFoundText);
    if (stored->source != "desktop") return fail("Phone-created schedule metadata is read-only on this desktop.");
    return change_schedule(state, frame, "Unable to begin the schedule change.", event_type_for(input.enabled), false,
                           [&](WorkspaceDatabase& db, OsKeyringKeyStore& keys, const std::string& device_id) {
                               return save_desktop_schedule(db, keys, *state.environment.clock, schedule_id,
                                                            store_input(input, frame.authority.account_id, device_id));
                           });
}

// Needs only the id, so it skips input validation and the conversation check. The true argument
// marks the published event as a tombstone.
Result<ScheduleRecord> delete_schedule(SchedulerWorkerState& state, std::string_view given_id) {
    const auto schedule_id = trim_text(given_id);
    auto frame = TRY(enter_frame(state));
    return change_schedule(state, frame, "Unable to begin the schedule deletion.", "schedule.tombstoned", true,
                           [&](WorkspaceDatabase& db, OsKeyringKeyStore& keys, const std::string&) {
                               return tombstone_desktop_schedule(db, keys, *state.environment.clock, schedule_id,
                                                                 frame.authority.account_id);
                           });
}

Result<ScheduleRecord> set_schedule_state(SchedulerWorkerState& state, std::string_view given_id, bool enabled) {
    const auto schedule_id = trim_text(given_id);
    auto frame = TRY(enter_frame(state));
    // The event type follows the requested flag, not the state that the store call ends up saving.
    return change_schedule(state, frame, "Unable to begin the schedule state change.", event_type_for(enabled), false,
                           [&](WorkspaceDatabase& db, OsKeyringKeyStore& keys, const std::string&) {
                               return set_desktop_schedule_enabled(db, keys, *state.environment.clock, schedule_id,
                                                                   frame.authority.account_id, enabled);
                           });
}

}  // namespace orvel
