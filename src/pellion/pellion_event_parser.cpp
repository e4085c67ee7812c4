/*
 * Turns the output lines of a coding CLI into JSON items such as assistant text, tool calls,
 * commands, diffs and thinking. A caller makes one parser per run, feeds it the lines in the order
 * they were printed and reads the final text at the end. The kind decides the path: Grok CLI lines
 * are plain text, Hermes lines yield nothing, and Claude Code and Codex lines are read as JSON
 * events. State kept in the parser joins lines that belong together: the growing text buffer, file
 * texts read before an edit, and commands waiting for their result. Order therefore matters, since
 * a completed item relies on what its start left behind.
 */
#include "pellion/pellion_event_parser.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"
#include "pellion/pellion_runtime_text.h"

namespace orvel {

namespace {

using json = nlohmann::json;

// Limits handed to redact_pellion_runtime_text, one per kind of content.
constexpr std::size_t reasoning_limit = 500;
constexpr std::size_t tool_input_limit = 4000;
constexpr std::size_t codex_output_limit = 8000;
constexpr std::size_t command_output_limit = 12000;
constexpr std::size_t diff_limit = 20000;

// Null for a missing key and also for a value that is no object, so callers can probe any shape. A
// key holding JSON null still gives a pointer. The pointer leads into `value` and lives no longer
// than it.
const json* member(const json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const auto found = value.find(std::string(key));
    return found == value.end() ? nullptr : &*found;
}

// Takes the null that member() may return. Numbers and booleans are not converted; they count as
// no text.
std::optional<std::string> text_of(const json* value) {
    if (value && value->is_string()) return value->get<std::string>();
    return std::nullopt;
}

std::optional<std::string> text_at(const json& value, std::string_view key) { return text_of(member(value, key)); }

// Of two keys the first one present decides, even when it holds no text.
std::optional<std::string> text_of_first_present(const json& value, std::string_view first, std::string_view second) {
    if (const auto* found = member(value, first)) return text_of(found);
    return text_of(member(value, second));
}

// Steps through objects by key; an array on the way ends the walk with no result.
std::optional<std::string> text_at_pointer(const json& value, std::initializer_list<std::string_view> path) {
    const json* at = &value;
    for (const auto key : path) {
        at = member(*at, key);
        if (!at) return std::nullopt;
    }
    return text_of(at);
}

// The fallback stands in for missing text only; an empty string is kept as it is.
std::string or_default(std::optional<std::string> text, std::string_view fallback) {
    return text ? std::move(*text) : std::string(fallback);
}

// The lines are views into `text`, which must outlive them. A closing newline adds no empty line:
// "a\r\n\nb\n" gives "a", "" and "b". Empty text gives no lines, so a diff against it counts zero
// on that side.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        auto line = text.substr(0, newline);
        // A '\r' is dropped only as part of "\r\n"; on a last line without a newline it stays.
        if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (newline == std::string_view::npos) break;
        text.remove_prefix(newline + 1);
    }
    return lines;
}

// `text` is the whole text so far, not the newly arrived piece; `message_id` ties the successive
// items of one message together.
json assistant_text(const std::string& text, const std::string& message_id, bool streaming) {
    return json{{"kind", "assistant_text"}, {"text", text}, {"messageId", message_id}, {"streaming", streaming}};
}

json tool_call(std::string call_id, std::string tool, std::string title, std::string_view status) {
    return json{{"kind", "tool_call"}, {"callId", std::move(call_id)}, {"tool", std::move(tool)},
                {"title", std::move(title)}, {"status", status}};
}

json diff_item(const std::string& file, const std::string& unified, std::uint64_t additions,
               std::uint64_t deletions) {
    return json{{"kind", "diff"}, {"file", file}, {"unified", unified}, {"additions", additions},
                {"deletions", deletions}};
}

// `exit_code` is JSON so that null can stand for a command with no code yet.
json command_item(std::string command, std::string_view output, json exit_code) {
    return json{{"kind", "command"},
                {"command", std::move(command)},
                {"output", redact_pellion_runtime_text(output, command_output_limit)},
                {"exitCode", std::move(exit_code)}};
}

// Keeps the text of the files a Codex change is about to touch, for diff_codex_changes to compare
// with. It has to run on the started item, because by the completed one the old text is gone.
void snapshot_codex_changes(PellionRuntimeEventParser& parser, const json& item) {
    const auto* changes = member(item, "changes");
    if (!changes || !changes->is_array()) return;
    for (const auto& entry : *changes) {
        const auto path = text_at(entry, "path");
        // The first snapshot of a path wins, so a repeated started item cannot replace the old
        // text with a half-edited one.
        if (!path || parser.snapshots.contains(*path)) continue;
        std::optional<std::string> before;
        if (parser.local_root) before = read_runtime_root_file_text(*parser.local_root, *path);
        // Stored even without a text, which also marks the path as seen.
        parser.snapshots.emplace(*path, std::move(before));
    }
}

// Adds one diff item per changed file. A diff carried by the entry is preferred; otherwise one is
// built from the snapshot and the file as it is now, which needs a local root.
void diff_codex_changes(PellionRuntimeEventParser& parser, const json& item, std::vector<json>& items) {
    const auto* changes = member(item, "changes");
    if (!changes || !changes->is_array()) return;
    for (const auto& entry : *changes) {
        const auto path = or_default(text_at(entry, "path"), "changed file");
        auto diff = text_of_first_present(entry, "diff", "unified_diff");
        if (!diff) {
            if (!parser.local_root) continue;
            std::optional<std::string> snapshot;
            if (const auto found = parser.snapshots.find(path); found != parser.snapshots.end()) {
                // Taken out of the map, so that a later change to the same path starts with a
                // fresh snapshot.
                snapshot = std::move(found->second);
                parser.snapshots.erase(found);
            }
            // A file that gives no text counts as empty: after a deletion the old lines all show
            // as removed.
            const auto after = read_runtime_root_file_text(*parser.local_root, path).value_or("");
            // Only a known old text can prove that nothing changed. Without one the current text
            // is compared with nothing, and its lines count as added.
            if (snapshot && *snapshot == after) continue;
            diff = pellion_line_diff(snapshot.value_or(""), after);
        }
        // The counts are taken from the diff as built, so they do not depend on what redaction or
        // the limit does to the shown text.
        items.push_back(diff_item(path, redact_pellion_runtime_text(*diff, diff_limit),
                                  count_unified_diff_additions(*diff), count_unified_diff_deletions(*diff)));
    }
}

// Maps one Codex item to rows. "reasoning" and "agent_message" have branches of their own only
// when completed; a started one takes the general path at the end.
void codex_item(PellionRuntimeEventParser& parser, const json& item, bool completed, std::vector<json>& items) {
    const auto type = or_default(text_at(item, "type"), "activity");
    if (type == "error") {
        const auto message = or_default(text_at(item, "message"), "Codex runtime error");
        // Dropped without a row; the caller still gets a parsed line, with no items.
        if (is_ignorable_codex_error(message)) return;
        auto call = tool_call(or_default(text_at(item, "id"), "codex-error"), "runtime", "Codex runtime error", "error");
        call["output"] = redact_pellion_runtime_text(message, codex_output_limit);
        items.push_back(std::move(call));
        return;
    }
    if (type == "reasoning" && completed) {
        const auto label = or_default(text_of_first_present(item, "text", "summary"), "Reasoning through the change");
        items.push_back(json{{"kind", "thinking"}, {"label", redact_pellion_runtime_text(label, reasoning_limit)}});
        return;
    }
    if (type == "file_change" || type == "file_changes") {
        const auto call_id = or_default(text_at(item, "id"), "codex-file-change");
        // Shared by the started and the completed row, so that the second can be matched to the
        // first.
        if (!completed) {
            snapshot_codex_changes(parser, item);
            items.push_back(tool_call(call_id, "edit", "Editing files", "running"));
        } else {
            // The diffs go in ahead of the "done" row.
            diff_codex_changes(parser, item, items);
            items.push_back(tool_call(call_id, "edit", "Edited files", "done"));
        }
        return;
    }
    if (type == "agent_message" && completed) {
        if (const auto text = text_at(item, "text")) {
            // Each completed message overwrites the one before, so the last is the run's final
            // text.
            parser.final_text = *text;
            items.push_back(assistant_text(*text, or_default(text_at(item, "id"), "codex-message"), false));
        }
        return;
    }
    if (type == "command_execution") {
        auto output = text_of_first_present(item, "aggregated_output", "output");
        if (!output) output = completed ? "" : "Running…";
        // Stays null while the command runs, and also when a completed item states no code. A
        // stated one is copied unchanged.
        json exit_code = nullptr;
        if (completed)
            if (const auto* code = member(item, "exit_code")) exit_code = *code;
        auto command = command_item(or_default(text_at(item, "command"), "command"), *output, std::move(exit_code));
        // The started and the completed item of one command share their id, and so one row.
        if (auto id = text_at(item, "id")) command["callId"] = std::move(*id);
        items.push_back(std::move(command));
        return;
    }
    // Any other type becomes a tool row: "web_search" keeps its name as the tool and gets the
    // title "web search".
    auto title = type;
    std::replace(title.begin(), title.end(), '_', ' ');
    auto call = tool_call(or_default(text_at(item, "id"), "codex-tool"), type, title, completed ? "done" : "running");
    call["output"] = completed ? json(redact_pellion_runtime_text(to_compact_json(item), codex_output_limit)) : json();
    items.push_back(std::move(call));
}

// One id per streamed text block, so its pieces and its final form share a row: the second block
// is "claude-stream-2".
std::string claude_stream_id(const PellionRuntimeEventParser& parser) {
    return "claude-stream-" + std::to_string(parser.stream_blocks);
}

// Bash calls become command rows, edits a diff plus a tool row, anything else a plain tool row.
// The name is compared in lower case but shown as sent.
void claude_tool_use(PellionRuntimeEventParser& parser, const json& block, std::vector<json>& items) {
    const auto call_id = or_default(text_at(block, "id"), "claude-tool");
    const auto name = or_default(text_at(block, "name"), "tool");
    const auto* input = member(block, "input");
    const auto input_text = redact_pellion_runtime_text(input ? to_compact_json(*input) : "", tool_input_limit);
    const auto lowered = lower_ascii(name);
    if (lowered == "bash") {
        const auto command = input ? text_at(*input, "command") : std::nullopt;
        // Without a "command" text the whole input, as compact JSON, stands in for it.
        auto running = command_item(command.value_or(input_text), "Running…", nullptr);
        if (auto id = text_at(block, "id")) {
            // The later tool_result names only the call's id, so the command is remembered here
            // for finished_claude_command. A call without an id cannot be matched and is not
            // stored.
            parser.claude_commands[*id] = running["command"].get<std::string>();
            running["callId"] = std::move(*id);
        }
        items.push_back(std::move(running));
        return;
    }
    if (lowered == "edit") {
        const json empty = json::object();
        const auto& args = input ? *input : empty;
        const auto old_text = text_at(args, "old_string").value_or("");
        const auto new_text = text_at(args, "new_string").value_or("");
        const auto removed = split_lines(old_text);
        const auto added = split_lines(new_text);
        // Old lines first, then new ones, with no "@@" header: "a\nb" replaced by "c" gives
        // "-a\n-b\n+c", one addition and two deletions.
        std::string unified;
        // A newline goes before each line but the first. Even an empty line adds its "-" or "+",
        // so `unified` is empty only before the first one.
        for (const auto line : removed) (unified.empty() ? unified : unified += '\n') += "-" + std::string(line);
        for (const auto line : added) (unified.empty() ? unified : unified += '\n') += "+" + std::string(line);
        items.push_back(diff_item(or_default(text_at(args, "file_path"), "changed file"), unified, added.size(),
                                  removed.size()));
        auto call = tool_call(call_id, name, "Edit file", "running");
        call["detail"] = input_text;
        items.push_back(std::move(call));
        return;
    }
    auto call = tool_call(call_id, name, name + " tool", "running");
    call["detail"] = input_text;
    items.push_back(std::move(call));
}

// Claude Code states a failed command's code on the result's first line ("Exit code 3");
// a failure without one (a refused or aborted call) reads as a general failure.
json finished_claude_command(const std::string& call_id, const std::string& command, std::string_view output,
                             bool failed) {
    // Zero unless the call failed. A failed "Exit code 3\nno such file" gives code 3 and the
    // output "no such file", since the code has its own field.
    json exit_code = 0;
    if (failed) {
        exit_code = 1;
        constexpr std::string_view stated = "Exit code ";
        if (output.starts_with(stated)) {
            // With no newline the search gives npos; the minimum makes the first line end with the
            // output.
            const auto line_end = std::min(output.find('\n'), output.size());
            const auto digits = output.substr(stated.size(), line_end - stated.size());
            int code = 0;
            const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
            // The rest of the line must be a number and nothing else. "Exit code 3 (stopped)"
            // keeps the general code 1 and its full output.
            if (error == std::errc() && end == digits.data() + digits.size() && !digits.empty()) {
                exit_code = code;
                // With no newline, line_end + 1 lies past the end, and removing more than the view
                // holds is undefined.
                output.remove_prefix(std::min(line_end + 1, output.size()));
            }
        }
    }
    auto finished = command_item(command, output, std::move(exit_code));
    finished["callId"] = call_id;
    return finished;
}

// Handles a whole assistant message, which may repeat text already streamed. Once a block has been
// streamed, its stream id is used, so the full text lands on the streamed row; otherwise the
// message's own id, then the session's.
void claude_assistant(PellionRuntimeEventParser& parser, const json& message, std::vector<json>& items) {
    std::string message_id;
    if (parser.stream_blocks != 0) message_id = claude_stream_id(parser);
    else message_id = or_default(text_at(message, "id"), parser.session_id);
    const auto* content = member(message, "content");
    if (!content || !content->is_array()) return;
    for (const auto& block : *content) {
        const auto type = text_at(block, "type");
        if (!type) continue;
        if (*type == "text") {
            const auto text = text_at(block, "text");
            if (!text) continue;
            // Set before the duplicate check, so the final text is right even when no item is
            // added.
            parser.final_text = *text;
            // The streamed form of this block already ended with the same text.
            if (parser.final_shown && *text == parser.buffer) continue;
            // Recorded as shown, so that the same text arriving again directly afterwards is
            // skipped.
            parser.buffer = *text;
            parser.final_shown = true;
            items.push_back(assistant_text(*text, message_id, false));
        } else if (*type == "tool_use") {
            claude_tool_use(parser, block, items);
        }
    }
}

// Follows one text block from start through deltas to stop. `buffer` holds its text so far and
// `final_shown` tells that its closing item is out; claude_assistant reads both to spot a repeat.
void claude_stream(PellionRuntimeEventParser& parser, const json& event, std::vector<json>& items) {
    const auto type = text_at(event, "type");
    if (!type) return;
    if (*type == "content_block_start") {
        // A missing type compares unequal too. Other blocks, such as tool calls, leave the buffer
        // and the counter alone.
        if (text_at_pointer(event, {"content_block", "type"}) != "text") return;
        // Stops at the maximum, because wrapping round to 0 would read as "nothing streamed yet".
        if (parser.stream_blocks != std::numeric_limits<std::uint64_t>::max()) ++parser.stream_blocks;
        parser.buffer.clear();
        parser.final_shown = false;
        const auto text = text_at_pointer(event, {"content_block", "text"});
        if (text && !text->empty()) {
            parser.buffer += *text;
            parser.final_text = parser.buffer;
            items.push_back(assistant_text(parser.buffer, claude_stream_id(parser), true));
        }
    } else if (*type == "content_block_delta") {
        // Deltas without text, such as pieces of a tool's input, end here.
        const auto delta = text_at_pointer(event, {"delta", "text"});
        if (!delta) return;
        // A delta may arrive with no start before it; 0 means no stream, so the block is counted
        // as the first.
        if (parser.stream_blocks == 0) parser.stream_blocks = 1;
        // Text after the closing item is ignored until the next text block resets the flag.
        if (parser.final_shown) return;
        parser.buffer += *delta;
        parser.final_text = parser.buffer;
        items.push_back(assistant_text(parser.buffer, claude_stream_id(parser), true));
    } else if (*type == "content_block_stop") {
        // Stops come for other blocks as well. By then the last text is already shown or the
        // buffer is empty, so nothing is repeated.
        if (parser.buffer.empty() || parser.final_shown) return;
        parser.final_text = parser.buffer;
        parser.final_shown = true;
        items.push_back(assistant_text(parser.buffer, claude_stream_id(parser), false));
    }
}

// Plain text has no events, so each line extends one message under a fixed id. Blank lines are
// skipped: "a", "", "b" give "a", then "a\nb". No line marks the end, so the items stay marked as
// streaming.
std::optional<ParsedRuntimeLine> parse_grok_line(PellionRuntimeEventParser& parser, std::string_view line) {
    if (trim_unicode_whitespace(line).empty()) return std::nullopt;
    if (!parser.buffer.empty()) parser.buffer += '\n';
    parser.buffer += line;
    parser.final_text = parser.buffer;
    ParsedRuntimeLine parsed;
    parsed.items.push_back(assistant_text(parser.buffer, "grok-message", true));
    return parsed;
}

}  // namespace

// pellion_runtime_kind_from_id compares with these ids, so changing one changes what it accepts.
std::string_view pellion_runtime_kind_id(PellionRuntimeKind kind) {
    switch (kind) {
    case PellionRuntimeKind::claude_code: return "claude-code";
    case PellionRuntimeKind::codex: return "codex";
    case PellionRuntimeKind::grok_cli: return "grok-cli";
    case PellionRuntimeKind::hermes: return "hermes";
    }
    // Reached only by a value that is none of the enumerators.
    return "hermes";
}

std::string_view pellion_runtime_kind_label(PellionRuntimeKind kind) {
    switch (kind) {
    case PellionRuntimeKind::claude_code: return "Claude Code";
    case PellionRuntimeKind::codex: return "Codex";
    case PellionRuntimeKind::grok_cli: return "Grok CLI";
    case PellionRuntimeKind::hermes: return "Hermes";
    }
    return "Hermes";
}

// Searches through pellion_runtime_kind_id, so the two directions cannot disagree. The match is
// exact, and a new kind must be added to this list to be found.
std::optional<PellionRuntimeKind> pellion_runtime_kind_from_id(std::string_view id) {
    for (const auto kind : {PellionRuntimeKind::claude_code, PellionRuntimeKind::codex, PellionRuntimeKind::grok_cli,
                            PellionRuntimeKind::hermes})
        if (pellion_runtime_kind_id(kind) == id) return kind;
    return std::nullopt;
}

// Use a new parser for each run, as text and pending commands carry over from line to line.
// Without `local_root` no files are read, and Codex changes show a diff only if they bring one.
PellionRuntimeEventParser new_pellion_runtime_event_parser(PellionRuntimeKind kind, std::string session_id,
                                                           std::optional<std::filesystem::path> local_root) {
    PellionRuntimeEventParser parser;
    parser.kind = kind;
    parser.session_id = std::move(session_id);
    parser.local_root = std::move(local_root);
    return parser;
}

// No value means the line was no usable event; a value may still have no items, for example when
// it only brings the native id.
std::optional<ParsedRuntimeLine> parse_pellion_runtime_output_line(PellionRuntimeEventParser& parser,
                                                                   std::string_view line) {
    switch (parser.kind) {
    case PellionRuntimeKind::grok_cli: return parse_grok_line(parser, line);
    case PellionRuntimeKind::hermes: return std::nullopt;
    case PellionRuntimeKind::claude_code:
    case PellionRuntimeKind::codex: break;
    }
    // The strict reader: a line nested without end is no event, never a tree.
    auto event = parse_json_strict(line);
    // Output that is not JSON, such as a stray notice between events, is skipped without touching
    // the parser.
    if (!event) return std::nullopt;
    return parser.kind == PellionRuntimeKind::codex ? parse_codex_runtime_event(parser, *event)
                                                    : parse_claude_code_runtime_event(parser, *event);
}

// Reads the native id from any typed event, but makes rows only from started and completed items.
std::optional<ParsedRuntimeLine> parse_codex_runtime_event(PellionRuntimeEventParser& parser, const json& event) {
    const auto type = text_at(event, "type");
    if (!type) return std::nullopt;
    ParsedRuntimeLine parsed;
    parsed.native_id = text_of_first_present(event, "thread_id", "session_id");
    // A "session_meta" event can hold its id one level down, in its payload.
    if (!parsed.native_id && *type == "session_meta") parsed.native_id = text_at_pointer(event, {"payload", "id"});
    if (*type != "item.started" && *type != "item.completed") return parsed;
    const auto* item = member(event, "item");
    if (!item) return std::nullopt;
    codex_item(parser, *item, *type == "item.completed", parsed.items);
    return parsed;
}

// Assistant messages and stream events bring text and tool calls, "user" events bring the tools'
// results, and "result" closes with a text of its own.
std::optional<ParsedRuntimeLine> parse_claude_code_runtime_event(PellionRuntimeEventParser& parser,
                                                                 const json& event) {
    const auto type = text_at(event, "type");
    if (!type) return std::nullopt;
    ParsedRuntimeLine parsed;
    parsed.native_id = text_at(event, "session_id");
    if (*type == "user") {
        const auto* message = member(event, "message");
        const auto* content = message ? member(*message, "content") : nullptr;
        if (content && content->is_array()) {
            for (const auto& element : *content) {
                if (text_at(element, "type") != "tool_result") continue;
                const auto* is_error = member(element, "is_error");
                // Only a boolean true is a failure; a missing or differently typed flag counts as
                // success.
                const bool failed = is_error && is_error->is_boolean() && is_error->get<bool>();
                std::string output;
                if (const auto* body = member(element, "content"))
                    output = body->is_string() ? body->get<std::string>() : to_compact_json(*body);
                const auto call_id = text_at(element, "tool_use_id");
                // Without an id the lookup gives end(), so the result falls through to the general
                // row, as does an id that no Bash call left behind.
                if (const auto command = call_id ? parser.claude_commands.find(*call_id) : parser.claude_commands.end();
                    command != parser.claude_commands.end()) {
                    parsed.items.push_back(finished_claude_command(*call_id, command->second, output, failed));
                    // Its start has been answered, so the entry goes and the map holds only
                    // commands still waiting.
                    parser.claude_commands.erase(command);
                    continue;
                }
                auto call = tool_call(or_default(text_at(element, "tool_use_id"), "claude-tool"), "tool",
                                      "Tool result", failed ? "error" : "done");
                call["output"] = redact_pellion_runtime_text(output, command_output_limit);
                parsed.items.push_back(std::move(call));
            }
        }
    } else if (*type == "result") {
        // Used only when no message or stream has set a final text already.
        if (!parser.final_text)
            if (auto result = text_at(event, "result")) parser.final_text = std::move(result);
    } else if (*type == "assistant") {
        const auto* message = member(event, "message");
        if (!message) return std::nullopt;
        claude_assistant(parser, *message, parsed.items);
    } else if (*type == "stream_event") {
        const auto* nested = member(event, "event");
        if (!nested) return std::nullopt;
        claude_stream(parser, *nested, parsed.items);
    }
    return parsed;
}

// Text of nothing but whitespace counts as none; other text is returned untrimmed. It is a copy,
// so the parser keeps its own and can be asked again.
std::optional<std::string> take_pellion_runtime_final_text(const PellionRuntimeEventParser& parser) {
    if (!parser.final_text || trim_unicode_whitespace(*parser.final_text).empty()) return std::nullopt;
    return parser.final_text;
}

// Without a source host the project path itself is the root. With one, only a given local path
// will do; no value leaves the parser without file access.
std::optional<std::filesystem::path> resolve_pellion_session_local_root(
    std::string_view project_path, const std::optional<std::string>& source_host,
    const std::optional<std::filesystem::path>& local_path) {
    if (!source_host) return std::filesystem::path(project_path);
    return local_path;
}

// Makes a single hunk: equal lines at both ends are cut off, and what lies between is shown as
// removed, then added. "a\nb\nc" against "a\nx\nc" gives "@@ -2,1 +2,1 @@", "-b", "+x". Equal
// lines between two separate edits therefore appear on both sides.
std::string pellion_line_diff(std::string_view before, std::string_view after) {
    const auto old_lines = split_lines(before);
    const auto new_lines = split_lines(after);
    std::size_t prefix = 0;
    while (prefix < old_lines.size() && prefix < new_lines.size() && old_lines[prefix] == new_lines[prefix]) ++prefix;
    // Keeps the suffix from reusing lines the prefix has taken. For "a\na" against "a" the prefix
    // is 1 and the room 0, so one line is removed; a suffix of 1 would make the unsigned `added`
    // wrap below zero.
    const auto room = std::min(old_lines.size() - prefix, new_lines.size() - prefix);
    std::size_t suffix = 0;
    while (suffix < room && old_lines[old_lines.size() - 1 - suffix] == new_lines[new_lines.size() - 1 - suffix])
        ++suffix;
    const auto removed = old_lines.size() - prefix - suffix;
    const auto added = new_lines.size() - prefix - suffix;
    // Both sides start at the same line, since everything before it is equal; line numbers count
    // from 1.
    std::string diff = "@@ -" + std::to_string(prefix + 1) + "," + std::to_string(removed) + " +" +
                       std::to_string(prefix + 1) + "," + std::to_string(added) + " @@";
    for (std::size_t at = prefix; at < prefix + removed; ++at) (diff += "\n-") += old_lines[at];
    for (std::size_t at = prefix; at < prefix + added; ++at) (diff += "\n+") += new_lines[at];
    return diff;
}

// A line starting with "+++" is taken for a file header and left out.
std::uint64_t count_unified_diff_additions(std::string_view diff) {
    std::uint64_t count = 0;
    for (const auto line : split_lines(diff))
        if (line.starts_with('+') && !line.starts_with("+++")) ++count;
    return count;
}

// The counterpart for removed lines, leaving out those that start with "---".
std::uint64_t count_unified_diff_deletions(std::string_view diff) {
    std::uint64_t count = 0;
    for (const auto line : split_lines(diff))
        if (line.starts_with('-') && !line.starts_with("---")) ++count;
    return count;
}

}  // namespace orvel
