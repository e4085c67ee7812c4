/*
 * Cuts a reported media type down to its base and looks that up in a fixed table, so parameters
 * after the first ';' do not change the answer.
 */
#include "voice/recording_format.h"

#include <array>
#include <utility>

#include "core/text.h"

namespace orvel {

std::string_view voice_base_mime_type(std::string_view mime_type) {
    // Without a ';' find gives npos and substr keeps everything: "audio/ogg" and "audio/ogg;
    // codecs=opus" both end as "audio/ogg".
    return trim_unicode_whitespace(mime_type.substr(0, mime_type.find(';')));
}

Result<std::string> detect_recording_format(std::string_view mime_type) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> formats = {{
        {"audio/wav", "wav"},
        {"audio/x-wav", "wav"},
        {"audio/mpeg", "mp3"},
        {"audio/mp4", "m4a"},
        {"audio/x-m4a", "m4a"},
        {"audio/ogg", "ogg"},
        {"audio/webm", "webm"},
    }};
    const std::string base = lower_ascii(voice_base_mime_type(mime_type));
    for (const auto& [type, format] : formats)
        if (base == type) return std::string(format);
    return std::unexpected(std::string(kUnsupportedRecordingFormat));
}

}  // namespace orvel
