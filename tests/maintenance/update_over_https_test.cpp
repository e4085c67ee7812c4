// The updater against a loopback HTTPS host (stunnel4 with a throw-away CA) and
// the real curl, in a network namespace of its own; a fake curl for its faults.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/sha256.h"
#include "fixtures/loopback_https_server.h"
#include "fixtures/rerun_self.h"
#include "fixtures/temp_folder.h"
#include "fixtures/wait_until.h"
#include "maintenance/update_installation.h"
#include "platform/private_folder.h"
#include "platform/process.h"

namespace orvel {
namespace {

// The error text, or empty when it succeeded.
template <class T>
std::string update_error_of(const Result<T>& result) {
    return result ? std::string() : result.error();
}

namespace fs = std::filesystem;
// Set by the rerun in the last test and read in SetUp. Its presence tells the process inside the
// network namespace from the ordinary run.
constexpr const char* kMarker = "ORVEL_TEST_IN_UPDATE_NAMESPACE";
constexpr std::string_view kManifestPath = "/orvel-os-downloads/latest.json";
// The last part of this path differs on purpose from the fileName in the served manifest, so a
// test can tell which of the two names the stored file.
constexpr std::string_view kInstallerPath = "/orvel-os-downloads/ORVEL-OS-0.3.0-Setup.run";

// A missing file reads as an empty string, so a check that some text is absent also passes when
// the file was never written.
std::string update_file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The manifest may give the digest in upper case.
std::string upper_hex(std::string text) {
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The temporary stream closes at the end of its statement, before the mode is set. Linux refuses
// to execute a file that is still open for writing, so the close has to come before the program is
// started. An existing file is replaced.
void write_program(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_all);
}

std::vector<std::string> folder_entries(const fs::path& folder) {
    std::vector<std::string> names;
    // Directory order is unspecified, so the names are sorted below to give a stable result.
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Gives each case its own HTTPS server, private download folder and transport. gtest builds a new
// fixture per test, so a changed curl_program or refresh count does not leak into the next one.
// temp_ is declared first and is therefore destroyed last, after the server.
class UpdateOverHttps : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so the bodies may use server_ without
        // checking that it holds a value.
        if (!std::getenv(kMarker)) GTEST_SKIP() << "runs in its network namespace only";
        // Started only inside the namespace: the run outside skips every case.
        server_.emplace();
        // A fatal failure here also keeps the body from running against a server that is not up.
        ASSERT_TRUE(server_->ready());
        ASSERT_TRUE(platform::ensure_private_folder(temp_.path() / "updates").has_value());
        transport_.host = "localhost";
        // The server's certificate comes from a throw-away CA, so the clients have to be given
        // that CA for verification to succeed.
        transport_.extra_ca_file = server_->ca_file();
        // Captures the path by value, so the callback does not depend on the fixture.
        transport_.download_folder = [folder = folder()]() -> Result<fs::path> { return folder; };
    }
    fs::path folder() const { return temp_.path() / "updates"; }
    std::string manifest_url() const { return server_->origin() + std::string(kManifestPath); }
    // The first callback yields the current token and the second what a refresh returns, where
    // nullopt means that the refresh gave none. The second also counts its calls through the
    // fixture, so a session must not outlive the test.
    UpdateSession session(std::optional<std::string> token, std::optional<std::string> refreshed = std::nullopt) {
        return {[token] { return token; }, [this, refreshed](std::string_view) {
                    ++refreshes_;
                    return refreshed;
                }};
    }
    // The digest is passed in and not computed from the bytes, so that a test can serve an
    // installer that does not match its manifest.
    std::string serve_installer(const std::string& bytes, const std::string& sha) {
        nlohmann::ordered_json manifest = {
            {"version", "0.3.0"},
            {"platforms",
             {{"linux-x64",
               {{"url", server_->origin() + std::string(kInstallerPath)}, {"sha256", sha}, {"fileName", "setup.run"}}}}}};
        server_->http().on("GET", std::string(kManifestPath), testing::LoopbackResponse::json(200, manifest.dump()));
        server_->http().on("GET", std::string(kInstallerPath), testing::LoopbackResponse::text(200, bytes));
        return manifest.dump();
    }

    testing::TempFolder temp_{"orvel-update"};
    std::optional<testing::LoopbackHttpsServer> server_;
    UpdateTransport transport_;
    int refreshes_ = 0;
};

TEST_F(UpdateOverHttps, TheManifestComesBackAsServedWithTheTokenAndJsonAccept) {
    // zeta before alpha shows that the key order is kept, and the last number is 2^64 - 1, which a
    // signed 64-bit integer cannot hold. Both have to survive parsing and dumping unchanged.
    const std::string served = R"({"version":"0.3.0","zeta":1,"alpha":[1.5,{"b":null,"a":"x"}],"big":18446744073709551615})";
    server_->http().on("GET", std::string(kManifestPath), testing::LoopbackResponse::json(200, served));
    // The spaces around the token are deliberate: the header below is expected to carry it
    // trimmed.
    const auto manifest = check_update_manifest(transport_, session(" tok-1 "), manifest_url());
    ASSERT_TRUE(manifest.has_value()) << manifest.error();
    EXPECT_EQ(manifest->dump(), served);
    const auto requests = server_->http().requests();
    // One request means that the built-in client's answer was enough and curl was not used.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer tok-1");
    EXPECT_EQ(requests[0].header("accept"), "application/json");
    EXPECT_TRUE(folder_entries(folder()).empty());
}

TEST_F(UpdateOverHttps, ANotFoundFallsToCurlAndBothAttemptsAreReported) {
    // Nothing is registered at this path, so the server answers 404 to the built-in client and
    // then to curl.
    const auto failed = check_update_manifest(transport_, session("tok-2"), manifest_url());
    ASSERT_FALSE(failed.has_value());
    // Both attempts were refused alike: one sentence, the address and the reason once.
    EXPECT_EQ(failed.error(), "Unable to reach update manifest at " + manifest_url() + ": the server answered 404 Not Found.");
    const auto requests = server_->http().requests();
    // The first request is the built-in client's and the second is curl's.
    ASSERT_EQ(requests.size(), 2u);
    // curl read the header from its standard input.
    EXPECT_EQ(requests[1].header("authorization"), "Bearer tok-2");
    EXPECT_TRUE(folder_entries(folder()).empty()) << "the temporary manifest is removed";
}

// Offline (nothing answers at the address): one sentence, naming the address and the reason
// once, though both candidates and both attempts failed.
TEST_F(UpdateOverHttps, AnUnreachableHostIsOneSentenceWithTheAddressAndTheReasonOnce) {
    std::string port;
    {
        // Opened only to learn a free port. The block closes it again, so nothing listens there
        // when the check runs.
        testing::LoopbackHttpServer closed;
        // Searches from the end because the scheme has a colon of its own.
        port = closed.base_url().substr(closed.base_url().rfind(':') + 1);
    }
    const std::string url = "https://www.localhost:" + port + std::string(kManifestPath);
    const auto failed = check_update_manifest(transport_, session(std::nullopt), url);
    ASSERT_FALSE(failed.has_value());
    const std::string& text = failed.error();
    EXPECT_TRUE(text.starts_with("Unable to reach update manifest at " + url + ": ")) << text;
    // Counts occurrences, so a repeated address or reason fails as clearly as a missing one.
    const auto count = [&](std::string_view part) {
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("Unable to reach"), 1u) << text;
    // The address of the bare-host candidate must not appear beside the one that was asked for.
    EXPECT_EQ(count("https://"), 1u) << text;
    EXPECT_EQ(count("curl"), 0u) << text;
    EXPECT_EQ(count("Failed to connect to www.localhost port " + port), 1u) << text;
    EXPECT_TRUE(text.ends_with(".")) << text;
    // A full stop followed by a space would begin a second sentence; dots inside names do not
    // count.
    EXPECT_EQ(text.find(". "), std::string::npos) << "one sentence: " << text;
}

TEST_F(UpdateOverHttps, CurlFetchesWhatTheClientCouldNotAndTheWwwFormFallsBack) {
    // The built-in client does not follow redirects; curl follows an https one.
    server_->http().on("GET", std::string(kManifestPath), [&](const testing::RecordedRequest&) {
        // Built when the request arrives.
        testing::LoopbackResponse moved;
        moved.status = 302;
        moved.headers = {{"Location", server_->origin() + "/orvel-os-downloads/moved.json"}};
        return moved;
    });
    server_->http().on("GET", "/orvel-os-downloads/moved.json", testing::LoopbackResponse::json(200, R"({"v":1})"));
    const auto manifest = check_update_manifest(transport_, session(std::nullopt), manifest_url());
    ASSERT_TRUE(manifest.has_value()) << manifest.error();
    // The answer is the body of moved.json, which can only have come through curl, the one that
    // follows the redirect.
    EXPECT_EQ(manifest->dump(), R"({"v":1})");

    // www.localhost: both candidates tried, each with both attempts; the same reason is said once.
    server_->http().clear_requests();
    const auto both = check_update_manifest(transport_, session(std::nullopt),
                                            server_->origin("www.localhost") + "/orvel-os-downloads/none.json");
    ASSERT_FALSE(both.has_value());
    EXPECT_EQ(both.error(), "Unable to reach update manifest at " + server_->origin("www.localhost") +
                                "/orvel-os-downloads/none.json: the server answered 404 Not Found.");
    // Two candidates with two attempts each.
    EXPECT_EQ(server_->http().request_count(), 4u);

    // A second candidate that failed otherwise is said too.
    server_->http().clear_requests();
    server_->http().on("GET", "/orvel-os-downloads/gone.json", [&](const testing::RecordedRequest& request) {
        return testing::LoopbackResponse::text(request.header("host").value_or("").starts_with("www.") ? 404 : 410, "");
    });
    const auto differently = check_update_manifest(transport_, session(std::nullopt),
                                                   server_->origin("www.localhost") + "/orvel-os-downloads/gone.json");
    // Each candidate's reason appears once although it was met twice, by the built-in client and
    // by curl.
    EXPECT_EQ(update_error_of(differently), "Unable to reach update manifest at " + server_->origin("www.localhost") +
                                                "/orvel-os-downloads/gone.json: the server answered 404 Not Found; at " +
                                                server_->origin() + "/orvel-os-downloads/gone.json: the server answered "
                                                "410 Gone.");
}

TEST_F(UpdateOverHttps, RedirectsStayOnHttpsAndTheTokenStaysWithItsHost) {
    // A plain HTTP server that is there to record whether anything follows the redirect down to
    // it.
    testing::LoopbackHttpServer plain;
    server_->http().on("GET", "/orvel-os-downloads/to-http.json", [&](const testing::RecordedRequest&) {
        testing::LoopbackResponse moved;
        moved.status = 301;
        moved.headers = {{"Location", plain.base_url() + "/orvel-os-downloads/latest.json"}};
        return moved;
    });
    const auto downgraded = check_update_manifest(transport_, session("tok-3"),
                                                  server_->origin() + "/orvel-os-downloads/to-http.json");
    ASSERT_FALSE(downgraded.has_value());
    // Here the two attempts failed for different reasons, so both are given. What curl says after
    // its prefix is not pinned, as it is curl's own wording.
    EXPECT_NE(downgraded.error().find(": the server answered 301 Moved Permanently; curl: "), std::string::npos)
        << downgraded.error();
    // No request arrived at all, so the token cannot have travelled over plain HTTP.
    EXPECT_EQ(plain.request_count(), 0u);

    server_->http().clear_requests();
    server_->http().on("GET", "/orvel-os-downloads/to-www.json", [&](const testing::RecordedRequest&) {
        testing::LoopbackResponse moved;
        moved.status = 302;
        // Same server and port but another host name, which is enough for curl to treat it as a
        // different host.
        moved.headers = {{"Location", server_->origin("www.localhost") + "/orvel-os-downloads/there.json"}};
        return moved;
    });
    // An empty array is accepted: the check asks for JSON here and not for particular fields.
    server_->http().on("GET", "/orvel-os-downloads/there.json", testing::LoopbackResponse::json(200, "[]"));
    const auto moved = check_update_manifest(transport_, session("tok-3"),
                                             server_->origin() + "/orvel-os-downloads/to-www.json");
    ASSERT_TRUE(moved.has_value()) << moved.error();
    const auto requests = server_->http().requests();
    // The built-in client meets the redirect, curl repeats the request, and curl then follows to
    // the new address.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].header("authorization"), "Bearer tok-3");
    EXPECT_EQ(requests[2].path, "/orvel-os-downloads/there.json");
    // curl drops the Authorization header when a redirect leads to another host, so the token
    // reached only the host it was meant for.
    EXPECT_EQ(requests[2].header("authorization"), std::nullopt);
}

TEST_F(UpdateOverHttps, ARefusedSignInRefreshesOnceAndRunsNoTool) {
    testing::LoopbackResponse refused = testing::LoopbackResponse::json(401, R"({"error":"orvel_os_auth_required"})");
    // The queued answer is used up first and the standing one on the next line serves what
    // follows: 401 for the old token, then 200 for the new one.
    server_->http().enqueue("GET", std::string(kManifestPath), refused);
    server_->http().on("GET", std::string(kManifestPath), testing::LoopbackResponse::json(200, R"({"ok":true})"));
    // Names a program that does not exist, so reaching for curl would fail. The success below
    // shows that the retry was made by the built-in client.
    transport_.curl_program = (temp_.path() / "no-curl-here").string();
    const auto manifest = check_update_manifest(transport_, session("old-token", "new-token"), manifest_url());
    ASSERT_TRUE(manifest.has_value()) << manifest.error();
    EXPECT_EQ(refreshes_, 1);
    auto requests = server_->http().requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer old-token");
    EXPECT_EQ(requests[1].header("authorization"), "Bearer new-token");

    // A refresh that yields the same token ends with the sign-in text after one request.
    server_->http().clear_requests();
    server_->http().on("GET", std::string(kManifestPath), refused);
    // Trying again with the token that was just refused could not end differently, so no second
    // request is made.
    const auto same = check_update_manifest(transport_, session("old-token", "old-token"), manifest_url());
    EXPECT_EQ(update_error_of(same), kUpdateSignInRequired);
    EXPECT_EQ(server_->http().request_count(), 1u);
    // Without the marker a 401 goes on to curl, whose "error: 401" is a refused sign-in too.
    server_->http().clear_requests();
    // The same status, but the body lacks the error value that the refusal above carries.
    server_->http().on("GET", std::string(kManifestPath), testing::LoopbackResponse::json(401, "{}"));
    // Puts the real curl back, because this case is meant to reach it.
    transport_.curl_program = "curl";
    EXPECT_EQ(update_error_of(check_update_manifest(transport_, session(std::nullopt), manifest_url())),
              kUpdateSignInRequired);
    // One request by the built-in client and one by curl.
    EXPECT_EQ(server_->http().request_count(), 2u);
}

TEST_F(UpdateOverHttps, AFakeCurlNeverSeesTheTokenOutsideItsInputAndTheErrorRedactsIt) {
    const fs::path record = temp_.path() / "curl-record";
    // The fake records its arguments one per line and its environment, then copies its standard
    // input to its error output and fails. The header thus comes back in the error text, where the
    // token has to be replaced before anyone reads it.
    write_program(temp_.path() / "curl",
                  "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + ".argv'\nenv > '" + record.string() +
                      ".env'\necho 'config said:' >&2\ncat >&2\nexit 2\n");
    transport_.curl_program = (temp_.path() / "curl").string();
    const auto failed = check_update_manifest(transport_, session("tok-SECRET-4"), manifest_url());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().find("tok-SECRET-4"), std::string::npos) << failed.error();
    // Proves that the header did arrive on standard input; without this, the missing token above
    // could simply mean that it was never sent.
    EXPECT_NE(failed.error().find("curl: config said:\nheader = \"Authorization: Bearer [redacted]\""),
              std::string::npos)
        << failed.error();
    EXPECT_EQ(update_file_text(record.string() + ".argv").find("tok-SECRET-4"), std::string::npos);
    EXPECT_EQ(update_file_text(record.string() + ".env").find("tok-SECRET-4"), std::string::npos);
    // The option and its value are two separate arguments, hence the line feed between them. It
    // limits the redirects that curl follows to https.
    EXPECT_NE(update_file_text(record.string() + ".argv").find("--proto-redir\n=https\n"), std::string::npos);

    // Exit 0 without a file is a failure with curl's own fallback text.
    write_program(temp_.path() / "curl", "#!/bin/sh\nexit 0\n");
    // Called directly, without the built-in client before it, so the text is from the curl step
    // alone.
    EXPECT_EQ(update_error_of(download_update_with_curl(transport_, manifest_url(), folder() / "x", 30, std::nullopt)),
              "curl completed without producing a download file.");
}

// A curl that does not take its header (a token longer than a pipe holds, so the
// write meets the closed input) never counts as a download: one still running is
// ended and reaped, and a file it wrote without the header is refused.
TEST_F(UpdateOverHttps, ACurlThatDoesNotTakeItsHeaderIsRefusedAndReaped) {
    const fs::path pid_file = temp_.path() / "curl-pid";
    // Writes the shell's own process id, then walks the arguments and keeps the one after -o as
    // the output path. exec replaces the shell without changing the id, so the recorded id is also
    // that of the sleep below.
    const std::string find_output =
        "#!/bin/sh\necho $$ > '" + pid_file.string() +
        "'\nwhile [ $# -gt 0 ]; do [ \"$1\" = -o ] && out=$2; shift; done\n";
    // The first closes its input and keeps running, the second closes it but still writes a file
    // and reports success, and the third reads everything. The third is the control: it shows that
    // the length of the token alone does not cause the refusal.
    const std::pair<std::string, std::string> fakes[] = {
        {"runs on", find_output + "exec 0<&-\nexec sleep 30\n"},
        {"downloads without it", find_output + "exec 0<&-\nprintf x > \"$out\"\nexit 0\n"},
        {"takes it", find_output + "cat > /dev/null\nprintf x > \"$out\"\nexit 0\n"},
    };
    // A Linux pipe holds 65,536 bytes by default, so 200,000 cannot wait in it unread. A short
    // token would fit, and the write would succeed even if nobody ever read it.
    const std::string token(200'000, 't');
    transport_.curl_program = (temp_.path() / "curl").string();
    for (const auto& [name, program] : fakes) {
        SCOPED_TRACE(name);
        write_program(temp_.path() / "curl", program);
        const fs::path destination = folder() / "download";
        // Removes what the previous case left, so a file found at this path can only be from this
        // run.
        fs::remove(destination);
        const auto downloaded = download_update_with_curl(transport_, manifest_url(), destination, 30, token);
        const pid_t pid = std::stoi(update_file_text(pid_file));
        // Cleared so that an ECHILD left by an earlier call cannot satisfy the check below.
        errno = 0;
        // -1 with ECHILD means that no such child is left. 0 would mean that it still runs, and
        // its id that it had ended but was never waited for.
        EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD) << "the child was reaped";
        if (name == "takes it") {
            EXPECT_EQ(update_error_of(downloaded), "");
        } else {
            EXPECT_EQ(update_error_of(downloaded), "Unable to authorize the curl download.");
        }
    }
}

TEST_F(UpdateOverHttps, AWrongChecksumDeletesTheInstallerAndAMissingOneIsRefusedBeforeDownload) {
    // start_detached only counts, so nothing is run. The count is checked once after the three
    // refused installs.
    UpdateLaunch launch;
    int launches = 0;
    launch.start_detached = [&](const std::vector<std::string>&) -> Status {
        ++launches;
        return {};
    };
    // 64 hex digits are a well-formed digest, so this fails on the comparison and not on the
    // shape.
    serve_installer("#!/bin/sh\nexit 0\n", std::string(64, 'a'));
    EXPECT_EQ(update_error_of(install_update_from_manifest(transport_, session(std::nullopt), launch, manifest_url())),
              kUpdateChecksumMismatch);
    // The installer had been downloaded by then, so an empty folder shows that it was deleted
    // again.
    EXPECT_TRUE(folder_entries(folder()).empty());

    server_->http().clear_requests();
    // This manifest gives the address at its top level, not under a platform key, and carries no
    // digest.
    server_->http().on("GET", std::string(kManifestPath),
                      testing::LoopbackResponse::json(
                          200, R"({"version":"0.3.0","platform":"linux","url":")" + server_->origin() +
                                   std::string(kInstallerPath) + R"("})"));
    EXPECT_EQ(update_error_of(install_update_from_manifest(transport_, session(std::nullopt), launch, manifest_url())),
              kUpdateChecksumMissing);
    EXPECT_EQ(server_->http().request_count(), 1u) << "only the manifest was asked for";

    // A page in place of a stated size is a refused sign-in, and nothing stays.
    server_->http().on("GET", std::string(kManifestPath),
                      testing::LoopbackResponse::json(200, R"({"version":"0.3.0","url":")" + server_->origin() +
                                                               std::string(kInstallerPath) +
                                                               R"(","sha256":"ab","sizeBytes":50000})"));
    // The page is 3,013 bytes where 50,000 are stated. The digest "ab" could not match either, yet
    // the sign-in text is expected, so the page is recognised before the checksum is judged.
    server_->http().on("GET", std::string(kInstallerPath),
                      testing::LoopbackResponse::text(200, "<html>" + std::string(3000, ' ') + "</html>"));
    EXPECT_EQ(update_error_of(install_update_from_manifest(transport_, session(std::nullopt), launch, manifest_url())),
              kUpdateSignInRequired);
    EXPECT_TRUE(folder_entries(folder()).empty());
    EXPECT_EQ(launches, 0);

    // Not newer: nothing is downloaded.
    server_->http().clear_requests();
    // Names neither a version nor an address, which counts as nothing newer: the answer is a
    // success with empty file fields.
    server_->http().on("GET", std::string(kManifestPath), testing::LoopbackResponse::json(200, R"({"platform":"x"})"));
    const auto current = install_update_from_manifest(transport_, session(std::nullopt), launch, manifest_url());
    ASSERT_TRUE(current.has_value()) << current.error();
    EXPECT_EQ(current->dump(), R"({"version":"latest","fileName":"","path":"","sha256":"","status":"current at 0.2.7"})");
    EXPECT_EQ(server_->http().request_count(), 1u);
}

TEST_F(UpdateOverHttps, AVerifiedInstallerIsHandedToTheDetachedScriptWhichRunsItOnceTheAppIsGone) {
    const fs::path ran = temp_.path() / "installer-ran";
    // Records the arguments it was given and exits with 3, an unusual code that can be recognised
    // in the log.
    const std::string installer = "#!/bin/sh\nprintf '%s\\n' \"$*\" > '" + ran.string() + "'\nexit 3\n";
    // The digest is served in upper case, while the result and the script's arguments are expected
    // in the form sha256_hex gives.
    serve_installer(installer, upper_hex(sha256_hex(installer)));
    std::vector<std::string> argv;
    int exits = 0;
    UpdateLaunch launch;
    // Keeps the command and does not run it, so the test can run the script itself further down
    // and wait for it.
    launch.start_detached = [&](const std::vector<std::string>& given) -> Status {
        argv = given;
        return {};
    };
    launch.exit_soon = [&] { ++exits; };
    // A process that has already ended stands for the app.
    const pid_t gone = ::fork();
    // _exit leaves the child without running the test program's exit handlers. The wait that
    // follows matters as well: a child that was not waited for would still hold its process id.
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    // The script receives this id and waits for that process to go. As it is gone already, the
    // script can proceed at once.
    launch.own_pid = gone;
    const auto scheduled = install_update_from_manifest(transport_, session("tok-5"), launch, manifest_url());
    ASSERT_TRUE(scheduled.has_value()) << scheduled.error();
    // The file is stored under the last part of its address, while the result's fileName repeats
    // what the manifest says.
    const fs::path path = folder() / "ORVEL-OS-0.3.0-Setup.run";
    const fs::path log = folder() / "orvel-os-update-handoff.log";
    const fs::path script = folder() / "orvel-os-update-handoff.sh";
    // Ordered, because the comparison below is on the dumped text and so includes the order of the
    // keys.
    nlohmann::ordered_json expected = {{"version", "0.3.0"},
                                       {"fileName", "setup.run"},
                                       {"path", path.string()},
                                       {"sha256", sha256_hex(installer)},
                                       {"status", "silent update scheduled"},
                                       {"mode", "silent-update"},
                                       {"restartRequired", true},
                                       {"logPath", log.string()}};
    EXPECT_EQ(scheduled->dump(), expected.dump());
    // The order is the contract with the script, which reads its arguments by position: process
    // id, installer, log, digest. The digest goes along so that the script can check the file
    // again just before it runs it.
    EXPECT_EQ(argv, (std::vector<std::string>{"/bin/sh", script.string(), std::to_string(gone), path.string(),
                                              log.string(), sha256_hex(installer)}));
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(update_file_text(path), installer);
    struct stat info {};
    // lstat examines the entry itself, so a link at this path would not pass for the file behind
    // it. The mode lets the owner run the installer and gives nobody else access.
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // The script itself, as the detached start would run it.
    platform::ProcessSpec spec;
    spec.argv = argv;
    spec.timeout = testing::kPatience;
    // Shows only that the script was run to its end; the outcome is read from the files it leaves.
    ASSERT_TRUE(platform::run_process(spec).has_value());
    EXPECT_EQ(update_file_text(ran), "/S /UPDATE /R\n");
    const std::string lines = update_file_text(log);
    // Three lines, each starting with a time. The installer's exit code 3 has to reach the last
    // one unchanged.
    const std::regex shape("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+[+-][0-9]{2}:[0-9]{2} handoff started pid=" +
                           std::to_string(gone) + " installer=" + path.string() +
                           "\n[^ ]+ launching silent installer args=/S /UPDATE /R\n[^ ]+ installer exited code=3\n");
    EXPECT_TRUE(std::regex_match(lines, shape)) << lines;

    // A byte changed after the check: the script refuses to run it.
    fs::remove(ran);
    // The record and the log of the first run are removed, so the checks below cannot be met by
    // old results.
    fs::remove(log);
    // One byte more gives the file another digest, while the arguments still carry the one from
    // the verified download.
    std::ofstream(path, std::ios::binary | std::ios::app) << "x";
    ASSERT_TRUE(platform::run_process(spec).has_value());
    EXPECT_FALSE(fs::exists(ran));
    EXPECT_NE(update_file_text(log).find("installer checksum mismatch: not launched"), std::string::npos);
}

TEST_F(UpdateOverHttps, APlantedLinkOrAnotherOwnersFolderIsRefused) {
    const fs::path elsewhere = temp_.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, temp_.path() / "linked");
    // The link leads to an ordinary folder of the same user, so it is refused for being a link and
    // not for what it leads to.
    EXPECT_FALSE(platform::ensure_private_folder(temp_.path() / "linked").has_value());
    // Opens the folder to everyone first. The call is expected to accept the user's own folder and
    // bring it back to owner-only access.
    fs::permissions(folder(), fs::perms::all);
    ASSERT_TRUE(platform::ensure_private_folder(folder()).has_value());
    EXPECT_EQ(fs::status(folder()).permissions() & fs::perms::all, fs::perms::owner_all);
    // Giving a folder to another user takes root, so this part runs only there.
    if (::geteuid() == 0) {
        const fs::path foreign = temp_.path() / "foreign";
        fs::create_directories(foreign);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_EQ(update_error_of(platform::ensure_private_folder(foreign)), foreign.string() + " belongs to another user, nobody (uid 65534)");
    }
}

// Launches the cases above: it runs this program again with the marker set, in a network namespace
// of its own, and passes only if that run does. In an ordinary run the other cases skip, so this
// is the test that reports their result.
TEST(UpdateOverHttpsNamespace, RunsWithOnlyLoopbackUp) {
    // Inside the namespace this test must not launch another run. The filter below leaves it out
    // as well, since "UpdateOverHttps." with its dot does not match this suite's longer name.
    if (std::getenv(kMarker)) GTEST_SKIP();
    if (!testing::https_test_peers_available() || std::system("command -v curl >/dev/null 2>&1") != 0 ||
        !testing::network_namespaces_available()) {
        // With this variable set, a missing tool is a failure, so an environment that is meant to
        // have them all cannot skip these tests unnoticed.
        if (std::getenv("ORVEL_TEST_REQUIRE_TLS_PEERS")) FAIL() << "missing stunnel4, openssl, curl or namespaces";
        GTEST_SKIP() << "missing stunnel4, openssl, curl or namespaces";
    }
    EXPECT_TRUE(testing::rerun_self({.filter = "UpdateOverHttps.*", .marker = kMarker, .isolate_network = true}));
}

}  // namespace
}  // namespace orvel
