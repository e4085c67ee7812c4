/*
 * Opens loopback sockets, pushes request bytes through them and collects the reply; the one-shot
 * helper chains these steps. The end of an answer is recognised by the peer's close alone, so a
 * connection left open makes the reader use up its whole wait. Failures come back as plain values,
 * and the calling test decides what they mean.
 */
#pragma once
// A raw loopback client for the device server: it writes bytes and reads the
// answer to the peer's close, sharing nothing with the server's framing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fixtures/wait_until.h"

namespace orvel::testing {

inline int connect_loopback(std::uint16_t port, const char* host = "127.0.0.1") {
    const bool v6 = std::string_view(host).find(':') != std::string_view::npos;
    const int socket = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return -1;
    int rc;
    if (v6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        ::inet_pton(AF_INET6, host, &address.sin6_addr);
        rc = ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        ::inet_pton(AF_INET, host, &address.sin_addr);
        rc = ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    if (rc != 0) {
        ::close(socket);
        return -1;
    }
    return socket;
}

inline bool send_all(int socket, std::string_view bytes) {
    while (!bytes.empty()) {
        // A call may take only part of the bytes, so the rest is offered again. MSG_NOSIGNAL turns
        // a write to a closed peer into a false return, where SIGPIPE would end the test process.
        const auto n = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Everything until the peer closes, or until the wait runs out.
inline std::string read_to_close(int socket, std::chrono::milliseconds wait = kPatience) {
    std::string out;
    char buffer[4096];
    // Fixed once, so a peer that sends a byte now and then cannot stretch the wait.
    const auto until = std::chrono::steady_clock::now() + wait;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd poller{socket, POLLIN, 0};
        if (::poll(&poller, 1, static_cast<int>(left.count())) <= 0) break;
        const auto n = ::recv(socket, buffer, sizeof buffer, 0);
        // Zero is an orderly close, a negative value an error such as a reset; what arrived before
        // is kept in both cases.
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// One request on a fresh connection; the whole answer.
inline std::string exchange(std::uint16_t port, std::string_view request) {
    const int socket = connect_loopback(port);
    if (socket < 0) return "connect failed";
    // The result is not consulted: a server may refuse a long request early, and its answer is
    // still read.
    send_all(socket, request);
    auto answer = read_to_close(socket);
    ::close(socket);
    return answer;
}

// Skips the four separator bytes: in "A\r\n\r\nxy" the match is at 1 and the body starts at 5. An
// answer without a separator gives the same empty text as an empty body.
inline std::string body_of(const std::string& answer) {
    const auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// The iterator's own descriptor is counted each time, so compare two counts and do not read one
// alone.
inline std::size_t open_descriptor_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

}  // namespace orvel::testing
