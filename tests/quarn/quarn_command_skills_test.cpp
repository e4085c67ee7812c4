#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quarn/commands/quarn_store_commands.h"
#include "quarn/quarn_command_fixture.h"

namespace orvel {
namespace {

QuarnSkillInput skill_named(std::string name) {
    QuarnSkillInput input;
    input.name = std::move(name);
    input.trigger_description = "when asked";
    input.markdown = "# Steps";
    return input;
}

std::string envelope_with(std::size_t skill_count, int version = 1) {
    nlohmann::ordered_json envelope{{"version", version}, {"skills", nlohmann::ordered_json::array()}};
    for (std::size_t i = 0; i < skill_count; ++i)
        envelope["skills"].push_back({{"skillId", nullptr},
                                      {"name", "skill " + std::to_string(i)},
                                      {"triggerDescription", "t"},
                                      {"markdown", "m"},
                                      {"toolAllowlist", nlohmann::json::array()},
                                      {"enabled", true}});
    return envelope.dump(2);
}

class QuarnSkillCommands : public testing::QuarnCommandFixture {};

TEST_F(QuarnSkillCommands, ExportImportsIntoAnotherAccountOnlyOnce) {
    auto empty = quarn::export_quarn_skills(context);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(*empty, "{\n  \"version\": 1,\n  \"skills\": []\n}");

    for (auto name : {"Beta", "Alpha"}) ASSERT_TRUE(quarn::save_quarn_skill(context, skill_named(name)));
    const auto exported = quarn::export_quarn_skills(context).value();

    // Back into the same account: the first skill's tool-safe name collides and nothing is added.
    auto again = quarn::import_quarn_skills(context, exported);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "A Quarn skill with the same tool-safe name already exists");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_skills"), 2);

    workspace.sign_in(43);
    auto imported = quarn::import_quarn_skills(context, exported);
    ASSERT_TRUE(imported) << imported.error();
    ASSERT_EQ(imported->size(), 2u);
    EXPECT_EQ((*imported)[0].name, "Alpha");
    EXPECT_EQ((*imported)[1].name, "Beta");
    EXPECT_TRUE((*imported)[0].skill_id.starts_with("quarn.skill."));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_skills WHERE owner_account_ref = 'account.43'"), 2);

    EXPECT_EQ(quarn::export_quarn_skills(context).value(), exported);
    ASSERT_TRUE(quarn::delete_quarn_skill(context, "  " + (*imported)[0].skill_id + " "));
    EXPECT_FALSE(quarn::delete_quarn_skill(context, (*imported)[0].skill_id));
}

TEST_F(QuarnSkillCommands, ImportChecksTheWholeFileBeforeSaving) {
    constexpr std::size_t limit = 2'097'152;
    std::string exact = envelope_with(1);
    exact.append(limit - exact.size(), ' ');
    auto parsed = quarn::import_quarn_skills(context, exact);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->size(), 1u);

    struct Case {
        std::string payload;
        std::string error;
    };
    std::string over = exact + "}";  // invalid JSON too: refused before parsing
    const Case cases[] = {
        {over, "Quarn skill import exceeds 2 MiB"},
        {envelope_with(101), "Quarn skill import exceeds 100 skills"},
        {envelope_with(150, 2), "Quarn skill import version is unsupported"},
        {R"({"skills":[]})", "Quarn skill import is not valid ORVEL skill JSON"},
        {R"({"version":1,"version":1,"skills":[]})", "Quarn skill import is not valid ORVEL skill JSON"},
        {R"({"version":4294967295,"skills":[]})", "Quarn skill import version is unsupported"},
        {R"({"version":4294967296,"skills":[]})", "Quarn skill import is not valid ORVEL skill JSON"},
        {R"([2,[]])", "Quarn skill import version is unsupported"},
        {R"([[],1])", "Quarn skill import is not valid ORVEL skill JSON"},
        {R"([1,[],3])", "Quarn skill import is not valid ORVEL skill JSON"},
        {R"([1])", "Quarn skill import is not valid ORVEL skill JSON"},
        {R"({"version":1,"skills":[{"name":"n","triggerDescription":"t","markdown":"m"}]})",
         "Quarn skill import is not valid ORVEL skill JSON"},
    };
    for (const auto& c : cases) {
        auto result = quarn::import_quarn_skills(context, c.payload);
        EXPECT_EQ(result ? std::string("<imported>") : result.error(), c.error) << c.payload.substr(0, 60);
    }
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_skills"), 1);
    // The array form of the envelope: version, then skills.
    auto empty = quarn::import_quarn_skills(context, " [1, []] ");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());

    auto hundred = quarn::import_quarn_skills(context, envelope_with(100));
    ASSERT_FALSE(hundred);  // "skill 0" is already there
    workspace.sign_in(44);
    auto fresh = quarn::import_quarn_skills(context, envelope_with(100));
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ(fresh->size(), 100u);
}

}  // namespace
}  // namespace orvel
