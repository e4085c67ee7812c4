#include "voice/system_local_speech.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/process.h"

namespace orvel {
namespace {

// A mkdtemp folder of mode 0700 that is removed, with what it holds, when this goes.
class PrivateFolder {
public:
    PrivateFolder() {
        std::error_code error;
        auto base = std::filesystem::temp_directory_path(error);
        if (error) base = "/tmp";
        std::string pattern = (base / "orvel-voice-say-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~PrivateFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Never follows or reuses what is already there.
bool write_new_file(const std::filesystem::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool written = true;
    while (!bytes.empty()) {
        const auto wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            written = false;
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return ::close(fd) == 0 && written;
}

// At most limit + 1 bytes, so an oversized file is seen without reading it all.
std::optional<std::string> read_audio(const std::filesystem::path& path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string audio;
    char chunk[65536];
    while (audio.size() <= limit) {
        const auto got = ::read(fd, chunk, sizeof chunk);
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
    const PrivateFolder folder;
    if (!folder.ok()) return fail("Unable to prepare system-local speech input.");
    const auto text_file = folder.path() / "orvel-voice-say.txt";
    const auto audio_file = folder.path() / "orvel-voice-say.wav";
    if (!write_new_file(text_file, text)) return fail("Unable to prepare system-local speech input.");

    platform::ProcessSpec spec;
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
