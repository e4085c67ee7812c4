// The phone stand-in's own checks of what the desktop serves it: every event's
// hash, signature and link to the one before, recomputed without our code, and
// where the phone's next push continues its stream.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ombrel/ledger/continuity_ledger_fixture.h"
#include "ombrel/identity/ombrel_public_key.h"
#include "phone_client.h"

namespace orvel::testing {
namespace {

class PhoneClientEventChecks : public ContinuityLedgerWorkspace {};

TEST_F(PhoneClientEventChecks, VerifiesTheDesktopsChainAndFindsTheStreamHead) {
    const auto desk = identity();
    auto appended = append("stream.phone.one", {sample_change("evt.one", "project.one", nullptr),
                                                sample_change("evt.two", "project.two", nullptr),
                                                sample_change("evt.three", "project.three", nullptr)});
    ASSERT_TRUE(appended) << appended.error();
    nlohmann::json served = nlohmann::json::array();
    for (const auto& event : *appended)
        served.push_back(nlohmann::json::parse(ContinuityEventEnvelope_to_json_string(event).value()));
    const auto key = OmbrelPublicKey_serialize(desk.public_key);

    const auto checked = phone("verify-events", {{"events", served}, {"desktopKey", key}});
    ASSERT_EQ(checked["ok"], true) << checked.dump();
    ASSERT_EQ(checked["events"].size(), 3u);

    struct Case {
        const char* what;
        std::function<void(nlohmann::json&)> change;
        const char* failing;  // the check of the second event that fails
    };
    const std::vector<Case> cases = {
        {"a changed payload", [](nlohmann::json& e) { e[1]["payload"]["data"]["title"] = "other"; }, "contentHash"},
        {"a changed signature", [](nlohmann::json& e) { e[1]["signature"]["value"] = e[0]["signature"]["value"]; },
         "signature"},
        {"a broken link", [](nlohmann::json& e) { e[1]["integrity"]["previousEventHash"] = std::string(64, 'b'); },
         "chain"},
    };
    for (const auto& each : cases) {
        auto tampered = served;
        each.change(tampered);
        const auto refused = phone("verify-events", {{"events", tampered}, {"desktopKey", key}});
        EXPECT_EQ(refused["ok"], false) << each.what;
        EXPECT_EQ(refused["events"][1][each.failing], false) << each.what << " " << refused.dump();
        EXPECT_EQ(refused["events"][0]["signature"], true) << each.what;
    }

    // The next push goes after the highest event served on the stream, linked to it.
    const auto head = phone("stream-head", {{"events", served}, {"streamId", "stream.phone.one"}});
    EXPECT_EQ(head["sequence"], 3);
    EXPECT_EQ(head["contentHash"], appended->back().integrity.content_hash);
    EXPECT_TRUE(phone("stream-head", {{"events", served}, {"streamId", "stream.other"}})["sequence"].is_null());
}

}  // namespace
}  // namespace orvel::testing
