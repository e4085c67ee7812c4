#pragma once
// Wrappers of the voice commands: each borrows the one VoiceRuntimeState and
// runs the voice body, which places its own gates.
#include "commands/command_table.h"

namespace orvel {

// Reply: VoiceRuntimeStatus.
Result<CommandValue> read_voice_runtime_status_command(const CommandContext& context, DecodedParameters& parameters);
// Argument: input (UpdateVoiceSettingsInput). Reply: VoiceRuntimeStatus.
Result<CommandValue> update_voice_settings_command(const CommandContext& context, DecodedParameters& parameters);
// Reply: the ElevenLabsVoice list of the account's key.
Result<CommandValue> list_elevenlabs_voices_command(const CommandContext& context, DecodedParameters& parameters);
// Argument: input (VoiceSynthesisInput). Reply: VoiceSynthesisResult.
Result<CommandValue> synthesize_voice_audio_command(const CommandContext& context, DecodedParameters& parameters);
// Argument: input (VoiceAudioInput). Reply: VoiceTranscriptionResult.
Result<CommandValue> transcribe_voice_audio_command(const CommandContext& context, DecodedParameters& parameters);
// Reply: the VoiceModelEntry list.
Result<CommandValue> list_voice_models_command(const CommandContext& context, DecodedParameters& parameters);
// Argument: input (DeleteVoiceModelInput). Reply: the VoiceModelEntry list.
Result<CommandValue> delete_voice_model_command(const CommandContext& context, DecodedParameters& parameters);
// Argument: input (DownloadVoiceModelInput). Always refused once the gates pass.
Result<CommandValue> download_voice_model_command(const CommandContext& context, DecodedParameters& parameters);

}  // namespace orvel
