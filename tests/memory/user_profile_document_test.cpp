/*
 * Checks how stored profile facts become the Markdown profile and its JSON form, and which memory
 * records qualify as facts at all. Rendering takes a list of facts and a clock, sorts the facts,
 * groups them under headings and stamps the time. Fixed clocks and hand-written update times make
 * the output exact, so whole strings can be compared.
 */
#include "memory/node/user_profile_document.h"

#include <gtest/gtest.h>

#include "memory_node_fixture.h"

namespace orvel {
namespace {

// Part of the expected text in both the filled and the empty document, so the wording is kept in
// one place.
constexpr std::string_view notice =
    "> Rendered from governed `profile_fact:*` memory. Edit facts below; this view is not a competing identity store.";

// Fills the fields that the tests do not vary: source quarn, no expiry, active and revision 1. The
// update time is a parameter because the sort order depends on it.
UserProfileFact profile_fact(std::string key, std::string value, std::string updated_at, double confidence = 0.9) {
    return UserProfileFact{std::move(key), std::move(value), "quarn", confidence, std::nullopt,
                           MemoryAssertionState::active, 1, std::move(updated_at)};
}

TEST(UserProfileDocument, OneFactDocument) {
    // Midnight on 3 January 2026, a day after the fact's own time, so the render time and the
    // update time cannot be mistaken for each other.
    const FixedClock clock(std::chrono::sys_days{std::chrono::year{2026} / 1 / 3});
    const auto document =
        render_user_profile_markdown({profile_fact("preferred_name", "Ada", "2026-01-02T03:04:05.000Z")}, clock);
    // Compares the whole text, including blank lines and the lack of a final line break. The
    // confidence 0.9 appears as 90% here but stays 0.9 in the JSON.
    EXPECT_EQ(document.markdown, "# User.md\n\n" + std::string(notice) +
                                     "\n\n## Identity\n\n- **Preferred name:** Ada\n  - Source: quarn; confidence: "
                                     "90%; updated: 2026-01-02T03:04:05.000Z");
    EXPECT_EQ(document.rendered_at, "2026-01-03T00:00:00.000Z");
    // Pins the order of the JSON keys as well as their values, and an absent expiry is written as
    // null instead of being left out. The Markdown goes through dump() so that its line breaks are
    // escaped in the same way.
    EXPECT_EQ(write_user_profile_document_json(document),
              R"({"markdown":)" + nlohmann::json(document.markdown).dump() +
                  R"(,"facts":[{"key":"preferred_name","value":"Ada","source":"quarn","confidence":0.9,"freshUntil":null,"assertionState":"active","revision":1,"updatedAt":"2026-01-02T03:04:05.000Z"}],"renderedAt":"2026-01-03T00:00:00.000Z"})");
}

TEST(UserProfileDocument, EmptyAndSectionOrder) {
    const FixedClock clock(std::chrono::system_clock::time_point{});
    // With no facts the section headings are missing too, and a single hint takes their place.
    EXPECT_EQ(render_user_profile_markdown({}, clock).markdown,
              "# User.md\n\n" + std::string(notice) + "\n\nNo active profile facts yet. Add one below or sync Ombrel.");
    const auto document = render_user_profile_markdown(
        {profile_fact("favourite_colour", "green", "2026-01-05T00:00:00.000Z"),
         profile_fact("preferred_language", "pt", "2026-01-01T00:00:00.000Z"),
         profile_fact("communication_style", "short", "2026-01-01T00:00:00.000Z"),
         profile_fact("preferred_name", "Ada", "2026-01-02T00:00:00.000Z")},
        clock);
    std::vector<std::string> keys;
    for (const auto& fact : document.facts) keys.push_back(fact.key);
    // Newest first, then by key when the times are equal. The two facts of 1 January were passed
    // with preferred_language first and come out with communication_style first.
    EXPECT_EQ(keys, (std::vector<std::string>{"favourite_colour", "preferred_name", "communication_style",
                                              "preferred_language"}));
    const auto identity = document.markdown.find("## Identity");
    const auto preferences = document.markdown.find("## Preferences");
    const auto known = document.markdown.find("## Known context");
    // The sections have a fixed order that does not follow the dates: favourite_colour is the
    // newest fact, yet its section is the last.
    EXPECT_LT(identity, preferences);
    EXPECT_LT(preferences, known);
    EXPECT_LT(document.markdown.find("Communication style"), document.markdown.find("Preferred language"));
}

TEST(UserProfileDocument, LabelsAndPercentages) {
    EXPECT_EQ(user_profile_fact_label("work_hours"), "Work hours");
    // Hyphens and underscores both become spaces, and a label that starts with a digit has no
    // letter to capitalise.
    EXPECT_EQ(user_profile_fact_label("9-to-5"), "9 to 5");
    EXPECT_EQ(user_profile_confidence_percent(0.85), "85");
    // Values outside 0 to 1 are clamped, so 1.7 shows as 100 and -0.2 as 0.
    EXPECT_EQ(user_profile_confidence_percent(1.7), "100");
    EXPECT_EQ(user_profile_confidence_percent(-0.2), "0");
    // Halves round to the even number: 12.5 gives 12, 13.5 gives 14 and 0.5 gives 0. Ordinary
    // rounding up would give 13, 14 and 1.
    EXPECT_EQ(user_profile_confidence_percent(0.125), "12");
    EXPECT_EQ(user_profile_confidence_percent(0.135), "14");
    EXPECT_EQ(user_profile_confidence_percent(0.005), "0");
}

TEST(UserProfileDocument, FactsFromRecords) {
    auto record = testing::profile_fact_record("preferred_name", "  Ada  ");
    auto fact = user_profile_fact_from_record(record);
    ASSERT_TRUE(fact);
    // The blanks around the stored value are trimmed on reading, so they never reach the rendered
    // line.
    EXPECT_EQ(fact->value, "Ada");
    EXPECT_EQ(fact->source, "quarn");
    // Changes nothing but the state of a record that was just accepted, so the refusal can only
    // come from that.
    record.assertion_state = MemoryAssertionState::suppressed;
    EXPECT_FALSE(user_profile_fact_from_record(record));
    auto tabs = testing::profile_fact_record("workflow_preference", "Tabs");
    EXPECT_FALSE(user_profile_fact_from_record(tabs));
    auto other = testing::profile_fact_record("x", "y");
    // The id no longer begins with profile_fact:, and that alone keeps the record out of the
    // profile.
    other.memory_id = "memory.x";
    EXPECT_FALSE(user_profile_fact_from_record(other));
    auto unnamed = testing::profile_fact_record("tone", "calm");
    // With both places that name an agent removed, the source falls back to the kind of message
    // the record came from, so a fact still has a source.
    unnamed.data.erase("sourceAgent");
    unnamed.provenance.origin_agent_id.reset();
    EXPECT_EQ(user_profile_fact_from_record(unnamed)->source, "quarn.runtime.user_message");
}

}  // namespace
}  // namespace orvel
