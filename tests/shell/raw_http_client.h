#pragma once
// A bare HTTP/1.1 client for the shell tests: every header is written as given, so
// tests can send the wrong Host, a foreign Origin or no token at all.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "fixtures/wait_until.h"

namespace orvel::testing {

struct RawResponse {
    int status = 0;
    std::string head;
    std::string body;
};

class RawConnection {
public:
    explicit RawConnection(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool is_open() const { return fd_ >= 0; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    void send_text(std::string_view text) {
        while (!text.empty()) {
            auto sent = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
            if (sent <= 0) return;
            text.remove_prefix(static_cast<std::size_t>(sent));
        }
    }

    // Reads until `needle` appears in what was received, the peer closes, or the time is up.
    std::string read_until(std::string_view needle, std::chrono::milliseconds limit = kPatience) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        // Nothing comes on a connection that never opened.
        while (fd_ >= 0 && received_.find(needle) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char chunk[4096];
            auto n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                peer_closed_ = true;
                break;
            }
            received_.append(chunk, static_cast<std::size_t>(n));
        }
        return received_;
    }

    // Whether a read ended because the peer closed the connection (or reset it).
    bool peer_closed() const { return peer_closed_; }

    // Reads until `needle` has appeared `count` times.
    std::string read_until_count(std::string_view needle, std::size_t count,
                                 std::chrono::milliseconds limit = kPatience) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        auto occurrences = [&] {
            std::size_t n = 0;
            for (auto at = received_.find(needle); at != std::string::npos; at = received_.find(needle, at + 1)) ++n;
            return n;
        };
        while (fd_ >= 0 && occurrences() < count) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char chunk[4096];
            auto n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            received_.append(chunk, static_cast<std::size_t>(n));
        }
        return received_;
    }

    const std::string& received() const { return received_; }

private:
    int fd_ = -1;
    std::string received_;
    bool peer_closed_ = false;
};

// One request with "Connection: close"; `headers` holds whole lines ending in CRLF.
inline RawResponse raw_request(std::uint16_t port, std::string_view method, std::string_view target,
                               std::string_view headers, std::string_view body = {}) {
    RawConnection connection(port);
    std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n" + std::string(headers);
    if (!body.empty() || method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "Connection: close\r\n\r\n";
    request += body;
    connection.send_text(request);
    std::string text = connection.read_until("\x01never\x01");
    RawResponse response;
    auto head_end = text.find("\r\n\r\n");
    if (text.size() >= 12 && text.rfind("HTTP/1.1 ", 0) == 0) response.status = std::stoi(text.substr(9, 3));
    if (head_end != std::string::npos) {
        response.head = text.substr(0, head_end);
        response.body = text.substr(head_end + 4);
    }
    return response;
}

}  // namespace orvel::testing
