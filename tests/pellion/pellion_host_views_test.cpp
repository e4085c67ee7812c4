/*
 * Pins the JSON exchanged with the host in both directions: views written out from structs, and
 * list arguments read back into structs. Comparisons against whole strings also fix the order of
 * members, while those that parse the output first check content alone. On the reading side,
 * results carry either a value or an error text, and an absent list is a valid value distinct from
 * a failure.
 */
#include "pellion/pellion_host_views.h"
#include "pellion/pellion_record_reader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace orvel {
namespace {

using json = nlohmann::json;

TEST(HostViews, OmittedMembersAndNulls) {
    // An unset optional drops its member entirely instead of writing null, whereas an empty event
    // list is still written as [].
    EXPECT_EQ(write_pellion_transcript_page({{json{{"seq", 1}}}, false, std::nullopt}),
              R"({"events":[{"seq":1}],"hasEarlier":false})");
    EXPECT_EQ(write_pellion_transcript_page({{}, true, 40}), R"({"events":[],"hasEarlier":true,"activeContextStartSeq":40})");
    EXPECT_EQ(write_pellion_project_discovery({"h", {{"app", "/p/app"}}}),
              R"({"host":"h","projects":[{"name":"app","path":"/p/app"}]})");
    EXPECT_EQ(write_pellion_model_entry(pellion_models()[6]),
              "{\"id\":\"gpt-5.6-luna\",\"label\":\"GPT-5.6 Luna\",\"runtime\":\"codex\",\"role\":\"research \u00B7 recon\"}");
}

TEST(HostViews, ConnectionsDeriveReadinessFromTheState) {
    PellionRuntimeConnection connection{.runtime = "codex", .label = "Codex", .installed = true,
                                        .state = PellionReadinessState::sign_in_required};
    auto value = json::parse(write_pellion_runtime_connection(connection));
    EXPECT_EQ(value["executionAvailable"], false);
    EXPECT_EQ(value["ready"], false);
    EXPECT_EQ(value["state"], "sign-in-required");
    connection.state = PellionReadinessState::ready;
    value = json::parse(write_pellion_runtime_connection(connection));
    EXPECT_EQ(value["executionAvailable"], true);
    EXPECT_EQ(value["ready"], true);
    // A value outside the named states falls back to "not-installed", even though this connection
    // still has installed set to true: the text follows the state, not that flag.
    connection.state = static_cast<PellionReadinessState>(7);
    EXPECT_EQ(json::parse(write_pellion_runtime_connection(connection))["state"], "not-installed");

    PellionStatusSnapshot status{.online = true, .hud = "listening", .active_model_id = "claude-fable-5",
                                 .connections = {connection, connection, connection}};
    auto snapshot = json::parse(write_pellion_status_snapshot(status));
    EXPECT_FALSE(snapshot.contains("pendingModelId"));
    EXPECT_EQ(snapshot["connections"].size(), 3u);
    // No delegate was set on the status, yet the object is written in full with its default
    // values, unlike the pending model id, which disappears when unset.
    EXPECT_EQ(snapshot["delegate"], (json{{"enabled", false}, {"readyRuntimeCount", 0}, {"routingSummary", ""}}));
    status.pending_model_id = "gpt-5.6-sol";
    EXPECT_TRUE(json::parse(write_pellion_status_snapshot(status)).contains("pendingModelId"));

    const auto option = write_pellion_runtime_option({.id = "codex", .label = "Codex", .state = "ready"});
    // The search is case-sensitive, so the "modelId" check below cannot be satisfied by
    // "availableModelIds", whose M is a capital.
    EXPECT_EQ(option.find("availableModelIds"), std::string::npos);
    EXPECT_EQ(option.find("modelId"), std::string::npos);
    const auto host = json::parse(write_pellion_runtime_host({.id = "local", .label = "This computer", .local = true}));
    EXPECT_FALSE(host.contains("sshHost"));
    EXPECT_EQ(write_pellion_usage_window({.runtime = "codex", .used_percent = 60, .remaining_percent = 40,
                                          .window_label = "5h"}),
              R"({"runtime":"codex","usedPercent":60,"remainingPercent":40,"windowLabel":"5h"})");
}

TEST(HostRequests, ListArgumentsFailWholeOnTheFirstBadElement) {
    // A missing argument and an explicit JSON null both succeed with an empty optional, while an
    // object in place of the list is an error.
    EXPECT_EQ(read_pellion_machines_argument(nullptr).value(), std::nullopt);
    const auto null_value = json(nullptr);
    EXPECT_EQ(read_pellion_machines_argument(&null_value).value(), std::nullopt);
    const auto object = json::object();
    EXPECT_FALSE(read_pellion_machines_argument(&object));
    // An element may be an object or an array holding the fields by position, and both forms can
    // be mixed in one list. The extra "runtime" key is ignored.
    const auto machines = json::parse(R"([{"id":"m","label":"M","sshHost":"h","runtime":"codex"},["n","N","g"]])");
    EXPECT_EQ(read_pellion_machines_argument(&machines).value(),
              (std::vector<RuntimeHostRequest>{{"m", "M", "h"}, {"n", "N", "g"}}));
    const auto bad_element = json::parse(R"([7])");
    EXPECT_EQ(read_pellion_machines_argument(&bad_element).error(),
              "invalid type: integer `7`, expected struct RuntimeHostRequest");

    // Duplicate keys have to be caught while reading the text, since json::parse keeps a single
    // value per key and the repetition would be lost.
    EXPECT_EQ(parse_pellion_record_text(R"({"role":"user","role":"system","content":""})").error(),
              "duplicate field `role`");
    // The first message is valid, but the second lacks its content and the whole list fails; no
    // partial result is returned.
    const auto messages = json::parse(R"([{"role":"user","content":"hi","name":"x"},{"role":"user"}])");
    EXPECT_EQ(read_pellion_messages_argument(&messages).error(), "missing field `content`");
    const auto one = json::parse(R"([{"role":"user","content":"hi","name":"x"}])");
    EXPECT_EQ(read_pellion_messages_argument(&one).value(), (std::vector<PellionNativeMessage>{{"user", "hi"}}));
}

}  // namespace
}  // namespace orvel
