#pragma once
// The model the seasoned workspace's Quarn turns talk to: an OpenAI-style chat
// service on loopback that serves its model catalogue (which the provider
// verification reads) and answers every chat request at once, with a call of
// the memory tool when the request offers it and asks for one (the prompt
// says "look it up"), else with text. It keeps nothing of what it was asked.
#include <atomic>
#include <cstddef>
#include <string>

#include "fixtures/loopback_http_server.h"

namespace orvel::seasoned {

class SeasonedProvider {
public:
    SeasonedProvider();
    // "http://127.0.0.1:<port>": the value for ORVEL_OPENAI_BASE_URL.
    std::string base_url() const { return http_.base_url(); }
    std::size_t answers() const { return answers_.load(); }

private:
    testing::LoopbackHttpServer http_;
    std::atomic<std::size_t> answers_{0};
};

}  // namespace orvel::seasoned
