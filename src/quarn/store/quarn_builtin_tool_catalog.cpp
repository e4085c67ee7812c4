/*
 * Builds the fixed list of builtin tools, each with an id, display texts, a capability, a risk
 * level, approval and enabled flags and a JSON Schema for its arguments. Small helpers produce the
 * schema pieces, one function puts them into a registry entry, and the catalog function combines
 * both for every tool. Nothing is cached or registered here: each call builds a new vector. The
 * limits are only declared as data, as this code checks no argument against them.
 */
#include <optional>

#include "quarn/store/quarn_tool_registry.h"

namespace orvel {

namespace {

// Nothing here compares required with the keys of properties, so a name has to be spelled the same
// in both. Because additionalProperties is false, JSON Schema treats a misspelt or extra argument
// as invalid instead of ignoring it.
nlohmann::json build_quarn_object_schema(nlohmann::json properties, std::vector<std::string> required) {
    // nlohmann reads a braced list as an object when every element is a pair that starts with a
    // string, as these four do.
    return {{"type", "object"},
            {"properties", std::move(properties)},
            {"required", std::move(required)},
            {"additionalProperties", false}};
}

QuarnRegistryTool build_quarn_builtin_tool_definition(std::string tool_id, std::string display_name,
                                                      std::string description, std::string capability, std::string risk,
                                                      bool requires_approval, bool enabled,
                                                      nlohmann::json parameter_schema) {
    // The values go in by position, so their order has to follow QuarnRegistryTool. Swapping
    // neighbours of the same type, such as capability and risk or two of the three booleans, would
    // still compile.
    return {std::move(tool_id),
            std::move(display_name),
            std::move(description),
            "builtin",
            std::move(capability),
            std::move(risk),
            requires_approval,
            true,
            enabled,
            std::move(parameter_schema),
            "",
            ""};
}

// Without min_length the minLength key is left out and an empty string is valid, as for file
// content and the HTTP body; a minimum of 1 refuses it. JSON Schema counts characters, so 4096 of
// them can take more than 4096 bytes in UTF-8.
nlohmann::json catalog_string_property(std::optional<int> min_length, int max_length) {
    nlohmann::json property = {{"type", "string"}, {"maxLength", max_length}};
    if (min_length) property["minLength"] = *min_length;
    return property;
}

// Both ends are inclusive: (1, 8) accepts 1 and 8 and refuses 0 and 9.
nlohmann::json catalog_integer_property(int minimum, int maximum) {
    return {{"type", "integer"}, {"minimum", minimum}, {"maximum", maximum}};
}

}  // namespace

// The result keeps the order written below, and nothing here looks for duplicate ids.
std::vector<QuarnRegistryTool> build_quarn_builtin_tool_catalog() {
    // Used by the three fs tools. The url and cwd arguments state the same bounds themselves, so a
    // change here does not reach them.
    const nlohmann::json path = catalog_string_property(1, 4096);
    // With no properties and extras refused, {} is the one object that matches.
    const nlohmann::json no_arguments = build_quarn_object_schema(nlohmann::json::object(), {});
    // Capturing by reference works because the lambda runs only before this function returns. Its
    // entries require approval and are disabled, which the adjacent true and false stand for.
    auto dispatch = [&](std::string id, std::string name, std::string hand) {
        return build_quarn_builtin_tool_definition(
            std::move(id), std::move(name),
            "Reserved external " + hand +
                " hand. It remains unavailable until a receipt-producing adapter is configured.",
            "agent.dispatch", "high", true, false, no_arguments);
    };
    return {
        build_quarn_builtin_tool_definition(
            "memory.read", "Read ORVEL memory",
            "Read a bounded, governed subset of canonical ORVEL Node memory. It never accepts filesystem paths or "
            "credentials.",
            "memory.read", "low", false, true,
            build_quarn_object_schema(
                {{"query", catalog_string_property(1, 600)}, {"maxResults", catalog_integer_property(1, 8)}},
                {"query"})),
        build_quarn_builtin_tool_definition(
            "fs.read", "Read workspace file",
            "Read one bounded UTF-8 file inside the permitted ORVEL workspace. Traversal and symlink escapes are "
            "refused.",
            "filesystem.read", "low", false, true, build_quarn_object_schema({{"path", path}}, {"path"})),
        build_quarn_builtin_tool_definition(
            "fs.list", "List workspace directory",
            "List a bounded directory inside the permitted ORVEL workspace without following entries outside the "
            "workspace.",
            "filesystem.list", "low", false, true,
            build_quarn_object_schema({{"path", path}, {"maxEntries", catalog_integer_property(1, 500)}}, {"path"})),
        build_quarn_builtin_tool_definition(
            "fs.write", "Write workspace file",
            "Stage a bounded UTF-8 file change inside the permitted ORVEL workspace. The diff must be approved before "
            "bytes are written.",
            "filesystem.write", "high", true, true,
            build_quarn_object_schema({{"path", path}, {"content", catalog_string_property(std::nullopt, 524288)}},
                                      {"path", "content"})),
        build_quarn_builtin_tool_definition(
            "http.fetch", "Fetch HTTP resource",
            "Send a bounded HTTP GET or POST to an explicit http(s) URL after user consent. file URLs, local-file "
            "reads, credential forwarding, redirects, and unbounded responses are refused.",
            "network.http", "medium", true, true,
            build_quarn_object_schema(
                {{"url", catalog_string_property(1, 4096)},
                 {"method", {{"type", "string"}, {"enum", nlohmann::json::array({"GET", "POST"})}}},
                 {"body", catalog_string_property(std::nullopt, 262144)},
                 {"contentType", catalog_string_property(std::nullopt, 120)},
                 {"timeoutMs", catalog_integer_property(100, 15000)},
                 {"maxBytes", catalog_integer_property(1, 524288)}},
                {"url"})),
        build_quarn_builtin_tool_definition(
            "shell.exec", "Execute workspace command",
            "Execute one explicitly approved command in the permitted ORVEL workspace with a hard timeout and bounded "
            "stdout/stderr. Disabled by default and never wildcard-approved.",
            "shell.execute", "critical", true, true,
            build_quarn_object_schema({{"command", catalog_string_property(1, 4000)},
                                       {"cwd", catalog_string_property(1, 4096)},
                                       {"timeoutMs", catalog_integer_property(100, 30000)}},
                                      {"command", "cwd"})),
        dispatch("hermes.dispatch", "Dispatch Hermes", "Hermes"),
        dispatch("openclaw.dispatch", "Dispatch OpenClaw", "OpenClaw"),
        dispatch("codex.dispatch", "Dispatch Codex", "Codex"),
    };
}

}  // namespace orvel
