#include <gtest/gtest.h>

#include "agents/agent_file_answer.h"

namespace orvel {
namespace {

TEST(AgentFileAnswer, WritesItsThreeTextsInOrderWithJsonEscapes) {
    EXPECT_EQ(AgentFileAnswer_write_json({"# Soul\n\"be kind\"", "/home/a/agents/scout/SOUL.md", "registry"}),
              R"({"content":"# Soul\n\"be kind\"","path":"/home/a/agents/scout/SOUL.md","source":"registry"})");
}

}  // namespace
}  // namespace orvel
