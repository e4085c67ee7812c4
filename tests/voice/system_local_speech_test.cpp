#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "fixtures/owned_process_tools.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"
#include "fixtures/wait_until.h"
#include "voice/system_local_speech.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stand-ins for the engine, each a shell script taking espeak-ng's arguments
// (-w <wav> -f <txt>), in a temporary folder that is also TMPDIR.
class SystemLocalSpeech : public ::testing::Test {
protected:
    fs::path stand_in(std::string_view name, std::string_view body) {
        const auto path = programs_.path() / std::string(name);
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    Result<VoiceSynthesisResult> speak(const fs::path& program, std::chrono::milliseconds deadline = testing::kPatience) {
        return synthesize_system_local_speech("Grüße, world", {program.string(), deadline});
    }
    std::size_t leftovers() const {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(temp_.path()))
            if (entry.path().filename().string().starts_with("orvel-voice-say")) ++count;
        return count;
    }

    testing::TempFolder programs_{"orvel-voice-programs"};
    testing::TempFolder temp_{"orvel-voice-tmp"};
    testing::ScopedEnvironment tmpdir_{"TMPDIR", temp_.path().string()};
};

TEST_F(SystemLocalSpeech, StandInAudioComesBackAndNothingStays) {
    // The text file holds the UTF-8 text as given; the stand-in echoes it into the "audio".
    const auto ok = stand_in("ok", R"(cat "$4" > "$2.part"; { printf 'RIFF'; cat "$2.part"; } > "$2"; rm "$2.part")");
    auto spoken = speak(ok);
    ASSERT_TRUE(spoken.has_value()) << spoken.error();
    EXPECT_EQ(std::string(spoken->audio_bytes.begin(), spoken->audio_bytes.end()), "RIFFGrüße, world");
    EXPECT_EQ(spoken->mime_type, "audio/wav");
    EXPECT_EQ(spoken->model, "system.speech.local");
    EXPECT_EQ(spoken->voice_id, "system-default");
    EXPECT_EQ(spoken->notice, "Local system voice is active.");
    EXPECT_EQ(spoken->effective_provider, VoiceProvider::system_local);
    EXPECT_EQ(leftovers(), 0u);
}

TEST_F(SystemLocalSpeech, FailuresHaveTheirTextsAndLeaveNothing) {
    struct Case {
        const char* name;
        std::string body;
        std::string_view error;
    };
    const Case cases[] = {
        {"exit-1", "echo noise >&2; exit 1", "System-local speech synthesis failed."},
        {"no-file", "exit 0", "System-local speech produced no readable audio."},
        {"empty-file", R"(: > "$2")", "System-local speech produced empty audio."},
        {"over-limit", R"(head -c 12582913 /dev/zero > "$2")",
         "System-local speech output exceeded the desktop playback limit."},
        {"at-limit", R"(head -c 12582912 /dev/zero > "$2")", ""},
    };
    for (const auto& c : cases) {
        auto spoken = speak(stand_in(c.name, c.body));
        EXPECT_EQ(spoken ? std::string() : spoken.error(), c.error) << c.name;
        EXPECT_EQ(leftovers(), 0u) << c.name;
    }
    auto missing = speak(programs_.path() / "not-there");
    EXPECT_EQ(missing.error(), "System-local speech engine could not be started (espeak-ng unavailable).");
    EXPECT_EQ(leftovers(), 0u);
}

TEST_F(SystemLocalSpeech, HungEngineEndsAtTheDeadlineWithItsGroup) {
    const auto pid_file = programs_.path() / "child.pid";
    const auto hung = stand_in("hung", "sleep 30 & echo $! > '" + pid_file.string() + "'; wait");
    const auto started = std::chrono::steady_clock::now();
    auto spoken = speak(hung, 1s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
    EXPECT_EQ(spoken.error(), "System-local speech synthesis failed.");
    EXPECT_EQ(leftovers(), 0u);
    pid_t child = 0;
    std::ifstream(pid_file) >> child;
    ASSERT_GT(child, 0);
    // The grandchild went with the group (a zombie left to this process counts as gone).
    EXPECT_TRUE(testing::wait_until([&] { return testing::process_is_gone(child); }));
}

TEST_F(SystemLocalSpeech, PlantedLinksInTheTemporaryFolderAreNeverFollowed) {
    testing::TempFolder outside("orvel-voice-victim");
    const auto victim = outside.path() / "precious";
    std::ofstream(victim) << "keep";
    // Links under the names a predictable scheme would use.
    for (const char* name : {"orvel-voice-say-0.txt", "orvel-voice-say-0.wav", "orvel-voice-say.txt"})
        fs::create_symlink(victim, temp_.path() / name);
    const auto ok = stand_in("ok", R"(printf 'RIFF....WAVE' > "$2")");
    ASSERT_TRUE(speak(ok).has_value());
    std::ifstream kept(victim);
    std::string text;
    kept >> text;
    EXPECT_EQ(text, "keep");
    EXPECT_EQ(leftovers(), 3u);  // only the planted links
}

TEST_F(SystemLocalSpeech, RealEngineWritesARiffWave) {
    if (::system("command -v espeak-ng >/dev/null 2>&1") != 0) GTEST_SKIP() << "espeak-ng is not installed";
    auto spoken = synthesize_system_local_speech("Hello from the local voice.");
    ASSERT_TRUE(spoken.has_value()) << spoken.error();
    const std::string head(spoken->audio_bytes.begin(), spoken->audio_bytes.begin() + 12);
    EXPECT_EQ(head.substr(0, 4), "RIFF");
    EXPECT_EQ(head.substr(8, 4), "WAVE");
    EXPECT_EQ(leftovers(), 0u);
}

}  // namespace
}  // namespace orvel
