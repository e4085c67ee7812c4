#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "pellion/native/pellion_quarn_provider.h"
#include "quarn/commands/quarn_command_frame.h"
#include "quarn/commands/quarn_model_commands.h"
#include "quarn/commands/quarn_store_commands.h"
#include "quarn/model_catalog/quarn_model_catalog.h"
#include "quarn/quarn_command_fixture.h"

namespace orvel {
namespace {

class QuarnSettingsCommands : public testing::QuarnCommandFixture {
protected:
    std::string status = "verified";

    void connect_provider(std::string provider, std::string method) {
        context.store->vault_credentials = [this, provider, method](db::Connection&, std::string_view)
            -> Result<std::optional<QuarnVaultCredential>> {
            return QuarnVaultCredential{provider, method, "vault-ref", status};
        };
    }

    static quarn::QuarnRuntimeSettingsCommandInput settings(std::string model = "gpt-5", bool custom = false) {
        quarn::QuarnRuntimeSettingsCommandInput input;
        input.settings.model = std::move(model);
        input.allow_custom_model = custom;
        return input;
    }
};

TEST_F(QuarnSettingsCommands, SettingsAreCheckedAgainstTheModelsAndTheirBounds) {
    connect_provider("OpenAI", "oauth");
    using Change = std::function<void(quarn::QuarnRuntimeSettingsCommandInput&)>;
    struct Case {
        std::string_view what;
        Change change;
        std::string error;  // empty: saved
    };
    const std::vector<Case> cases = {
        {"context 0", [](auto& in) { in.settings.max_context_messages = 0; },
         "Quarn context message limit must be between 1 and 80"},
        {"context 81", [](auto& in) { in.settings.max_context_messages = 81; },
         "Quarn context message limit must be between 1 and 80"},
        {"context 1", [](auto& in) { in.settings.max_context_messages = 1; }, ""},
        {"context 80", [](auto& in) { in.settings.max_context_messages = 80; }, ""},
        {"tool output 999", [](auto& in) { in.settings.context_tool_output_chars = 999; },
         "Quarn tool context output characters must be between 1000 and 64000"},
        {"tool output 64000", [](auto& in) { in.settings.context_tool_output_chars = 64000; }, ""},
        {"run timeout 86400", [](auto& in) { in.settings.run_timeout_seconds = 86400; }, ""},
        {"run timeout 86401", [](auto& in) { in.settings.run_timeout_seconds = 86401; },
         "Quarn run timeout must be between 1 and 86400"},
        {"posture allow", [](auto& in) { in.settings.mutating_approval_mode = "allow"; },
         "Quarn mutating-tool posture must be ask or deny"},
        {"blank model", [](auto& in) { in.settings.model = "   "; in.allow_custom_model = true; },
         "Choose a Quarn model before saving."},
        {"unlisted model", [](auto& in) { in.settings.model = "gpt-5.5-pro"; },
         "'gpt-5.5-pro' is not available for OpenAI with oauth authentication. Choose a listed model, or enable "
         "Advanced custom model ID to save an unlisted model."},
        {"custom model allowed", [](auto& in) { in.settings.model = " my-model "; in.allow_custom_model = true; }, ""},
    };
    for (const auto& c : cases) {
        auto input = settings();
        c.change(input);
        auto saved = quarn::update_quarn_runtime_settings(context, input);
        EXPECT_EQ(saved ? std::string() : saved.error(), c.error) << c.what;
    }
    const auto snapshot = quarn::read_quarn_runtime_snapshot(context);
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->settings.model, "my-model");
    EXPECT_EQ(snapshot->settings.run_timeout_seconds, 7200);
}

TEST_F(QuarnSettingsCommands, ModelsAreListedOnlyForADispatchableProvider) {
    auto none = quarn::list_quarn_models(context);
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());

    connect_provider("OpenAI", "oauth");
    status = "needs_setup";
    EXPECT_TRUE(quarn::list_quarn_models(context)->empty());

    status = "oauth_connected";
    ASSERT_TRUE(quarn::run_under_quarn_authority(context, [](QuarnStore& store, const AccountAuthority&) {
        return quarn::replace_cached_quarn_models(
            store.connection, store.owner_account_ref, "OpenAI", "oauth",
            {quarn::build_model_option_from_strings("gpt-9", "GPT-9", "oauth"),
             quarn::build_model_option_from_strings("gpt-5.5-pro", "Pro", "oauth")});
    }));
    auto listed = quarn::list_quarn_models(context);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 14u);
    EXPECT_EQ(listed->back().model_id, "gpt-9");
    EXPECT_EQ(listed->back().source, "cache");
}

TEST_F(QuarnSettingsCommands, PellionProviderOptionNamesTheState) {
    auto unconfigured = quarn::read_pellion_provider_runtime_option(context);
    ASSERT_TRUE(unconfigured) << unconfigured.error();
    EXPECT_EQ(unconfigured->state, "not-configured");
    EXPECT_EQ(unconfigured->label, "Connected provider");
    EXPECT_EQ(unconfigured->model_label, unconfigured->model_id);

    // Usable by status, but the token can no longer be loaded.
    connect_provider("  ", "oauth");
    status = "oauth_connected";
    auto oauth = quarn::read_pellion_provider_runtime_option(context);
    ASSERT_TRUE(oauth) << oauth.error();
    EXPECT_EQ(oauth->state, "reconnect-required");
    EXPECT_EQ(oauth->label, "Connected provider");
    EXPECT_FALSE(oauth->ready);

    EXPECT_EQ(quarn::resolve_pellion_provider_model(context, std::string("  "))->value().model_id, "openai/gpt-4.1-mini");
    connect_provider("Codex", "oauth");
    EXPECT_EQ(quarn::resolve_pellion_provider_model(context, std::nullopt)->value().model_id, "gpt-5.6-luna");
    EXPECT_EQ(quarn::resolve_pellion_provider_model(context, std::string("nope"))->error().text,
              "'nope' is not available for Codex with oauth authentication. Choose a listed model, or enable "
              "Advanced custom model ID to save an unlisted model.");
    status = "needs_setup";
    EXPECT_EQ(quarn::resolve_pellion_provider_model(context, std::nullopt).error(),
              "Pellion needs a connected AI provider. Open Settings to connect and verify one.");
}

TEST_F(QuarnSettingsCommands, ConversationsAndIdentity) {
    struct TitleCase {
        std::optional<std::string> title;
        std::string error;
    };
    const TitleCase titles[] = {
        {std::nullopt, ""},
        {std::string(180, 't'), ""},
        {std::string(181, 't'), "Conversation title exceeds 180 characters"},
        {[] {
             std::string text;
             for (int i = 0; i < 61; ++i) text += "\xE2\x82\xAC";
             return text;
         }(),
         "Conversation title exceeds 180 characters"},
        {std::string("   "), "Conversation title is required"},
    };
    for (const auto& c : titles) {
        auto created = quarn::create_quarn_conversation(context, {c.title});
        EXPECT_EQ(created ? std::string() : created.error(), c.error) << c.title.value_or("<none>").size();
    }
    auto created = quarn::create_quarn_conversation(context, {std::nullopt}).value();
    EXPECT_EQ(created.title, "New Quarn conversation");
    EXPECT_EQ(created.status, "open");

    auto view = quarn::read_quarn_conversation(context, "  " + created.conversation_id + "\t");
    ASSERT_TRUE(view) << view.error();
    EXPECT_FALSE(view->summary.last_message_at);
    EXPECT_TRUE(view->messages.empty());

    workspace.sign_in(43);
    auto foreign = quarn::read_quarn_conversation(context, created.conversation_id);
    ASSERT_FALSE(foreign);
    EXPECT_TRUE(foreign.error().starts_with("Unable to load Quarn conversation: ")) << foreign.error();

    auto identity = quarn::update_quarn_identity(context, {" Quarn ", std::string("   "), std::nullopt, " calm "});
    ASSERT_TRUE(identity) << identity.error();
    EXPECT_EQ(identity->display_name, "Quarn");
    EXPECT_FALSE(identity->avatar_uri);
    EXPECT_EQ(identity->personality, "calm");
}

}  // namespace
}  // namespace orvel
