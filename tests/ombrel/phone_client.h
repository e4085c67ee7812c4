#pragma once
// The Python phone stand-in of tests/fixtures: one JSON job in, one JSON answer out.
// One stand-in serves the whole test program, since starting Python and loading its
// crypto library took far longer than any job. Its pipes are close-on-exec, so a
// re-run of this program in a child starts a stand-in of its own.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/result.h"
#include "fixtures/wait_until.h"
#include "platform/process.h"
#include "test_paths.h"

namespace orvel::testing {

class PhoneStandIn {
public:
    static PhoneStandIn& instance() {
        static PhoneStandIn stand_in;
        return stand_in;
    }

    ~PhoneStandIn() { let_go_if_forked(); }

    // The job's answer; the error carries the job's traceback, or the stand-in's
    // standard error when it ended, hung or answered garbage (it is then restarted on
    // the next job).
    Result<nlohmann::json> ask(std::string_view command, const nlohmann::json& job) {
        std::lock_guard lock(mutex_);
        let_go_if_forked();
        if (!process_) TRY(start());
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        auto line = send_and_read_line(nlohmann::json{{"command", command}, {"job", job}}.dump() + "\n", deadline);
        if (!line) return stop_with(line.error());
        auto reply = nlohmann::json::parse(*line, nullptr, false);
        if (reply.is_object() && reply.contains("answer")) return std::move(reply["answer"]);
        if (reply.is_object() && reply.contains("error") && reply["error"].is_string())
            return std::unexpected("phone " + std::string(command) + ": " + reply["error"].get<std::string>());
        return stop_with("the phone stand-in answered something else: " + *line);
    }

private:
    PhoneStandIn() = default;

    // A forked copy of this program must not end or talk over the parent's stand-in.
    void let_go_if_forked() {
        if (owner_ == ::getpid()) return;
        (void)process_.release();
        owner_ = ::getpid();
        pending_.clear();
        standard_error_.clear();
    }

    Status start() {
        // A stand-in that died must fail the job, not end the program on the write.
        platform::ignore_sigpipe_process_wide();
        platform::ProcessSpec spec;
        spec.argv = {"/usr/bin/python3", ORVEL_PHONE_CLIENT, "--serve"};
        auto process = TRY(platform::OwnedProcess::start_held(spec));
        TRY(process->resume());
        for (int fd : {process->stdin_fd(), process->stdout_fd(), process->stderr_fd()})
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        process_ = std::move(process);
        return {};
    }

    Result<std::string> send_and_read_line(const std::string& request, std::chrono::steady_clock::time_point deadline) {
        std::size_t written = 0;
        bool is_stdout_open = true, is_stderr_open = true;
        while (true) {
            if (auto end = pending_.find('\n'); end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return line;
            }
            if (!is_stdout_open) return std::unexpected(std::string("the phone stand-in ended"));
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::unexpected(std::string("the phone stand-in gave no answer within 30 s"));
            const bool is_writing = written < request.size();
            pollfd fds[3] = {{process_->stdout_fd(), POLLIN, 0},
                             {is_stderr_open ? process_->stderr_fd() : -1, POLLIN, 0},
                             {is_writing ? process_->stdin_fd() : -1, POLLOUT, 0}};
            if (::poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR)
                return std::unexpected("Unable to wait for the phone stand-in: " + platform::errno_text(errno));
            if (is_writing && fds[2].revents) {
                const auto count = ::write(fds[2].fd, request.data() + written, request.size() - written);
                if (count < 0 && errno != EAGAIN && errno != EINTR)
                    return std::unexpected("Unable to write to the phone stand-in: " + platform::errno_text(errno));
                if (count > 0) written += static_cast<std::size_t>(count);
            }
            if (fds[1].revents) is_stderr_open = read_available(fds[1].fd, standard_error_);
            if (fds[0].revents) is_stdout_open = read_available(fds[0].fd, pending_);
        }
    }

    // Whether the pipe is still open.
    static bool read_available(int fd, std::string& into) {
        char buffer[65536];
        while (true) {
            const auto count = ::read(fd, buffer, sizeof buffer);
            if (count > 0) into.append(buffer, static_cast<std::size_t>(count));
            else return count < 0 && (errno == EAGAIN || errno == EINTR);
        }
    }

    std::unexpected<std::string> stop_with(std::string why) {
        // Once the stand-in is reaped, all it wrote is waiting in the pipe.
        (void)process_->terminate(std::chrono::milliseconds(0), std::chrono::seconds(5));
        read_available(process_->stderr_fd(), standard_error_);
        const auto exit_code = process_->poll_exit();
        if (exit_code && *exit_code) why += " (exit " + std::to_string(**exit_code) + ")";
        why += "; its standard error:\n" + standard_error_;
        process_.reset();
        pending_.clear();
        standard_error_.clear();
        return std::unexpected(std::move(why));
    }

    std::mutex mutex_;
    std::unique_ptr<platform::OwnedProcess> process_;
    int owner_ = ::getpid();
    std::string pending_;
    std::string standard_error_;
};

inline nlohmann::json phone(std::string_view command, const nlohmann::json& job) {
    auto answer = PhoneStandIn::instance().ask(command, job);
    EXPECT_TRUE(answer.has_value()) << (answer ? std::string() : answer.error());
    if (!answer) return nullptr;
    return std::move(*answer);
}

struct PhoneKey {
    std::string private_pem;
    nlohmann::json public_key;
};

inline PhoneKey phone_key(std::string_view algorithm, std::string_view key_id) {
    const auto made = phone("keygen", {{"algorithm", algorithm}, {"keyId", key_id}});
    return {made.at("privateKey").get<std::string>(), made.at("publicKey")};
}

}  // namespace orvel::testing
