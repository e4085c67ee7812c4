/*
 * Runs the lane settings commands by name through a command harness and checks the JSON or
 * rejection text that comes back. The fixture signs in one account, tests seed provider keys,
 * Quarn settings or Settings provider state straight into the workspace database, and a later
 * command call has to reflect those rows. Reads go through snapshot(), which returns both lanes,
 * while writes go through update() or updated(), which return the one lane that was saved. Seeding
 * must come before the call that should see it, since expectations look at the reply and not at
 * later state.
 */
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "account/account_test_support.h"
#include "commands/fake_command_shell.h"
#include "providers/provider_state.h"

namespace orvel {
namespace {

using testing::CommandHarness;
using testing::rejection_text;
using nlohmann::json;

// gtest builds a new fixture for every test, so rows and sign-in state do not carry over from one
// test to the next. Within a test all calls share the same workspace, and the order of calls
// matters.
class NativeLaneCommands : public ::testing::Test {
protected:
    // Account 42 is the owner that the seeding helpers write as 'account.42'. Changing the number
    // here without changing their SQL would leave the seeded rows belonging to another account.
    void SetUp() override { workspace_.sign_in(42); }

    // Returns the raw reply, so a test can examine a refusal. The settings travel under the
    // "input" argument, which is also the name quoted when the arguments cannot be read.
    CommandReply update(json input) {
        return harness_.call("update_native_lane_settings", json{{"input", std::move(input)}}.dump());
    }
    // Uses EXPECT because gtest's ASSERT macros need a function returning void. An error reply
    // therefore records a failure and yields a null value instead of ending the test.
    json snapshot() {
        const auto reply = harness_.call("read_native_lanes_snapshot");
        EXPECT_FALSE(reply.is_error) << reply.json;
        return reply.is_error ? json() : json::parse(reply.json);
    }
    // For updates that must succeed. Use update() when a refusal is the expected result.
    json updated(json input) {
        const auto reply = update(std::move(input));
        EXPECT_FALSE(reply.is_error) << reply.json;
        return reply.is_error ? json() : json::parse(reply.json);
    }
    // The digit makes both the entry id, 31 zeros plus the digit, and the credential reference, so
    // "1" gives "ref-1". Pass a single character, different for each entry in a test. A failed
    // ASSERT here leaves only this helper, and the calling test carries on.
    void add_entry(std::string digit, std::string provider, std::string label, std::string health,
                   std::string kind = "api_key", std::string status = "active") {
        ASSERT_TRUE(workspace_.db()
                        .run("INSERT INTO vault_entries VALUES ('account.42', ?1, ?2, ?3, 'Key', ?4, "
                             "'ORVEL_OS_PROVIDER_SECRET', ?5, 0, 0, ?6, '[]', 'unknown', NULL, 'd', 'local', "
                             "'desktop-only', 'local-only', ?7, 1, NULL, 't', 't', NULL)",
                             "vault.entry." + std::string(31, '0') + digit, provider, label, kind, "ref-" + digit,
                             health, status)
                        .has_value());
    }
    // Clears the table before inserting, so repeated calls replace the model instead of adding a
    // second row. Passing nullopt leaves no settings row at all, which is how a test gets an
    // account with no model chosen.
    void set_quarn_model(std::optional<std::string> model) {
        ASSERT_TRUE(workspace_.db().execute("DELETE FROM quarn_runtime_settings"));
        if (model) {
            ASSERT_TRUE(workspace_.db().run("INSERT INTO quarn_runtime_settings (owner_account_ref, id, model, "
                                            "max_context_messages, updated_at) VALUES ('account.42', 'default', ?1, "
                                            "24, 't')",
                                            *model));
        }
    }
    // Counts rows for all accounts, so zero proves that nothing was saved under any owner.
    std::int64_t rows() {
        return workspace_.db().query_scalar<std::int64_t>("SELECT COUNT(*) FROM native_lane_settings").value();
    }

    testing::AccountWorkspace workspace_;
    CommandHarness harness_;
};

TEST_F(NativeLaneCommands, AFreshAccountInheritsOnBothLanes) {
    const auto lanes = snapshot();
    // Compares the raw text because nlohmann::json sorts object keys when it parses, so member
    // order cannot be seen in the parsed value.
    EXPECT_TRUE(harness_.call("read_native_lanes_snapshot").json.starts_with(R"({"node":{"lane":"node","settings":)"));
    for (const auto* lane : {"node", "overwatch"}) {
        const auto& view = lanes[lane];
        EXPECT_EQ(view["lane"], lane);
        EXPECT_EQ(view["settings"]["providerId"], "inherit");
        EXPECT_EQ(view["settings"]["modelId"], "");
        EXPECT_EQ(view["inheritQuarn"], true);
        EXPECT_EQ(view["grokSelectable"], true);
        EXPECT_EQ(view["grokConnected"], false);
        EXPECT_EQ(view["readiness"], "not_connected");
        EXPECT_EQ(view["provider"]["status"], "unconfigured");
        EXPECT_EQ(view["models"], json::array());
        // The timestamp is filled in even though no row is stored, and only its suffix is fixed
        // enough to compare.
        EXPECT_TRUE(view["settings"]["updatedAt"].get<std::string>().ends_with("Z"));
    }
    EXPECT_EQ(lanes["overwatch"]["readinessMessage"],
              "Overwatch has no connected execution provider. Open Settings and connect one.");
    // Reading the defaults must not save them.
    EXPECT_EQ(rows(), 0);
}

// A provider verified in Settings that ORVEL Core cannot call is still a connected provider: an
// inheriting lane says it runs only on the three it can, not that nothing is connected.
TEST_F(NativeLaneCommands, AnInheritingLaneNamesASettingsProviderItCannotRunOn) {
    // Writes a complete state for account 42 from the defaults each time, so nothing set by an
    // earlier case leaks into the next. Only the provider, status and availability vary.
    const auto settings = [&](std::string provider, std::string status, bool available) {
        auto state = default_provider_state_for_owner(42);
        state.configured = true;
        state.provider = std::move(provider);
        state.method = "api_key";
        state.credential_ref = "provider-ref";
        state.status = std::move(status);
        state.assistant_available = available;
        ASSERT_TRUE(write_provider_state(workspace_.db(), state));
    };
    const std::string none = "Overwatch has no connected execution provider. Open Settings and connect one.";
    struct Case {
        std::string provider, status;
        bool available;
        std::string message;
    };
    const Case cases[] = {
        {"Anthropic", "verified", true,
         "Overwatch runs only on OpenAI, OpenRouter, or Grok / xAI; Anthropic from Settings is not one of them. "
         "Connect one in Settings or add a verified key in Vault."},
        {"Google Gemini", "oauth_connected", true,
         "Overwatch runs only on OpenAI, OpenRouter, or Grok / xAI; Google Gemini from Settings is not one of them. "
         "Connect one in Settings or add a verified key in Vault."},
        // Not verified: nothing is connected yet, as before.
        {"Anthropic", "stored_unverified", false, none},
    };
    for (const auto& c : cases) {
        settings(c.provider, c.status, c.available);
        const auto lanes = snapshot();
        EXPECT_EQ(lanes["overwatch"]["readiness"], "not_connected") << c.provider;
        EXPECT_EQ(lanes["overwatch"]["readinessMessage"], c.message) << c.provider << " " << c.status;
        // The same situation is worded per lane, so the node message must open with its own name
        // and not with Overwatch.
        EXPECT_EQ(lanes["node"]["readinessMessage"].get<std::string>().starts_with("ORVEL Node "), true);
    }

    // A lane pinned to a provider of its own is not told about the Settings provider.
    settings("Anthropic", "verified", true);
    // The loop ended on an unverified state, so Anthropic is stored as verified again first.
    // Without that the plain message would appear for an inheriting lane too, and this check would
    // not tell the two apart.
    const auto pinned = updated({{"lane", "overwatch"}, {"providerId", "openai"}, {"modelId", "gpt-4.1-mini"}});
    EXPECT_EQ(pinned["readinessMessage"], none);
    // Nor a lane that follows ORVEL Core onto a Vault key it can call.
    add_entry("1", "openai", "OpenAI", "unverified");
    // Only the overwatch lane was pinned above, so node still inherits. It moves from
    // not_connected to not_authorized because the new key exists but is unverified.
    EXPECT_EQ(snapshot()["node"]["readiness"], "not_authorized");
}

TEST_F(NativeLaneCommands, SavesInheritAndCanonicalProvidersAndRefusesOthers) {
    struct Case {
        json input;
        std::string outcome;  // the stored provider and model, or the refusal
    };
    // Provider ids are trimmed and matched without regard to case, so "  INHERIT " is stored as
    // inherit, and xai is stored as grok. Model ids are trimmed but keep inner spaces. An
    // inheriting lane may have an empty model, a pinned one may not. The lane name gets no such
    // leniency: "Node" fails while the arguments are being read.
    const Case cases[] = {
        {{{"lane", "node"}, {"providerId", "  INHERIT "}, {"modelId", "  any model  "}}, "inherit|any model"},
        {{{"lane", "node"}, {"providerId", ""}, {"modelId", ""}}, "inherit|"},
        {{{"lane", "node"}, {"providerId", " anthropic "}, {"modelId", "m"}},
         "anthropic is not an execution provider for ORVEL Node or Overwatch. Choose inherit, OpenAI, OpenRouter, "
         "or Grok / xAI."},
        {{{"lane", "node"}, {"providerId", "nonsense"}, {"modelId", "m"}},
         "nonsense is not an execution provider for ORVEL Node or Overwatch. Choose inherit, OpenAI, OpenRouter, "
         "or Grok / xAI."},
        // No credential at all: a model is taken unchecked.
        {{{"lane", "overwatch"}, {"providerId", "xai"}, {"modelId", " grok-x "}}, "grok|grok-x"},
        {{{"lane", "overwatch"}, {"providerId", "openai"}, {"modelId", ""}},
         "Choose a OpenAI model before pinning Overwatch."},
        {{{"lane", "node"}, {"providerId", "openrouter"}, {"modelId", ""}},
         "Choose a OpenRouter model before pinning ORVEL Node."},
        {{{"lane", "Node"}, {"providerId", "openai"}, {"modelId", ""}},
         "invalid args `input` for command `update_native_lane_settings`: unknown variant `Node`, expected `node` "
         "or `overwatch`"},
    };
    for (const auto& c : cases) {
        const auto reply = update(c.input);
        // Folds success and refusal into one string, so a case that is accepted when it should be
        // refused shows the stored pair in the failure output.
        std::string outcome = reply.is_error ? rejection_text(reply) : "";
        if (!reply.is_error) {
            const auto view = json::parse(reply.json);
            outcome = view["settings"]["providerId"].get<std::string>() + "|" +
                      view["settings"]["modelId"].get<std::string>();
        }
        EXPECT_EQ(outcome, c.outcome) << c.input.dump();
    }
    const auto lanes = snapshot();
    // The cases share one database. The later openai attempt on this lane was refused, so the
    // earlier grok row must still be in place.
    EXPECT_EQ(lanes["overwatch"]["settings"]["providerId"], "grok");
    EXPECT_EQ(lanes["overwatch"]["readiness"], "not_connected");
    EXPECT_EQ(lanes["overwatch"]["provider"]["status"], "unconfigured");
    EXPECT_EQ(lanes["overwatch"]["inheritQuarn"], false);
}

// Having a key and being allowed to run on it are separate: the entry counts as configured, but
// the lane stays short of ready until the key is verified.
TEST_F(NativeLaneCommands, AnUnverifiedEntryIsConnectedButNotAuthorised) {
    add_entry("1", "openai", "OpenAI", "unverified");
    const auto view = updated({{"lane", "overwatch"}, {"providerId", "openai"}, {"modelId", "gpt-4.1-mini"}});
    EXPECT_EQ(view["provider"]["configured"], true);
    EXPECT_EQ(view["provider"]["assistantAvailable"], false);
    EXPECT_EQ(view["provider"]["provider"], "OpenAI");
    EXPECT_EQ(view["provider"]["status"], "unverified");
    EXPECT_EQ(view["readiness"], "not_authorized");
    EXPECT_EQ(view["readinessMessage"],
              "Overwatch provider OpenAI is not authorised for execution. Open Settings and reconnect or verify it.");
    // The built-in entries: those for sign-in first, then those for keys, so one
    // that supports both is listed twice.
    const auto& models = view["models"];
    // The modes are a JSON array, so the search compares each element with the given string.
    const auto supports = [](const json& model, const char* mode) {
        const auto& auth = model["supportedAuthModes"];
        return std::find(auth.begin(), auth.end(), mode) != auth.end();
    };
    // Sets drop repeats within a mode. For rows A (oauth), B (both), B (both), C (key), oauth
    // holds A and B, keys holds B and C, and 2 + 2 matches the 4 rows.
    std::set<std::string> oauth, keys;
    for (const auto& model : models) {
        if (supports(model, "oauth")) oauth.insert(model["modelId"].get<std::string>());
        if (supports(model, "api_key")) keys.insert(model["modelId"].get<std::string>());
    }
    // An empty list would satisfy the size equation as 0 = 0 + 0, so it is ruled out first.
    ASSERT_FALSE(keys.empty()) << models.dump();
    ASSERT_EQ(models.size(), oauth.size() + keys.size()) << models.dump();
    // The first oauth.size() rows must support sign-in and the rest must support keys. In the
    // four-row example that means indexes 0 and 1, then 2 and 3.
    for (std::size_t i = 0; i < models.size(); ++i)
        EXPECT_TRUE(supports(models[i], i < oauth.size() ? "oauth" : "api_key")) << i << ": " << models.dump();
    EXPECT_EQ(rejection_text(update({{"lane", "overwatch"}, {"providerId", "openai"}, {"modelId", " "}})),
              "Choose a OpenAI model before pinning Overwatch.");
}

TEST_F(NativeLaneCommands, AVerifiedProviderChecksTheModelAgainstItsCatalog) {
    add_entry("1", "openai", "OpenAI", "verified");
    // With a verified key the empty model is refused by a different check, hence wording unlike
    // that for an unverified key.
    EXPECT_EQ(rejection_text(update({{"lane", "overwatch"}, {"providerId", "openai"}, {"modelId", ""}})),
              "Choose a Quarn model before saving.");
    EXPECT_EQ(rejection_text(update({{"lane", "overwatch"}, {"providerId", "openai"}, {"modelId", "unlisted-9"}})),
              "'unlisted-9' is not available for OpenAI with api_key authentication. Choose a listed model, or "
              "enable Advanced custom model ID to save an unlisted model.");
    // Neither refusal may leave a row behind.
    EXPECT_EQ(rows(), 0);
    // The flag lifts only the listing requirement; the model id is still trimmed before it is
    // stored.
    const auto custom = updated(
        {{"lane", "overwatch"}, {"providerId", "openai"}, {"modelId", " unlisted-9 "}, {"allowCustomModel", true}});
    EXPECT_EQ(custom["settings"]["modelId"], "unlisted-9");
    EXPECT_EQ(custom["readiness"], "ready");
    EXPECT_EQ(custom["readinessMessage"], "Overwatch is ready on OpenAI \u00b7 unlisted-9.");
    EXPECT_FALSE(custom["models"].empty());
    // Takes a model from the reply itself, so the test does not depend on a particular catalog
    // entry. The next update leaves the custom flag out and must pass on the listing alone.
    const auto listed = custom["models"][0]["modelId"].get<std::string>();
    const auto reply = update({{"lane", "overwatch"}, {"providerId", "openai"}, {"modelId", listed}});
    // ordered_json keeps members in the order they were written, which the key comparison below
    // relies on.
    const auto view = nlohmann::ordered_json::parse(reply.json);
    EXPECT_EQ(view["executionReady"], true);
    std::vector<std::string> keys;
    for (const auto& [key, value] : view.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"lane", "settings", "provider", "models", "grokSelectable",
                                              "grokConnected", "executionReady", "readiness", "readinessMessage",
                                              "inheritQuarn"}));
    EXPECT_FALSE(view["provider"].contains("credentialRef"));
    // Searches the whole provider text for the reference add_entry made from digit "1", so it
    // would also be caught under another member name.
    EXPECT_EQ(view["provider"].dump().find("ref-1"), std::string::npos);
}

TEST_F(NativeLaneCommands, AnInheritingLaneFollowsTheQuarnModel) {
    add_entry("1", "grok", "Grok", "verified");
    // The key is verified but no Quarn model exists, which isolates the missing model as the one
    // thing stopping the lane.
    set_quarn_model(std::nullopt);
    auto lanes = snapshot();
    EXPECT_EQ(lanes["node"]["readiness"], "model_missing");
    EXPECT_EQ(lanes["node"]["readinessMessage"],
              "ORVEL Node has no execution model selected. Open Settings and choose a model.");
    // Being connected depends on the key and not on the model, so it holds before the lane is
    // ready.
    EXPECT_EQ(lanes["node"]["grokConnected"], true);
    set_quarn_model("grok-4");
    // No lane update happens between the two snapshots, so the change shows that an inheriting
    // lane picks up the Quarn model when it is read.
    lanes = snapshot();
    EXPECT_EQ(lanes["node"]["readiness"], "ready");
    EXPECT_EQ(lanes["node"]["provider"]["model"], "grok-4");
    EXPECT_EQ(lanes["node"]["readinessMessage"], "ORVEL Node is ready on Grok \u00b7 grok-4.");
}

TEST_F(NativeLaneCommands, AnAuthorityChangedMidUpdateIsRefusedAfterTheRowIsWritten) {
    // The row must exist before the trigger is created. The trigger fires on UPDATE, so a first
    // save that only inserts would not set it off.
    const auto first = updated({{"lane", "node"}, {"providerId", "openai"}, {"modelId", "first"}});
    ASSERT_EQ(first["settings"]["modelId"], "first");
    // A trigger stands in for a sign-in that lands while the update runs.
    ASSERT_TRUE(workspace_.db().execute(
        "CREATE TRIGGER authority_moves AFTER UPDATE ON native_lane_settings BEGIN "
        "UPDATE ombrel_account_authority SET authority_revision = authority_revision + 1; END"));
    EXPECT_EQ(rejection_text(update({{"lane", "node"}, {"providerId", "openai"}, {"modelId", "second"}})),
              "account_authority_changed: retry under the current account");
    // Removed so that later statements cannot move the authority revision again.
    ASSERT_TRUE(workspace_.db().execute("DROP TRIGGER authority_moves"));
    // The row of the account the update began with is already written.
    EXPECT_EQ(workspace_.db().query_scalar<std::string>("SELECT model_id FROM native_lane_settings").value(), "second");
    EXPECT_EQ(workspace_.db().query_scalar<std::string>("SELECT owner_account_ref FROM native_lane_settings").value(),
              "account.42");

    workspace_.sign_out();
    const std::string denied(kAccountAuthoritySignInRequired);
    EXPECT_EQ(rejection_text(harness_.call("read_native_lanes_snapshot")), denied);
    // These settings are accepted for a signed-in account, so the refusal can only come from the
    // missing sign-in.
    EXPECT_EQ(rejection_text(update({{"lane", "node"}, {"providerId", "inherit"}, {"modelId", ""}})), denied);
}

}  // namespace
}  // namespace orvel
