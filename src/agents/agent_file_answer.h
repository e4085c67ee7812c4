#pragma once
// What read_agent_file and read_agent_soul answer: the text read, the path it
// was read from and where that path came from.
#include <string>

namespace orvel {

struct AgentFileAnswer {
    std::string content;
    std::string path;
    std::string source;
};

// {"content","path","source"}, compact, in that order.
std::string AgentFileAnswer_write_json(const AgentFileAnswer& answer);

}  // namespace orvel
