/*
 * Commands that tidy or check their arguments where needed, then run one lambda against the
 * QuarnStore the frame hands them. The snapshot, conversation and run progress reads go through
 * read_under_quarn_authority; the other commands, export included, go through
 * run_under_quarn_authority. The lambdas ignore the authority they are given and use only the
 * store. A refused page size returns before any frame is entered, and a failed step inside a frame
 * comes back as the error of the Result.
 */
#include "quarn/commands/quarn_store_commands.h"

#include "core/text.h"
#include "quarn/commands/quarn_command_frame.h"
#include "quarn/commands/quarn_model_commands.h"
#include "quarn/model_catalog/quarn_model_catalog.h"
#include "quarn/store/quarn_provider_state.h"

namespace orvel::quarn {

Result<QuarnRuntimeSnapshot> read_quarn_runtime_snapshot(const QuarnRuntimeContext& context) {
    return read_under_quarn_authority(
        context, [](QuarnStore& store, const AccountAuthority&) { return build_quarn_runtime_snapshot(store); });
}

Result<QuarnRuntimeSettings> update_quarn_runtime_settings(const QuarnRuntimeContext& context,
                                                           const QuarnRuntimeSettingsCommandInput& input) {
    // Provider state, model list and save share one frame and one store, so the choice is judged
    // against state read just before the save. Any TRY that fails returns while the settings row
    // is still untouched.
    return run_under_quarn_authority(
        context, [&](QuarnStore& store, const AccountAuthority&) -> Result<QuarnRuntimeSettings> {
            const auto state = TRY(load_quarn_provider_state(store));
            const auto models = TRY(build_quarn_model_options(store));
            // The model check runs before the save's own checks, so a blank model reads "Choose ...".
            TRY(validate_quarn_model_choice(state.provider, state.method, models, input.settings.model,
                                            input.allow_custom_model));
            return update_quarn_runtime_settings_row(store, input.settings);
        });
}

Result<QuarnConversation> create_quarn_conversation(const QuarnRuntimeContext& context,
                                                    const QuarnCreateConversationInput& input) {
    return run_under_quarn_authority(context, [&](QuarnStore& store, const AccountAuthority&) {
        return insert_quarn_conversation(store, input.title);
    });
}

Result<QuarnConversationView> read_quarn_conversation(const QuarnRuntimeContext& context,
                                                      std::string_view conversation_id) {
    // The store is given the trimmed id, so " c1 " is looked up as "c1"; a blank id reaches it as
    // an empty string.
    const std::string trimmed(trim_unicode_whitespace(conversation_id));
    return read_under_quarn_authority(context, [&](QuarnStore& store, const AccountAuthority&) {
        return read_quarn_conversation_view(store, trimmed);
    });
}

Result<QuarnConversationPage> list_quarn_conversations(const QuarnRuntimeContext& context,
                                                       const std::optional<std::string>& cursor,
                                                       std::optional<std::uint64_t> limit) {
    // An absent limit becomes 50, but an explicit 0 is refused below rather than read as the
    // default.
    const std::uint64_t size = limit.value_or(kQuarnConversationPageDefault);
    // Tested while still unsigned: 18446744073709551615 is refused here, whereas after the cast to
    // int64_t it would be -1 and slip under the upper bound. Past this check the cast cannot
    // change the value.
    if (size < 1 || size > static_cast<std::uint64_t>(kQuarnConversationPageMax))
        return fail("Quarn conversation page size must be between 1 and " + std::to_string(kQuarnConversationPageMax));
    return read_under_quarn_authority(context, [&](QuarnStore& store, const AccountAuthority&) {
        return list_quarn_conversation_page(store, cursor, static_cast<std::int64_t>(size));
    });
}

Result<QuarnRunProgress> read_quarn_run_progress(const QuarnRuntimeContext& context, std::string_view run_id,
                                                 const std::optional<std::string>& after_message_id) {
    const std::string trimmed(trim_unicode_whitespace(run_id));
    // Stays empty for an absent or blank id, so the store has one form of "from the start" to
    // handle; " m7 " becomes "m7".
    std::optional<std::string> after;
    if (after_message_id && !trim_unicode_whitespace(*after_message_id).empty())
        after = std::string(trim_unicode_whitespace(*after_message_id));
    // Polled every second while a run goes on: it only reads, so it holds the
    // lock shared and never queues behind another reader.
    return read_under_quarn_authority(context, [&](QuarnStore& store, const AccountAuthority&) {
        // The qualifier picks the store operation in orvel over this command, which has the same
        // name in the inner namespace.
        return orvel::read_quarn_run_progress(store, trimmed, after);
    });
}

Result<QuarnIdentity> update_quarn_identity(const QuarnRuntimeContext& context, const QuarnIdentityUpdate& update) {
    return run_under_quarn_authority(context, [&](QuarnStore& store, const AccountAuthority&) {
        return update_quarn_identity_row(store, update);
    });
}

Result<QuarnSkill> save_quarn_skill(const QuarnRuntimeContext& context, const QuarnSkillInput& input) {
    return run_under_quarn_authority(
        context, [&](QuarnStore& store, const AccountAuthority&) { return upsert_quarn_skill(store, input); });
}

Status delete_quarn_skill(const QuarnRuntimeContext& context, std::string_view skill_id) {
    // Trimmed as in the reads, so an id passed with stray spaces still names the same skill.
    const std::string trimmed(trim_unicode_whitespace(skill_id));
    return run_under_quarn_authority(
        context, [&](QuarnStore& store, const AccountAuthority&) { return remove_quarn_skill(store, trimmed); });
}

Result<std::string> export_quarn_skills(const QuarnRuntimeContext& context) {
    return run_under_quarn_authority(
        context, [](QuarnStore& store, const AccountAuthority&) { return export_quarn_skill_bundle(store); });
}

Result<std::vector<QuarnSkill>> import_quarn_skills(const QuarnRuntimeContext& context, std::string_view payload) {
    // The payload is a view captured by reference, so the caller's text must stay alive until the
    // command returns.
    return run_under_quarn_authority(context, [&](QuarnStore& store, const AccountAuthority&) {
        return import_quarn_skill_bundle(store, payload);
    });
}

}  // namespace orvel::quarn
