#include "agents/agent_file_answer.h"

#include "core/json_record_writer.h"

namespace orvel {

std::string AgentFileAnswer_write_json(const AgentFileAnswer& answer) {
    return JsonRecordWriter()
        .text("content", answer.content)
        .text("path", answer.path)
        .text("source", answer.source)
        .finish();
}

}  // namespace orvel
