/*
 * Checks how a lane settings update is read from JSON: which forms of the lane are accepted, the
 * exact error text for the others, and how the provider id and the custom model flag come through.
 */
#include "native_lanes/native_lane_settings.h"

#include <gtest/gtest.h>

namespace orvel {
namespace {

TEST(NativeLaneSettingsUpdate, ReadsTheLaneByItsExactNameOrTheOneMemberForm) {
    // Wraps the lane in an otherwise valid update, so the lane alone decides the outcome. The
    // absent flag reads as false, so no +custom appears.
    const auto read = [](const char* lane) {
        auto value = nlohmann::json::parse(R"({"providerId":"openai","modelId":"m"})");
        value["lane"] = nlohmann::json::parse(lane);
        auto update = NativeLaneSettingsUpdate_deserialize_value(value);
        return update ? std::string(native_lane_name(update->lane)) + (update->allow_custom_model ? "+custom" : "")
                      : update.error();
    };
    struct Case {
        const char* lane;
        std::string outcome;
    };
    // Names are matched with their case. A map counts as a lane when it has a single key whose
    // value is null: {"node":1} fails on the value, and two keys fail on the size.
    const Case cases[] = {
        {R"("node")", "node"},
        {R"("overwatch")", "overwatch"},
        {R"("Node")", "unknown variant `Node`, expected `node` or `overwatch`"},
        {"5", "invalid type: integer `5`, expected string or map"},
        {"null", "invalid type: null, expected string or map"},
        {"[]", "invalid type: sequence, expected string or map"},
        {R"({"node":null})", "node"},
        {R"({"nodes":null})", "unknown variant `nodes`, expected `node` or `overwatch`"},
        {R"({"node":1})", "invalid type: integer `1`, expected unit"},
        {R"({"a":null,"b":null})", "invalid value: map, expected map with a single key"},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.lane), c.outcome) << c.lane;

    const auto custom = NativeLaneSettingsUpdate_deserialize_value(nlohmann::json::parse(
        R"({"lane":"overwatch","providerId":" x ","modelId":"m","allowCustomModel":true})"));
    ASSERT_TRUE(custom);
    EXPECT_TRUE(custom->allow_custom_model);
    // Reading does not trim the provider id.
    EXPECT_EQ(custom->provider_id, " x ");
    EXPECT_EQ(NativeLaneSettingsUpdate_deserialize_value(nlohmann::json::parse(R"({"lane":"node","modelId":"m"})"))
                  .error(),
              "missing field `providerId`");
}

}  // namespace
}  // namespace orvel
