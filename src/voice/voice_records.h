#pragma once
// The records the voice operations share and the JSON the voice commands answer
// with: compact, keys in declared order, null for an absent optional.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "voice/voice_provider.h"

namespace orvel {

// The only agent voice acts for.
inline constexpr std::string_view kVoiceAgentId = "agent.quarn";
// The largest recording or speech answer, 12 MiB.
inline constexpr std::uint64_t kMaxVoiceAudioBytes = 12'582'912;

// One agent's stored preferences. The five credential fields come from earlier
// versions and are written back unchanged; the live state comes from the vault.
struct AgentVoiceSettings {
    std::string voice_id;
    std::string credential_status;
    std::string health_message;
    std::optional<std::string> last_checked_at;
    std::int64_t credential_generation = 0;
    std::optional<std::string> credential_fingerprint;
    VoiceProvider stt_provider = VoiceProvider::eleven_labs;
    VoiceProvider tts_provider = VoiceProvider::system_local;
    std::optional<std::string> tts_voice_name;
    std::string updated_at;

    bool operator==(const AgentVoiceSettings&) const = default;
};

struct VoiceMonthlyUsage {
    std::string period;  // "2025-03"
    std::int64_t premium_characters = 0;
    std::int64_t premium_requests = 0;

    bool operator==(const VoiceMonthlyUsage&) const = default;
};

struct VoiceRuntimeStatus {
    std::string agent_id{kVoiceAgentId};
    VoiceProvider provider = VoiceProvider::system_local;
    bool credential_configured = false;
    VoiceCredentialSource credential_source = VoiceCredentialSource::none;
    std::string credential_status;
    std::string health_message;
    std::optional<std::string> voice_name;
    std::string stt_model;
    std::string tts_model;
    std::uint64_t max_recording_bytes = kMaxVoiceAudioBytes;
    std::string updated_at;
    VoiceProvider stt_provider = VoiceProvider::eleven_labs;
    VoiceProvider tts_provider = VoiceProvider::system_local;
    VoiceProvider stt_route = VoiceProvider::eleven_labs;
    VoiceProvider tts_route = VoiceProvider::system_local;
    bool stt_available = false;
    bool tts_available = false;
    std::string route_message;
    std::string quota_status;
    VoiceMonthlyUsage usage;
    std::optional<std::string> active_local_model;
};

struct VoiceSynthesisResult {
    std::vector<std::uint8_t> audio_bytes;
    std::string mime_type;
    std::string model;
    std::string voice_id;
    VoiceProvider selected_provider = VoiceProvider::system_local;
    VoiceProvider effective_provider = VoiceProvider::system_local;
    bool fell_back = false;
    std::string notice;
    VoiceMonthlyUsage usage;
};

struct VoiceModelEntry {
    std::string id;
    std::string label;
    std::uint64_t size_bytes = 0;
    std::string size_label;
    bool installed = false;
    bool active = false;
    bool local_stt_supported = false;
    std::string status_message;
};

struct ElevenLabsVoice {
    std::string voice_id;
    std::string name;
    std::optional<std::string> category;

    bool operator==(const ElevenLabsVoice&) const = default;
};

std::string voice_monthly_usage_json(const VoiceMonthlyUsage& usage);
// accountBound, voiceId, lastCheckedAt, rawSecretExposed and the two local
// transcription flags are fixed by the record, not by the status.
std::string voice_runtime_status_json(const VoiceRuntimeStatus& status);
std::string voice_synthesis_result_json(const VoiceSynthesisResult& result);
std::string voice_model_entries_json(std::span<const VoiceModelEntry> entries);
std::string elevenlabs_voices_json(std::span<const ElevenLabsVoice> voices);

}  // namespace orvel
