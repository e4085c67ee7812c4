#include <gtest/gtest.h>

#include "quarn/quarn_store_fixture.h"
#include "quarn/store/quarn_runtime_settings.h"

namespace orvel {
namespace {

const std::string kSettingsCopy =
    R"({"model":"m","maxContextMessages":24,"iterationLimit":9,"toolBatchLimit":64,"toolConcurrency":8,)"
    R"("toolTimeoutSeconds":120,"providerTimeoutSeconds":300,"runTimeoutSeconds":7200,"noProgressRepeatLimit":3,)"
    R"("invalidToolRetryLimit":3,"malformedArgsRetryLimit":3,"contextRecentIterations":24,)"
    R"("contextToolOutputChars":16000,"mutatingApprovalMode":"deny","updatedAt":"2026-01-01T00:00:00.000Z"})";

std::string with(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

TEST(QuarnToolRuntimeSettings, TheRunCopyIsReadStrictly) {
    auto copy = read_quarn_runtime_settings_json(kSettingsCopy);
    ASSERT_TRUE(copy) << copy.error();
    EXPECT_EQ(copy->iteration_limit, 9);
    EXPECT_EQ(copy->mutating_approval_mode, "deny");
    EXPECT_EQ(write_quarn_runtime_settings_json(*copy), kSettingsCopy);

    EXPECT_TRUE(read_quarn_runtime_settings_json(with(kSettingsCopy, "{", R"( {"allowCustomModel":true,)") + "\n"));
    const std::string refused[] = {
        "{ }",
        with(kSettingsCopy, R"(,"updatedAt":"2026-01-01T00:00:00.000Z")", ""),
        with(kSettingsCopy, R"("iterationLimit":9)", R"("iterationLimit":9,"iterationLimit":9)"),
        with(kSettingsCopy, R"("iterationLimit":9)", R"("iterationLimit":9.0)"),
        with(kSettingsCopy, R"("model":"m")", R"("model":7)"),
        kSettingsCopy + "x",
    };
    for (const auto& text : refused) EXPECT_FALSE(read_quarn_runtime_settings_json(text)) << text;
}

using QuarnToolRunSettingsTest = testing::QuarnStoreFixture;

TEST_F(QuarnToolRunSettingsTest, AnEmptyCopyFallsBackToTheAccountsSettingsAndABadOneFails) {
    const QuarnRun run = accept_run("settings");
    auto set_copy = [&](const std::string& text) {
        ASSERT_TRUE(
            store.connection.run("UPDATE quarn_runs SET runtime_config_json = ?1 WHERE run_id = ?2", text, run.run_id));
    };
    for (const char* empty : {"{}", "  {}  "}) {
        set_copy(empty);
        auto settings = read_quarn_run_settings(store, run.run_id);
        ASSERT_TRUE(settings) << empty << ": " << settings.error();
        EXPECT_EQ(settings->iteration_limit, 200);
    }
    set_copy("{ }");
    auto broken = read_quarn_run_settings(store, run.run_id);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("Unable to decode Quarn run settings: ")) << broken.error();
    set_copy(kSettingsCopy);
    EXPECT_EQ(read_quarn_run_settings(store, run.run_id)->iteration_limit, 9);
    EXPECT_TRUE(
        read_quarn_run_settings(store, "no-such-run").error().starts_with("Unable to load Quarn run settings: "));
}

}  // namespace
}  // namespace orvel
