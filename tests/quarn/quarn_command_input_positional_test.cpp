// The Quarn inputs' array forms: the first required position without an
// element is named, elements are read before a surplus is judged.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quarn/commands/quarn_command_inputs.h"

namespace orvel {
namespace {

// Gives an empty string for a success, so one comparison covers both outcomes. It is a template
// because each decoder returns its own record type.
template <class Decoded>
std::string error_of(const Result<Decoded>& decoded) {
    return decoded ? std::string() : decoded.error();
}

TEST(CommandInputPositional, QuarnInputsInTheirArrayForms) {
    using nlohmann::json;
    const auto settings = [](const char* text) { return error_of(quarn::decode_quarn_runtime_settings_input(json::parse(text))); };
    // The 14 elements are an allowed length, as the last flag may be left out. The fault is the
    // value at position 5.
    EXPECT_EQ(settings(R"(["m",1,1,1,1,30.5,1,1,1,1,1,1,1,"ask"])"),
              "invalid type: floating point `30.5`, expected i64");
    // All 15 positions are filled correctly, so the sixteenth element is what gets refused.
    EXPECT_EQ(settings(R"(["m",1,1,1,1,1,1,1,1,1,1,1,1,"ask",true,"x"])"),
              "invalid length 16, expected fewer elements in array");

    const auto skill = [](const char* text) { return error_of(quarn::decode_quarn_skill_input(json::parse(text))); };
    EXPECT_EQ(skill(R"([null,"n","t","md",[]])"), "invalid length 5, expected struct QuarnSkillInput with 6 elements");
    // A null at the first position stands for no id and still uses up its place.
    const auto no_id = quarn::decode_quarn_skill_input(json::parse(R"([null,"n","t","md",["fs.read"],true])"));
    ASSERT_TRUE(no_id) << no_id.error();
    EXPECT_FALSE(no_id->skill_id);
    EXPECT_EQ(no_id->tool_allowlist, std::vector<std::string>{"fs.read"});

    // url (7) and enabled (8) are required after the three defaulted lists.
    const json server = json::array({"id", "n", "stdio", nullptr, json::array(), json::object(), json::array(), nullptr, true});
    // The number in the message is the missing position, not the array's length. With n = 4,
    // positions 4 to 6 take their defaults and 7 is named; with n = 8 the null url counts as
    // present and 8 is named.
    for (std::size_t n = 4; n <= 8; ++n) {
        json shorter = json::array();
        for (std::size_t i = 0; i < n; ++i) shorter.push_back(server[i]);
        EXPECT_EQ(error_of(quarn::decode_quarn_mcp_server_input(shorter)),
                  "invalid length " + std::to_string(n < 8 ? 7 : 8) +
                      ", expected struct QuarnMcpServerInput with 9 elements")
            << n;
    }
    EXPECT_EQ(error_of(quarn::decode_quarn_mcp_server_input(server)), "");
    auto env = server;
    // Position 5 wants a map, so even an empty array is refused.
    env[5] = json::array();
    EXPECT_EQ(error_of(quarn::decode_quarn_mcp_server_input(env)), "invalid type: sequence, expected a map");
    env[5] = json{{"A", 5}};
    EXPECT_EQ(error_of(quarn::decode_quarn_mcp_server_input(env)), "invalid type: integer `5`, expected a string");

    const auto turn = quarn::decode_quarn_turn_input(json::parse(R"([null,"hi",null,null])"));
    ASSERT_TRUE(turn) << turn.error();
    // These are optionals, so the test is for the absence of a value; a stored false would fail
    // it.
    EXPECT_FALSE(turn->conversation_id || turn->request_id || turn->allow_memory_read);
    // There is a surplus fifth element as well, but the wrong type at position 0 is met first.
    EXPECT_EQ(error_of(quarn::decode_quarn_turn_input(json::parse(R"([5,"hi",null,null,"x"])"))),
              "invalid type: integer `5`, expected a string");

    // A string of digits is not converted to a number.
    EXPECT_EQ(error_of(quarn::decode_canonical_memory_read_input(json::parse(R"(["q","5"])"))),
              R"(invalid type: string "5", expected usize)");
}

}  // namespace
}  // namespace orvel
