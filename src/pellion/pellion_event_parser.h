#pragma once
// Turns each standard-output line of a coding runtime into transcript items:
// Claude Code stream JSON, Codex JSON events, Grok CLI plain text (Hermes output is
// not interpreted). One parser per run keeps the run's final answer and the
// before-images of files a Codex run is about to change.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvel {

enum class PellionRuntimeKind : std::uint8_t { claude_code = 0, codex = 1, grok_cli = 2, hermes = 3 };

std::string_view pellion_runtime_kind_id(PellionRuntimeKind kind);     // "claude-code"
std::string_view pellion_runtime_kind_label(PellionRuntimeKind kind);  // "Claude Code"
std::optional<PellionRuntimeKind> pellion_runtime_kind_from_id(std::string_view id);

struct PellionRuntimeEventParser {
    std::string session_id;
    // Grok CLI: every non-blank line so far; Claude Code: the current text block.
    std::string buffer;
    std::optional<std::string> final_text;
    std::optional<std::filesystem::path> local_root;
    // Before-images of the files named by a started Codex file change.
    std::map<std::string, std::optional<std::string>> snapshots;
    // Claude Code Bash calls by their tool_use id, with their command, so a tool result
    // finishes the command's row.
    std::map<std::string, std::string> claude_commands;
    std::uint64_t stream_blocks = 0;
    bool final_shown = false;
    PellionRuntimeKind kind = PellionRuntimeKind::claude_code;
};

struct ParsedRuntimeLine {
    std::optional<std::string> native_id;
    std::vector<nlohmann::json> items;
};

PellionRuntimeEventParser new_pellion_runtime_event_parser(PellionRuntimeKind kind, std::string session_id,
                                                           std::optional<std::filesystem::path> local_root);

// One line without its line end; nothing for a line that says nothing.
std::optional<ParsedRuntimeLine> parse_pellion_runtime_output_line(PellionRuntimeEventParser& parser,
                                                                   std::string_view line);
std::optional<ParsedRuntimeLine> parse_codex_runtime_event(PellionRuntimeEventParser& parser,
                                                           const nlohmann::json& event);
std::optional<ParsedRuntimeLine> parse_claude_code_runtime_event(PellionRuntimeEventParser& parser,
                                                                 const nlohmann::json& event);

// The run's answer when it is not blank.
std::optional<std::string> take_pellion_runtime_final_text(const PellionRuntimeEventParser& parser);

// projectPath for a local session, localPath for a remote one that has it, else nothing.
std::optional<std::filesystem::path> resolve_pellion_session_local_root(
    std::string_view project_path, const std::optional<std::string>& source_host,
    const std::optional<std::filesystem::path>& local_path);

// "@@ -p+1,b +p+1,a @@" then the removed and the added middle lines.
std::string pellion_line_diff(std::string_view before, std::string_view after);
std::uint64_t count_unified_diff_additions(std::string_view diff);
std::uint64_t count_unified_diff_deletions(std::string_view diff);

}  // namespace orvel
