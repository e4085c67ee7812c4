/*
 * Pins down how model options for a provider are listed, merged, cached, chosen and written as
 * JSON. Free provider text is reduced to a key, and that key with an auth mode picks the built-in
 * options. Cached models join after the built-in ones, and a choice is checked against such a
 * list. Only the cache test opens a store, and its later steps count on the rows the earlier ones
 * left.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quarn/model_catalog/quarn_model_catalog.h"
#include "quarn/quarn_test_workspace.h"

namespace orvel {
namespace {

using quarn::build_model_option_from_strings;

// Order is kept, so comparing the result checks the sorting of the options as well as their
// membership.
std::vector<std::string> ids_of(const std::vector<ProviderModelOption>& options) {
    std::vector<std::string> ids;
    for (const auto& option : options) ids.push_back(option.model_id);
    return ids;
}

TEST(QuarnModelCatalog, NormalizesProvidersByTheFirstMarkerFound) {
    // Case is ignored, and when two markers occur, as in "openrouter anthropic", openrouter wins.
    // Text with no marker, empty text included, gives the key "unsupported" and not an error.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"XAI", "grok"},          {"x.ai", "grok"},         {"Grok", "grok"},
        {"Claude", "anthropic"},  {"OPENAI", "openai"},     {"Codex CLI", "openai"},
        {"Google Gemini", "gemini"}, {"OpenRouter", "openrouter"}, {"openrouter anthropic", "openrouter"},
        {"", "unsupported"},      {"Mistral", "unsupported"},
    };
    for (auto [text, key] : cases) EXPECT_EQ(quarn::normalize_quarn_provider_id(text), key) << text;
}

TEST(QuarnModelCatalog, BuiltInListFiltersByAuthMode) {
    std::size_t total = 0;
    for (auto provider : {"grok", "gemini", "anthropic", "openrouter", "openai", "unsupported"})
        total += quarn::list_builtin_provider_models(provider).size();
    EXPECT_EQ(total, 31u);

    // The auth mode is compared exactly, unlike the provider text: "oauth" gives grok three models
    // and "OAUTH" none.
    const std::tuple<std::string_view, std::string_view, std::size_t> cases[] = {
        {"openai", "oauth", 13},    {"openai", "api_key", 14},   {"gemini", "oauth", 0},
        {"anthropic", "oauth", 0},  {"openrouter", "oauth", 0},  {"grok", "oauth", 3},
        {"grok", "OAUTH", 0},       {"unsupported", "api_key", 0},
    };
    for (auto [provider, mode, count] : cases)
        EXPECT_EQ(quarn::list_static_quarn_models(provider, mode).size(), count) << provider << " " << mode;

    const auto openai = quarn::list_builtin_provider_models("OpenAI");
    ASSERT_FALSE(openai.empty());
    EXPECT_EQ(openai.front().model_id, "gpt-5.5");
    EXPECT_TRUE(openai.front().is_default);
    EXPECT_EQ(openai.front().source, "static");
    EXPECT_FALSE(openai[1].is_default);
}

TEST(QuarnModelCatalog, MergeKeepsBuiltInFirstAndDropsBlockedOrRepeatedCachedModels) {
    auto cached = [](std::string id, std::string label, std::string mode, bool ready = true) {
        auto option = build_model_option_from_strings(std::move(id), std::move(label), std::move(mode));
        option.source = "cache";
        option.execution_ready = ready;
        return option;
    };
    // The cached grok-4 repeats a built-in id, so the built-in label and source stay; grok-5 is
    // new and goes to the end.
    const auto grok = quarn::merge_quarn_model_catalog(
        "grok", "api_key", {cached("grok-4", "Another Grok", "api_key"), cached("grok-5", "Grok 5", "api_key")});
    EXPECT_EQ(ids_of(grok), (std::vector<std::string>{"grok-4", "grok-3", "grok-3-mini", "grok-5"}));
    EXPECT_EQ(grok.front().label, "Grok 4");
    EXPECT_EQ(grok.front().source, "static");
    EXPECT_EQ(grok.back().source, "cache");

    // Of six cached entries one survives: 13 built-in models plus x-3 make 14. A blank id, another
    // auth mode and an option not ready for execution each drop an entry, and of the two x-3
    // entries the first keeps its label.
    const auto openai = quarn::merge_quarn_model_catalog(
        "openai", "oauth",
        {cached("gpt-5.5-pro", "Pro", "oauth"), cached("  ", "Blank", "oauth"), cached("x-1", "X", "api_key"),
         cached("x-2", "X2", "oauth", false), cached("x-3", "X3", "oauth"), cached("x-3", "again", "oauth")});
    EXPECT_EQ(openai.size(), 14u);
    EXPECT_EQ(openai.back().model_id, "x-3");
    EXPECT_EQ(openai.back().label, "X3");
}

TEST(QuarnModelCatalog, CacheIsReadInLabelOrderAndReplacedOnlyWithModels) {
    testing::QuarnTestWorkspace workspace;
    auto store = workspace.open();
    auto& db = store.connection;
    const auto owner = workspace.owner();
    auto discovered = [](std::string id, std::string label) {
        return build_model_option_from_strings(std::move(id), std::move(label), "api_key");
    };
    // Written as "OpenAI" and read back as "openai", the rows meet under one key. Ids and labels
    // come back trimmed, and the label order ignores case, so "alpha" comes before "beta".
    ASSERT_TRUE(quarn::replace_cached_quarn_models(
        db, owner, "OpenAI", "api_key",
        {discovered(" b-model ", " beta "), discovered("a-model", "Alpha"), discovered("c-model", "alpha")}));
    auto read = quarn::read_cached_quarn_models(db, owner, "openai", "api_key");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(ids_of(*read), (std::vector<std::string>{"a-model", "c-model", "b-model"}));
    EXPECT_EQ(read->back().label, "beta");
    EXPECT_EQ(read->back().source, "cache");

    // An empty list leaves the three rows alone, while a list holding just a blank id clears them:
    // what counts is whether models were passed, not whether one was fit to store.
    ASSERT_TRUE(quarn::replace_cached_quarn_models(db, owner, "openai", "api_key", {}));
    EXPECT_EQ(quarn::read_cached_quarn_models(db, owner, "openai", "api_key")->size(), 3u);
    ASSERT_TRUE(quarn::replace_cached_quarn_models(db, owner, "openai", "api_key", {discovered("  ", "blank")}));
    EXPECT_TRUE(quarn::read_cached_quarn_models(db, owner, "openai", "api_key")->empty());

    ASSERT_TRUE(quarn::replace_cached_quarn_models(db, owner, "Mistral", "api_key", {discovered("m-1", "M")}));
    EXPECT_EQ(testing::count(db, "SELECT COUNT(*) FROM quarn_provider_models WHERE provider = 'unsupported'"), 1);
}

TEST(QuarnModelCatalog, ChoiceIsTrimmedButComparedExactly) {
    const auto catalog = quarn::list_static_quarn_models("openai", "oauth");
    struct Case {
        std::string_view model;
        bool allow_custom;
        std::string_view error;
    };
    // An empty error means the choice is accepted. Allowing custom ids lets the unlisted "GPT-5"
    // through, but never a blank id.
    const Case cases[] = {
        {" gpt-5 ", false, ""},
        {"GPT-5", true, ""},
        {"GPT-5", false,
         "'GPT-5' is not available for OpenAI with oauth authentication. Choose a listed model, or enable Advanced "
         "custom model ID to save an unlisted model."},
        {"   ", true, "Choose a Quarn model before saving."},
    };
    for (const auto& c : cases) {
        auto checked = quarn::validate_quarn_model_choice("OpenAI", "oauth", catalog, c.model, c.allow_custom);
        EXPECT_EQ(checked ? std::string() : checked.error(), c.error) << c.model;
    }
}

TEST(QuarnModelCatalog, OptionJsonKeepsDeclaredKeyOrder) {
    const auto json = quarn::serialize_provider_model_option(quarn::list_builtin_provider_models("grok").front());
    // Comparing the dumped text makes key order count; a plain nlohmann::json object would sort
    // its keys and put executionReady first.
    EXPECT_EQ(json.dump(),
              R"({"modelId":"grok-4","label":"Grok 4","supportedAuthModes":["oauth","api_key"],"isDefault":true,)"
              R"("executionReady":true,"source":"static"})");
}

}  // namespace
}  // namespace orvel
