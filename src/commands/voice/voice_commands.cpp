/*
 * Each handler here turns a decoded command call into one call of a voice function and its result
 * into JSON text. The handlers keep nothing between calls: they borrow the shared
 * VoiceRuntimeState from the decoded parameters by position, and an input is read the same way.
 * TRY sits inside the serialiser call, so a failed voice function ends the command with its own
 * error and no JSON is built.
 */
#include "commands/voice/voice_commands.h"

#include "commands/command_parameters.h"
#include "voice/list_elevenlabs_voices.h"
#include "voice/synthesize_voice_audio.h"
#include "voice/transcribe_voice_audio.h"
#include "voice/update_voice_settings.h"
#include "voice/voice_models.h"
#include "voice/voice_runtime_status.h"

namespace orvel {

Result<CommandValue> read_voice_runtime_status_command(const CommandContext&, DecodedParameters& parameters) {
    auto& state = parameters.state<VoiceRuntimeState>(0);
    return CommandValue::json_text(voice_runtime_status_json(TRY(read_voice_runtime_status(state))));
}

Result<CommandValue> update_voice_settings_command(const CommandContext&, DecodedParameters& parameters) {
    auto& state = parameters.state<VoiceRuntimeState>(0);
    const auto& input = parameters.record<UpdateVoiceSettingsInput>(1);
    // The reply is the full status in the same JSON form as the read command, so a caller can
    // refresh from it without a second request.
    return CommandValue::json_text(voice_runtime_status_json(TRY(update_voice_settings(state, input))));
}

Result<CommandValue> list_elevenlabs_voices_command(const CommandContext&, DecodedParameters& parameters) {
    auto& state = parameters.state<VoiceRuntimeState>(0);
    return CommandValue::json_text(elevenlabs_voices_json(TRY(list_elevenlabs_voices(state))));
}

Result<CommandValue> synthesize_voice_audio_command(const CommandContext&, DecodedParameters& parameters) {
    auto& state = parameters.state<VoiceRuntimeState>(0);
    const auto& input = parameters.record<VoiceSynthesisInput>(1);
    return CommandValue::json_text(voice_synthesis_result_json(TRY(synthesize_voice_audio(state, input))));
}

Result<CommandValue> transcribe_voice_audio_command(const CommandContext&, DecodedParameters& parameters) {
    auto& state = parameters.state<VoiceRuntimeState>(0);
    const auto& input = parameters.record<VoiceAudioInput>(1);
    return CommandValue::json_text(voice_transcription_result_json(TRY(transcribe_voice_audio(state, input))));
}

Result<CommandValue> list_voice_models_command(const CommandContext&, DecodedParameters& parameters) {
    auto& state = parameters.state<VoiceRuntimeState>(0);
    return CommandValue::json_text(voice_model_entries_json(TRY(list_voice_models(state))));
}

Result<CommandValue> delete_voice_model_command(const CommandContext&, DecodedParameters& parameters) {
    auto& state = parameters.state<VoiceRuntimeState>(0);
    const auto model_id = parameters.value(1).at("modelId").get<std::string>();
    // Replies through the same serialiser as the list command, with the entries that the deletion
    // returned.
    return CommandValue::json_text(voice_model_entries_json(TRY(delete_voice_model(state, model_id))));
}

Result<CommandValue> download_voice_model_command(const CommandContext&, DecodedParameters& parameters) {
    // The state sits at position 1 here, not 0 as in the other handlers. The refusal is expected
    // to leave through TRY, so the next line runs only if the call succeeded, and turns even that
    // into a failure.
    TRY(download_voice_model(parameters.state<VoiceRuntimeState>(1)));
    return fail("download_voice_model answered without refusing");
}

}  // namespace orvel
