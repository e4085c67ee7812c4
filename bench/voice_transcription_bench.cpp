// A 10 s recording through transcribe_voice_audio and the strict ElevenLabs
// stand-in, whose recogniser converts the upload with sox and runs Debian's
// pocketsphinx_continuous, beside the least the job needs: the same
// pocketsphinx_continuous -infile on the same file alone. The recording is
// espeak-ng's speech made 16 kHz mono and exactly 10 s long.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "account/account_session.h"
#include "fixtures/strict_elevenlabs_server.h"
#include "platform/credential_store.h"
#include "platform/process.h"
#include "signed_in_workspace.h"
#include "voice/transcribe_voice_audio.h"
#include "voice/voice_runtime_state.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSpeech =
    "Read this reply aloud, please. The meeting moved to three in the afternoon. "
    "Bring the notes from yesterday and the list of open questions for the team.";

// The vault's answer for the signed-in account: a verified key.
class BenchVault final : public VoiceVaultCredentials {
public:
    Result<std::optional<VaultVoiceEntry>> inspect_elevenlabs_entry(std::string_view) override {
        return VaultVoiceEntry{"api_key", "verified", "available", {}, "svc", "ref"};
    }
    Result<std::string> load_elevenlabs_api_key(std::string_view) override { return std::string("bench-key"); }
};

// Runs a command with its output thrown away. False covers both a command that could not be run
// and one that ended in failure.
bool run(std::vector<std::string> argv) {
    platform::ProcessSpec spec;
    spec.argv = std::move(argv);
    spec.on_stdout = [](std::string_view) {};
    spec.on_stderr = [](std::string_view) {};
    const auto ran = platform::run_process(spec);
    return ran && ran->succeeded();
}

// Everything both benchmarks need, made once. The constructor reports by filling error and
// returning early, so with a non-empty error the later members may be unset, state being null. The
// paths are initialised in the order declared, so root has to stay above recording.
struct Setting {
    fs::path root = fs::temp_directory_path() / "orvel-voice-transcription-bench";
    fs::path recording = root / "recording-16k.wav";
    std::string wav;
    std::string error;
    testing::StrictElevenLabsServer server{"bench-key"};
    std::shared_ptr<VoiceRuntimeState> state;

    Setting() {
        platform::ignore_sigpipe_process_wide();
        // The shell is needed because "command -v" is a shell builtin, not a program that could be
        // started directly.
        if (!testing::pocketsphinx_available() || !run({"sh", "-c", "command -v espeak-ng"})) {
            error = "espeak-ng, sox or pocketsphinx_continuous is not installed";
            return;
        }
        auto db = bench::open_signed_in_workspace(root, std::make_shared<platform::MemoryCredentialStore>());
        (void)db.run("UPDATE account_state SET session_credential_id = ?1 WHERE id = 'default'",
                     account_session_keyring_user());
        // The maker session is kept and read for the workspace the app resolves.
        ::setenv("ORVEL_OS_WORKSPACE_ROOT", root.c_str(), 1);
        if (!store_account_session_secret(
                {42, "bench-access", "bench-refresh", "Bearer", "2099-01-01T00:00:00Z", "2099-01-01T00:00:00Z"})) {
            error = "the maker session could not be stored";
            return;
        }
        const auto text = root / "speech.txt";
        const auto spoken = root / "speech.wav";
        // The temporary stream closes at the end of this statement, so the text is fully on disk
        // before espeak-ng reads it.
        std::ofstream(text) << kSpeech;
        // Padding comes before trimming so that any length ends at 10 s: 8 s of speech grows to 18
        // s and is cut to 10, while 12 s grows to 22 s and loses its last 2. The -D switch keeps
        // sox from adding dither noise.
        if (!run({"espeak-ng", "-w", spoken.string(), "-f", text.string()}) ||
            !run({"sox", "-D", spoken.string(), "-r", "16000", "-c", "1", "-b", "16", recording.string(), "pad", "0", "10",
                  "trim", "0", "10"})) {
            error = "the recording could not be made";
            return;
        }
        std::ifstream in(recording, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        wav = bytes.str();
        server.use_pocketsphinx();
        state = create_voice_runtime_state(root);
        // The vault and the client are replaced before the first transcription, so that it uses
        // the bench key and the loopback server.
        state->vault_credentials = std::make_shared<BenchVault>();
        state->elevenlabs = make_elevenlabs_client({server.base_url()});
        // Both ways hear the same words, or the comparison means nothing.
        auto heard = transcribe_voice_audio(*state, {"audio/wav", wav, false});
        // A failed call and a differing transcript both land in error, which makes both benchmarks
        // skip instead of reporting times.
        if (!heard) error = heard.error();
        else if (heard->text != testing::pocketsphinx_transcript(wav)) error = "the transcripts differ";
    }
    // Runs at process exit, also after a setup that stopped early. The error_code overload keeps a
    // failed removal from throwing out of the destructor.
    ~Setting() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

// The first benchmark to call this pays for the whole setup, before its timed loop starts. Later
// calls and repetitions get the same object.
Setting& setting() {
    static Setting once;
    return once;
}

void BM_TranscribeThroughServer(benchmark::State& state) {
    auto& s = setting();
    // This has to come before the loop, which dereferences s.state.
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    for (auto _ : state) {
        auto heard = transcribe_voice_audio(*s.state, {"audio/wav", s.wav, false});
        if (!heard) state.SkipWithError(heard.error().c_str());
        benchmark::DoNotOptimize(heard);
    }
}

void BM_PocketsphinxAlone(benchmark::State& state) {
    auto& s = setting();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    // Each iteration starts a new process, so program start and model loading are part of the
    // time.
    for (auto _ : state) {
        std::string printed;
        platform::ProcessSpec spec;
        spec.argv = {"pocketsphinx_continuous", "-infile", s.recording.string(), "-logfn", "/dev/null"};
        // Output may arrive in several chunks, so they are joined into one transcript.
        spec.on_stdout = [&printed](std::string_view chunk) { printed.append(chunk); };
        spec.on_stderr = [](std::string_view) {};
        const auto ran = platform::run_process(spec);
        if (!ran || !ran->succeeded()) state.SkipWithError("pocketsphinx_continuous failed");
        benchmark::DoNotOptimize(printed);
    }
}

// Each repetition times a single run, which gives five separate samples and their mean, median and
// deviation.
BENCHMARK(BM_TranscribeThroughServer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_PocketsphinxAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);

}  // namespace
}  // namespace orvel
