#include <algorithm>
#include <string_view>

#include <gtest/gtest.h>

#include "commands/command_table.h"

namespace orvel {
namespace {

struct ReadCase {
    std::string_view name;
    bool only_reads;
};

// The page's polls and refreshes ask these; a write or a command the user starts is never one
// of them, or a restarted page would take two alike for one and let it go out of the user's order.
constexpr ReadCase read_cases[] = {
    {"plans_list", true},
    {"plans_get", true},
    {"pellion_status", true},
    {"pellion_events", true},
    {"pellion_native_turn_answer", true},
    {"read_teams_state", true},
    {"query_memory_records", true},
    {"list_user_profiles", true},
    {"poll_xai_device_authorization", true},
    {"plans_save", false},
    {"pellion_native_turn", false},
    {"pellion_rename_session", false},
    {"save_teams_state", false},
    {"write_quarn_document", false},
    {"sign_out_account", false},
    {"run_schedule_now", false},
    {"transcribe_voice_audio", false},
    {"pellion_stage_attachment_chunk", false},
};

TEST(CommandReads, NameTheReadsAndNoWrite) {
    const auto& table = CommandTable::standard();
    const auto reads = table.read_only_names();
    for (const auto& c : read_cases) {
        ASSERT_NE(table.find(c.name), nullptr) << c.name;
        EXPECT_EQ(std::ranges::find(reads, c.name) != reads.end(), c.only_reads) << c.name;
    }
}

}  // namespace
}  // namespace orvel
