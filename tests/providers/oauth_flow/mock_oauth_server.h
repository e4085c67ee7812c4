/*
 * Starts a Node server process for one test and gives the test its base URL plus a few HTTP calls
 * to steer and question it. The constructor blocks until the child prints its first line, exits,
 * or the wait runs out; tests should check `problem()` before using anything else. A background
 * thread runs the process, and its output callbacks share text buffers with the constructor under
 * one mutex. Destruction cancels the process and then joins that thread.
 */
#pragma once
// The npm OAuth server (oauth2-mock-server) on loopback, started with node for
// the duration of one test; see oauth_mock_server.mjs beside this file.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "core/json.h"
#include "fixtures/wait_until.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "test_paths.h"

namespace orvel::testing {

class MockOAuthServer {
public:
    MockOAuthServer() {
        const std::filesystem::path modules = ORVEL_FRONTEND_NODE_MODULES;
        if (!std::filesystem::exists(modules / "oauth2-mock-server")) {
            problem_ = "frontend/node_modules has no oauth2-mock-server (run npm ci in frontend)";
            return;
        }
        platform::ProcessSpec spec;
        spec.argv = {"node", std::string(ORVEL_OAUTH_FLOW_TEST_DIR) + "/oauth_mock_server.mjs", modules.string()};
        spec.cancel = cancel_;
        spec.kill_grace = std::chrono::milliseconds(500);
        spec.on_stdout = [this](std::string_view chunk) {
            std::lock_guard lock(mutex_);
            output_ += chunk;
            changed_.notify_all();
        };
        spec.on_stderr = [this](std::string_view chunk) {
            std::lock_guard lock(mutex_);
            errors_ += chunk;
        };
        // The thread outlives the constructor, so it copies the local `spec`. It also uses `this`,
        // which ties the object to one address until the join.
        runner_ = std::thread([this, spec] {
            auto run = platform::run_process(spec);
            std::lock_guard lock(mutex_);
            if (!run) errors_ += run.error();
            // Wakes the constructor when the child exits without printing a line, so a failed
            // start is reported at once instead of after the full wait.
            ended_ = true;
            changed_.notify_all();
        });
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, kPatience,
                          [&] { return ended_ || output_.find('\n') != std::string::npos; });
        if (output_.starts_with("PORT ")) {
            // "PORT 41234\n" has its newline at index 10, so five characters from index 5 give
            // "41234".
            base_url_ = "http://127.0.0.1:" + output_.substr(5, output_.find('\n') - 5);
        } else {
            problem_ = "the OAuth server did not start: " + errors_;
        }
    }

    ~MockOAuthServer() {
        cancel_.cancel();
        // The join must finish before members are destroyed, because the callbacks still write to
        // them. No thread exists when the package was missing.
        if (runner_.joinable()) runner_.join();
    }

    // Empty when the server runs.
    const std::string& problem() const { return problem_; }
    const std::string& base_url() const { return base_url_; }

    int token_requests() const {
        platform::HttpRequest request;
        request.url = base_url_ + "/test/token-requests";
        auto response = platform::send(request);
        // -1 keeps a failed query distinct from a true count of zero.
        if (!response) return -1;
        auto body = parse_json_strict(response->body);
        return body ? (*body)["count"].get<int>() : -1;
    }

    // The next token request gets exactly this answer.
    void answer_next_token_request(int status, const std::string& body) const {
        platform::HttpRequest request;
        request.method = "POST";
        request.url = base_url_ + "/test/next-token-answer";
        // The body travels as a JSON string, so it may itself be malformed JSON.
        request.body = nlohmann::json{{"status", status}, {"body", body}}.dump();
        (void)platform::send(request);
    }

    // Follows the authorization page once: the redirect it answers with (the
    // provider's callback to the login's loopback redirect URI).
    std::string authorize(const std::string& authorization_url) const {
        platform::HttpRequest request;
        request.url = authorization_url;
        auto response = platform::send(request);
        if (!response) return "transport error: " + response.error();
        return response->header("location").value_or("no redirect, status " + std::to_string(response->status));
    }

private:
    platform::CancelToken cancel_;
    std::thread runner_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    std::string errors_;
    bool ended_ = false;
    std::string base_url_;
    std::string problem_;
};

}  // namespace orvel::testing
