#pragma once
// A signed-out account workspace and a dispatcher, for the Teams commands.
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/account_test_support.h"
#include "commands/fake_command_shell.h"

namespace orvel::testing {

class TeamsCommandsTest : public ::testing::Test {
protected:
    // The reply of a command that must succeed, as JSON (null after a failure).
    nlohmann::json call(std::string_view name, const nlohmann::json& arguments = nlohmann::json::object()) {
        auto reply = harness.call(name, arguments.dump());
        EXPECT_FALSE(reply.is_error) << reply.json;
        return reply.is_error ? nlohmann::json() : nlohmann::json::parse(reply.json);
    }
    std::string refusal(std::string_view name, const nlohmann::json& arguments = nlohmann::json::object()) {
        return rejection_text(harness.call(name, arguments.dump()));
    }

    AccountWorkspace workspace;
    CommandHarness harness;
};

}  // namespace orvel::testing
