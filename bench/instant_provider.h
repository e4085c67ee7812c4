#pragma once
// A loopback OpenAI-style chat provider that answers every POST at once with a
// streamed answer, then closes. With tool_answers N, requests cycle through N
// answers that each call one tool on <notes>/note-<k>.txt, then one text answer;
// with 0 every answer is text.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "bench_loopback.h"

namespace orvel::bench {

class InstantProvider {
public:
    explicit InstantProvider(int tool_answers = 0, std::string tool_name = "fs.read", std::string notes = "/notes")
        : tool_answers_(tool_answers), tool_name_(std::move(tool_name)), notes_(std::move(notes)) {
        listener_ = open_loopback_listener(64, port_);
        worker_ = std::thread([this] { serve(); });
    }
    ~InstantProvider() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        worker_.join();
    }
    InstantProvider(const InstantProvider&) = delete;
    InstantProvider& operator=(const InstantProvider&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    void serve() {
        static const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
        const std::string text_answer =
            head +
            "data: {\"id\":\"r1\",\"model\":\"gpt-bench\",\"choices\":[{\"delta\":{\"content\":\"All done.\"}}]}\n\n"
            "data: [DONE]\n\n";
        std::vector<std::string> tool_answers;
        for (int k = 0; k < tool_answers_; ++k)
            tool_answers.push_back(
                head + "data: {\"id\":\"r1\",\"model\":\"gpt-bench\",\"choices\":[{\"delta\":{\"tool_calls\":[{"
                       "\"index\":0,\"id\":\"call-" + std::to_string(k) + "\",\"type\":\"function\",\"function\":{"
                       "\"name\":\"" + tool_name_ + "\",\"arguments\":\"{\\\"path\\\":\\\"" + notes_ + "/note-" +
                std::to_string(k) + ".txt\\\"}\"}}]}}]}\n\ndata: [DONE]\n\n");
        std::uint64_t served = 0;
        while (!stopping_) {
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) return;
            // The request ends with its JSON body; a closing brace at the end of a read is enough here.
            std::string request;
            char buffer[16384];
            while (true) {
                const auto n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
                const auto end_of_head = request.find("\r\n\r\n");
                if (end_of_head != std::string::npos && request.back() == '}') break;
            }
            const auto position = static_cast<int>(served++ % static_cast<std::uint64_t>(tool_answers_ + 1));
            const std::string& answer = position < tool_answers_ ? tool_answers[static_cast<std::size_t>(position)]
                                                                 : text_answer;
            for (std::size_t sent = 0; sent < answer.size();) {
                const auto n = ::send(client, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::shutdown(client, SHUT_RDWR);
            ::close(client);
        }
    }

    int tool_answers_ = 0;
    std::string tool_name_;
    std::string notes_;  // plain path characters only: it is written into JSON unescaped
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_ = false;
    std::thread worker_;
};

}  // namespace orvel::bench
