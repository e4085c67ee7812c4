/*
 * Exposes the steps of the provider OAuth sign-in as commands. Opening and polling answer the
 * progress, while finalizing and completing answer a workspace snapshot.
 */
#include "commands/providers/provider_oauth_commands.h"

#include "commands/snapshot_value.h"
#include "provider_setup/provider_oauth_completion.h"
#include "provider_setup/provider_oauth_progress.h"

namespace orvel {

namespace {

Result<CommandValue> progress_value(Result<ProviderOAuthProgress> progress) {
    if (!progress) return fail(progress.error());
    return CommandValue(provider_oauth_progress_to_json(*progress));
}

}  // namespace

Result<CommandValue> open_provider_oauth_authorization_command(const CommandContext&, DecodedParameters& parameters) {
    return progress_value(open_provider_oauth_authorization(parameters.shell(0)));
}

Result<CommandValue> poll_provider_oauth_callback_command(const CommandContext&, DecodedParameters&) {
    return progress_value(poll_provider_oauth_callback());
}

Result<CommandValue> finalize_provider_oauth_callback_command(const CommandContext&, DecodedParameters&) {
    auto progress = poll_provider_oauth_callback();
    // A failed poll is returned as it is; otherwise only the state is moved out and the rest of
    // the progress is dropped.
    if (!progress) return fail(progress.error());
    return snapshot_value(std::move(progress->state));
}

Result<CommandValue> complete_provider_oauth_command(const CommandContext&, DecodedParameters& parameters) {
    // Decoded by the dispatcher: an object whose "codeOrCallback" is a text.
    const auto& input = parameters.value(0);
    // Input of another shape falls back to an empty text instead of throwing:
    // {"codeOrCallback":"abc"} gives "abc", {"codeOrCallback":5} gives "". The empty text is still
    // passed on, so the answer to it comes from complete_provider_oauth.
    auto member = input.is_object() ? input.find("codeOrCallback") : input.end();
    const auto text = member != input.end() && member->is_string() ? member->get<std::string>() : std::string();
    return snapshot_value(complete_provider_oauth(text));
}

}  // namespace orvel
