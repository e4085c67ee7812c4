#pragma once
// The Python phone stand-in of tests/fixtures: one JSON job in, one JSON answer out.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "test_paths.h"

namespace orvel::testing {

inline nlohmann::json phone(std::string_view command, const nlohmann::json& job) {
    platform::ProcessSpec spec;
    spec.argv = {"/usr/bin/python3", ORVEL_PHONE_CLIENT, std::string(command)};
    spec.stdin_text = job.dump();
    spec.timeout = std::chrono::seconds(30);
    auto result = platform::run_process(spec);
    EXPECT_TRUE(result && result->succeeded()) << (result ? result->standard_error : result.error());
    if (!result || !result->succeeded()) return nullptr;
    return nlohmann::json::parse(result->standard_output);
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
