/*
 * Writes the text to a private temporary file, runs the engine on it as a child process and reads
 * the WAV file it leaves behind. Each step that fails returns its own message, so the caller can
 * tell a missing engine from a failed run or from unusable audio. The folder object owns both
 * files and has to live until the audio has been read.
 */
#include "voice/system_local_speech.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "platform/private_folder.h"
#include "platform/process.h"

namespace orvel {
namespace {

// At most limit + 1 bytes, so an oversized file is seen without reading it all.
std::optional<std::string> read_audio(const std::filesystem::path& path, std::size_t limit) {
    // O_NOFOLLOW makes the open fail if the audio path itself is a symbolic link, and O_CLOEXEC
    // keeps the descriptor out of programs started later.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string audio;
    char chunk[65536];
    // The comparison is <= so that a file of exactly limit bytes is still read to its end. A
    // larger one leaves the loop with more than limit bytes, which the caller's size check depends
    // on.
    while (audio.size() <= limit) {
        const auto got = ::read(fd, chunk, sizeof chunk);
        // A signal that interrupts the read is no failure; the same read is tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0) break;
        audio.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return audio;
}

}  // namespace

Result<VoiceSynthesisResult> synthesize_system_local_speech(const std::string& text,
                                                            const SystemLocalSpeechOptions& options) {
    // Both files live in a folder only this user may enter, gone on every path out.
    auto folder = platform::TemporaryPrivateFolder::create("orvel-voice-say-");
    if (!folder) return fail("Unable to prepare system-local speech input.");
    const auto text_file = folder->path() / "orvel-voice-say.txt";
    const auto audio_file = folder->path() / "orvel-voice-say.wav";
    if (!platform::write_new_private_file(text_file, text)) return fail("Unable to prepare system-local speech input.");

    platform::ProcessSpec spec;
    // The text travels by file rather than as an argument, so a text starting with "-" cannot be
    // taken for an option and its length is not bound by the argument limit.
    spec.argv = {options.program, "-w", audio_file.string(), "-f", text_file.string()};
    spec.timeout = options.deadline;
    spec.kill_grace = std::chrono::milliseconds(500);
    // Nothing the engine prints is kept: a chatty one cannot fill memory.
    spec.on_stdout = [](std::string_view) {};
    spec.on_stderr = [](std::string_view) {};
    const auto ran = platform::run_process(spec);
    if (!ran) return fail("System-local speech engine could not be started (espeak-ng unavailable).");
    if (!ran->succeeded()) return fail("System-local speech synthesis failed.");
    const auto audio = read_audio(audio_file, kMaxVoiceAudioBytes);
    if (!audio) return fail("System-local speech produced no readable audio.");
    if (audio->empty()) return fail("System-local speech produced empty audio.");
    if (audio->size() > kMaxVoiceAudioBytes) return fail("System-local speech output exceeded the desktop playback limit.");

    // These values describe a plain local run; synthesize_voice_audio overwrites the notice and
    // the selected provider when the choice was another one.
    VoiceSynthesisResult result;
    result.audio_bytes.assign(audio->begin(), audio->end());
    result.mime_type = "audio/wav";
    result.model = "system.speech.local";
    result.voice_id = "system-default";
    result.notice = "Local system voice is active.";
    result.selected_provider = VoiceProvider::system_local;
    result.effective_provider = VoiceProvider::system_local;
    return result;
}

}  // namespace orvel
