#include "quarn/store/quarn_tool_registry.h"

namespace orvel {

namespace {

nlohmann::json quarn_object_schema(nlohmann::json properties, std::vector<std::string> required) {
    return {{"type", "object"},
            {"additionalProperties", false},
            {"properties", std::move(properties)},
            {"required", std::move(required)}};
}

}  // namespace

std::vector<QuarnRegistryTool> build_quarn_builtin_tool_catalog() {
    const nlohmann::json text = {{"type", "string"}};
    return {
        {"memory.read", "Read Memory", "Search the user's ORVEL memory for records relevant to the request.", "builtin",
         "memory.read", "low", false, true, true,
         quarn_object_schema({{"query", text}, {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 20}}}},
                             {"query"}),
         "", ""},
        {"file.read", "Read File", "Read a text file inside the workspace.", "builtin", "file.read", "low", false, true,
         true, quarn_object_schema({{"path", text}}, {"path"}), "", ""},
        {"file.write", "Write File", "Create or replace a text file inside the workspace.", "builtin", "file.write",
         "high", true, true, true, quarn_object_schema({{"path", text}, {"content", text}}, {"path", "content"}), "",
         ""},
        {"http.fetch", "Fetch URL", "Fetch an http(s) URL and return its text.", "builtin", "network.fetch", "medium",
         false, true, true, quarn_object_schema({{"url", text}}, {"url"}), "", ""},
        {"shell.exec", "Run Shell Command", "Run a program with arguments in the workspace and return its output.",
         "builtin", "shell.exec", "critical", true, true, true,
         quarn_object_schema({{"program", text}, {"args", {{"type", "array"}, {"items", text}}}}, {"program"}), "",
         ""},
    };
}

}  // namespace orvel
