// Voice through the orvel-os executable in its browser shell, as the front end
// drives it: signed in against the fake account service, the ElevenLabs key a
// vault entry in a GNOME Keyring of the test's own, the service the strict
// loopback stand-in. The key's bytes must be in none of the database, its WAL,
// the events or the app's output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/ids.h"
#include "fixtures/fake_account_service.h"
#include "fixtures/rerun_self.h"
#include "fixtures/run_program.h"
#include "fixtures/strict_elevenlabs_server.h"
#include "fixtures/temp_folder.h"
#include "platform/process.h"
#include "shell/browser_shell_app.h"
#include "shell/raw_http_client.h"
#include "test_paths.h"
#include "workspace/workspace_db.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHandle = "voice@example.test";
constexpr std::string_view kPassword = "pw voice-shell 4Rt";

// A file that cannot be opened reads as an empty string, without an error.
std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// The shell's own lookup decides, with its output dropped; status 0 means found. The name goes
// into the command line as it stands, so it must be a plain program name.
bool has_program(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

class VoiceThroughTheApp : public ::testing::Test {
protected:
    void SetUp() override {
        ORVEL_ONLY_ON_PRIVATE_KEYRING();
        accounts_.add_account({58, std::string(kHandle), std::string(kPassword), "voice"});
        environment_ = testing::own_folders_environment(root_.path());
        environment_.emplace_back("ORVEL_ACCOUNT_SERVICE_URL", accounts_.base_url());
        environment_.emplace_back("ORVEL_ELEVENLABS_BASE_URL", elevenlabs_.base_url());
        environment_.emplace_back("ORVEL_BROWSER_SHELL_TEST_EVENTS", "1");
    }
    fs::path workspace() const { return root_.path() / "workspace"; }
    // Reads the active account and its authority revision straight from the workspace database.
    // The vault commands take both as expected values, so the test calls this after the sign-in,
    // when the row names the signed-in account.
    nlohmann::json intent() {
        auto db = open_workspace_db(workspace()).value();
        return db
            .query_one("SELECT active_account_ref, authority_revision FROM ombrel_account_authority",
                       [](const db::Statement& row) {
                           return nlohmann::json{{"expectedAccountRef", row.column_text(0)},
                                                 {"expectedAuthorityRevision", row.column_int64(1)}};
                       })
            .value();
    }

    testing::TempFolder root_{"voice-shell"};
    testing::FakeAccountService accounts_;
    // Random for each fixture, so a copy found at the end can only come from this run. It must
    // stay declared before elevenlabs_, because members are initialised in the order of their
    // declaration and the server takes the key in its constructor.
    const std::string key_ = "elevenlabs-shell-" + new_uuid_v4_hex();
    testing::StrictElevenLabsServer elevenlabs_{key_};
    std::vector<std::pair<std::string, std::string>> environment_;
};

TEST_F(VoiceThroughTheApp, SettingsVoicesSpeechAndModels) {
    testing::BrowserShellApp app(ORVEL_OS_EXECUTABLE, environment_, root_.path());
    const auto [port, token] = app.wait_ready();
    ASSERT_NE(port, 0) << app.standard_error();
    // The event stream is opened before the first command, so that events sent while the key is
    // stored are among those searched at the end.
    testing::RawConnection events(port);
    ASSERT_TRUE(events.is_open());
    events.send_text("GET /__orvel/events?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\n\r\n");
    // Waiting for the greeting makes sure the stream is being served before a command can cause an
    // event.
    ASSERT_NE(events.read_until(": connected").find(": connected"), std::string::npos);
    app.call({{"cmd", "bootstrap_workspace"}});
    auto call = [&](std::string_view command, nlohmann::json args = nlohmann::json::object()) {
        return app.call({{"cmd", command}, {"args", std::move(args)}});
    };

    // Signed out: the gate refuses and nothing is written.
    EXPECT_EQ(call("read_voice_runtime_status")["error"],
              "account_authority_denied: sign in with a confirmed Vaskerune account before continuity operations");
    auto signed_in = call("sign_in_account", {{"input", {{"handle", kHandle}, {"password", kPassword}}}});
    ASSERT_EQ(signed_in["ok"], true) << signed_in.dump() << app.standard_error();

    auto input = intent();
    EXPECT_EQ(call("unlock_api_vault", {{"input", input}})["ok"], true);
    // The entry's fields are merged into the intent, so the expected account and revision stay in
    // the same input.
    input.update({{"requestId", "request-voice-create"}, {"provider", "elevenlabs"}, {"friendlyLabel", "Voice key"},
                  {"secret", key_}, {"syncPolicy", "desktop-only"}});
    auto created = call("create_api_vault_entry", {{"input", input}});
    ASSERT_EQ(created["ok"], true) << created.dump();
    // There is no live check of an ElevenLabs key: the health is set as a verify would.
    ASSERT_EQ(testing::run_sqlite((workspace() / "system" / "orvel.db").string(),
                                  "UPDATE vault_entries SET health_state = 'verified'"),
              0);

    // The voice is given by name with an empty id, so the app has to find the id in the roster;
    // that is why one speech request later costs two calls to the service.
    auto status = call("update_voice_settings",
                       {{"input", {{"voiceId", ""}, {"sttProvider", "elevenLabs"}, {"ttsProvider", "elevenLabs"},
                                   {"ttsVoiceName", "Rachel"}}}});
    ASSERT_EQ(status["ok"], true) << status.dump();
    EXPECT_EQ(status["value"]["routeMessage"], "Voice providers are ready.");
    EXPECT_EQ(status["value"]["credentialSource"], "vaultApiKey");

    auto voices = call("list_elevenlabs_voices");
    ASSERT_EQ(voices["ok"], true) << voices.dump();
    EXPECT_EQ(voices["value"], nlohmann::json::parse(R"([{"voiceId":"v-adam","name":"Adam","category":"premade"},
        {"voiceId":"v-rachel","name":"Rachel","category":"premade"}])"));

    // Taken after the voice list was read, so that request is not counted with the speech.
    const auto before = elevenlabs_.http().request_count();
    auto speech = call("synthesize_voice_audio", {{"input", {{"text", "Hello there."}, {"contentKind", "finalReply"}}}});
    ASSERT_EQ(speech["ok"], true) << speech.dump();
    std::string audio;
    // The audio arrives as a JSON array of numbers; casting each one to char restores the binary
    // string.
    for (const auto& byte : speech["value"]["audioBytes"]) audio.push_back(static_cast<char>(byte.get<int>()));
    EXPECT_EQ(audio, elevenlabs_.speech_audio);
    EXPECT_EQ(speech["value"]["usage"]["premiumRequests"], 1);
    // The roster lookup and the speech itself.
    EXPECT_EQ(elevenlabs_.http().request_count(), before + 2);

    // Without both programs this local part is left out, and the test can still pass on the rest.
    if (has_program("espeak-ng") && testing::pocketsphinx_available()) {
        elevenlabs_.use_pocketsphinx();
        // Only the speech side moves to the local provider. The transcription below still reports
        // the ElevenLabs model, although sttProvider is not sent again.
        call("update_voice_settings", {{"input", {{"voiceId", ""}, {"ttsProvider", "systemLocal"}}}});
        auto local = call("synthesize_voice_audio", {{"input", {{"text", "Hello there."}, {"contentKind", "finalReply"}}}});
        ASSERT_EQ(local["ok"], true) << local.dump();
        EXPECT_EQ(local["value"]["model"], "system.speech.local");
        std::string wav;
        for (const auto& byte : local["value"]["audioBytes"]) wav.push_back(static_cast<char>(byte.get<int>()));
        // A WAV file starts with "RIFF", then four bytes of size, then "WAVE" at offset 8.
        EXPECT_EQ(wav.substr(0, 4), "RIFF");
        EXPECT_EQ(wav.substr(8, 4), "WAVE");
        // Byte for byte what espeak-ng itself writes for the released text.
        const auto said = root_.path() / "said.txt";
        const auto direct = root_.path() / "direct.wav";
        // Two full stops, one more than the request has: the byte comparison holds for the text as
        // the app passes it on. The temporary stream closes at the end of this statement, so the
        // file is complete before espeak-ng reads it.
        std::ofstream(said) << "Hello there..";
        ASSERT_EQ(platform::run_process({.argv = {"espeak-ng", "-w", direct.string(), "-f", said.string()}})->exit_code,
                  0);
        EXPECT_EQ(wav, file_text(direct));
        auto heard = call("transcribe_voice_audio",
                          {{"input", {{"mimeType", "audio/wav"}, {"audioBytes", local["value"]["audioBytes"]}}}});
        ASSERT_EQ(heard["ok"], true) << heard.dump();
        const auto printed = testing::pocketsphinx_transcript(wav);
        EXPECT_FALSE(printed.empty());
        // The expected text is what the recogniser makes of the same bytes, not "Hello there.",
        // since it may mishear synthetic speech.
        EXPECT_EQ(heard["value"]["text"], printed);
        EXPECT_EQ(heard["value"]["model"], "scribe_v2");
    }

    EXPECT_EQ(call("download_voice_model", {{"input", {{"modelId", "ggml-base.en"}}}})["error"],
              "Local STT is unavailable in this build; no model was downloaded.");
    EXPECT_EQ(call("list_voice_models")["value"].size(), 2u);

    // Collected while the app still runs, as its event stream ends with it.
    const auto delivered = testing::events_until_now(events, app);
    ASSERT_TRUE(delivered.has_value()) << events.received();
    // Built before the stop, because SQLite normally deletes the WAL when the last connection
    // closes. The search itself comes after the stop, so output written while ending can be
    // included.
    const testing::SecretTraces traces(workspace(), *delivered);
    EXPECT_EQ(app.stop(), 0) << app.standard_error();
    EXPECT_EQ(traces.holding(key_, app), std::vector<std::string>{});
}

TEST(VoiceBrowserShell, RunsOnAPrivateSessionBusWithItsOwnKeyring) {
    // The filter goes by the fixture's name, so the two must be renamed together.
    ORVEL_RERUN_ON_PRIVATE_KEYRING("VoiceThroughTheApp.*", "sqlite3");
}

}  // namespace
}  // namespace orvel
