#pragma once
// Which audio format a recording is, from the media type its recorder reported.
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvel {

inline constexpr std::string_view kUnsupportedRecordingFormat = "This recording format is not supported.";

// The part before the first ';', trimmed; letter case kept.
std::string_view voice_base_mime_type(std::string_view mime_type);
// "wav", "mp3", "m4a", "ogg" or "webm", the base type compared in small letters.
Result<std::string> detect_recording_format(std::string_view mime_type);

}  // namespace orvel
