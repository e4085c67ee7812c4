#include "core/overwatch_transition.h"

#include <gtest/gtest.h>

#include "core/error_texts.h"
#include "core/json.h"

namespace orvel {
namespace {

TEST(OverwatchTransition, JsonNamesInEnumerationOrder) {
    const std::pair<OverwatchTransition, std::string_view> cases[] = {
        {OverwatchTransition::Blocked, "blocked"},
        {OverwatchTransition::WaitingOnYou, "waitingOnYou"},
        {OverwatchTransition::VerifiedDone, "verifiedDone"},
        {OverwatchTransition::EvidenceRejected, "evidenceRejected"},
        {OverwatchTransition::Terminal, "terminal"},
        {OverwatchTransition::ObservationLost, "observationLost"},
    };
    int index = 0;
    for (const auto& [transition, name] : cases) {
        EXPECT_EQ(static_cast<int>(transition), index++);
        EXPECT_EQ(overwatch_transition_to_json_value(transition), nlohmann::json(name));
    }
}

TEST(OverwatchTransition, ItemIsWrittenWithSortedKeys) {
    const OverwatchTransitionItem item{"work-1", OverwatchTransition::WaitingOnYou, "Needs a reply"};
    EXPECT_EQ(to_compact_json(overwatch_transition_item_to_json_value(item)),
              R"({"preview":"Needs a reply","transition":"waitingOnYou","workIdentity":"work-1"})");
}

TEST(ErrorTexts, ProviderAuthorityMigrationCommit) {
    EXPECT_EQ(provider_authority_migration_commit_error("database is locked"),
              "Unable to commit provider authority migration: database is locked");
}

}  // namespace
}  // namespace orvel
