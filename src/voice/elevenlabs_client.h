#pragma once
// The hosted speech service: the account's voices, speech from text and text
// from a recording. Stateless; every failure is one sentence for the user and
// the service's error bodies are never read.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "voice/voice_records.h"

namespace orvel {

inline constexpr std::string_view kElevenLabsBaseUrlSetting = "ORVEL_ELEVENLABS_BASE_URL";
inline constexpr std::string_view kElevenLabsDefaultBaseUrl = "https://api.elevenlabs.io";
inline constexpr std::string_view kElevenLabsUserAgent = "ORVEL-OS/0.1 desktop-voice";
// Answers past these are refused while they are read, not after.
inline constexpr std::size_t kMaxTranscriptAnswerBytes = 1 << 20;
inline constexpr std::size_t kMaxVoicePageBytes = 8 << 20;

struct ElevenLabsSpeech {
    std::vector<std::uint8_t> audio;
    std::string mime_type;
    std::string model;
    std::string voice_id;
};

struct ElevenLabsTranscript {
    std::string text;
    std::string model;
    std::optional<std::string> language_code;
};

class ElevenLabsClient {
public:
    virtual ~ElevenLabsClient() = default;
    virtual Result<std::vector<ElevenLabsVoice>> list_voices(std::string_view api_key) = 0;
    virtual Result<ElevenLabsTranscript> transcribe(std::string_view api_key, std::string_view mime_type,
                                                    std::string_view audio) = 0;
    virtual Result<ElevenLabsSpeech> synthesize(std::string_view api_key, std::string_view voice_id,
                                                std::string_view text) = 0;
};

struct ElevenLabsClientOptions {
    // Empty: ORVEL_ELEVENLABS_BASE_URL, else the service's own address.
    std::string base_url;
    std::chrono::milliseconds speech_timeout{90'000};
    std::chrono::milliseconds page_timeout{30'000};
};

std::shared_ptr<ElevenLabsClient> make_elevenlabs_client(ElevenLabsClientOptions options = {});

// One path segment: RFC 3986 unreserved bytes kept, every other byte %XX, and a
// lone "." or ".." escaped so it cannot climb the path.
std::string percent_encode_path_segment(std::string_view text);

// The voices sorted by ASCII-lower-cased name, then id; repeated ids once.
void sort_elevenlabs_voices(std::vector<ElevenLabsVoice>& voices);

}  // namespace orvel
