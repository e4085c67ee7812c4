/*
 * Builds the JSON shown to a user before a tool call is approved, and runs an approved built-in
 * call only after building that JSON again and finding it equal. The tool id selects a file diff,
 * shell command, network or generic preview, and the first three parse the arguments before
 * showing anything. Because the comparison covers the whole object, each field added to a preview
 * also becomes a condition for running: a value that varies between two builds of the same call
 * would block its approval.
 */
#include "quarn/tools/quarn_approval_preview.h"

#include <algorithm>
#include <system_error>

#include "core/text.h"
#include "quarn/provider/secret_redaction.h"
#include "quarn/store/quarn_approvals.h"
#include "quarn/tools/quarn_http_fetch.h"
#include "quarn/tools/quarn_shell_exec.h"
#include "quarn/tools/quarn_tool_arguments.h"
#include "quarn/tools/quarn_workspace_paths.h"

namespace orvel {

namespace {

constexpr std::size_t preview_diff_limit = 32768;

// Splits text into views, so the text must outlive the result. A carriage return is dropped only
// before a line feed, and a final line feed adds no empty line: "a\r\n\nb\n" gives "a", "" and
// "b".
std::vector<std::string_view> preview_diff_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos) {
            lines.push_back(text);
            break;
        }
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        text.remove_prefix(end + 1);
    }
    return lines;
}

Result<nlohmann::json> build_file_diff_preview(const QuarnToolContext& context, const nlohmann::json& arguments) {
    const std::string path_text = TRY(required_string_argument(arguments, "path", 4096));
    const auto target = TRY(resolve_fs_write_target(context.root, path_text));
    const std::string content = TRY(required_content_argument(arguments));
    std::error_code ec;
    const bool exists = std::filesystem::exists(target, ec);
    std::string current;
    bool before_truncated = false;
    // For a missing file the current text stays empty, so the preview says "create", counts 0
    // bytes before and lists added lines only.
    if (exists) {
        // The read is bounded, so for a large file beforeBytes and the diff cover only the part
        // read, and beforeTruncated tells the user so.
        auto bounded = TRY(read_bounded_workspace_file(context.root, target));
        before_truncated = bounded.truncated;
        current = TRY(decode_workspace_text(std::move(bounded.bytes), bounded.truncated, "fs.write"));
    }
    // Taken from the resolved target, so the user sees where the write lands and not merely the
    // text the call supplied.
    const std::string shown_path = TRY(workspace_path_text(target));
    return nlohmann::json{{"kind", "file_diff"},
                          {"toolId", "fs.write"},
                          {"risk", "high"},
                          {"path", shown_path},
                          {"operation", exists ? "replace" : "create"},
                          {"argumentHash", sha256_hex_of_json_value(arguments)},
                          {"beforeTruncated", before_truncated},
                          {"beforeBytes", current.size()},
                          {"afterBytes", content.size()},
                          {"diff", build_quarn_file_diff(current, content)}};
}

Result<nlohmann::json> build_shell_command_preview(const QuarnToolContext& context, const nlohmann::json& arguments) {
    // Command, directory and timeout are shown as the parser returns them, while the hash covers
    // the arguments as they were sent.
    const ShellExecRequest request = TRY(parse_shell_exec_request(context, arguments));
    return nlohmann::json{{"kind", "shell_command"},
                          {"toolId", "shell.exec"},
                          {"risk", "critical"},
                          {"argumentHash", sha256_hex_of_json_value(arguments)},
                          {"command", request.command},
                          {"cwd", request.cwd_text},
                          {"timeoutMs", request.timeout.count()},
                          {"environment", "minimal inherited executable path only"},
                          {"wildcardApproval", false},
                          {"message", "Approval applies only to this exact command, cwd, and argument hash."}};
}

// What a preview shows of a text the call sends: secrets redacted, a long one cut, and
// marked, well inside the redaction's own bound so that its cut is never silent.
std::string shown_sent_text(std::string_view text) {
    // Redaction comes before the cut; a secret split by the cut might no longer be recognised and
    // its first part would be shown.
    std::string shown = quarn::redact_secret_values(text);
    // Counts characters, not bytes, so no multibyte character is split. With 1601 plain letters
    // left after redaction, 1600 are kept and the marker follows; with 1600 the text returns
    // unmarked.
    const auto kept = utf8_prefix_scalars(shown, kQuarnPreviewShownTextLimit);
    if (kept.size() == shown.size()) return shown;
    return std::string(kept) + std::string(quarn_truncation_marker);
}

Result<nlohmann::json> build_network_consent_preview(const QuarnToolContext& context, const nlohmann::json& arguments) {
    const HttpFetchRequest request = TRY(parse_http_fetch_request(arguments));
    // The smaller of the request's timeout and the tool budget: 30000 ms asked under a budget of
    // 10000 ms shows 10000. A budget that later changes this minimum makes the rebuilt preview
    // differ.
    const auto timeout = std::min<std::uint64_t>(request.timeout.count(), quarn_tool_budget_millis(context.time_limit));
    nlohmann::json preview{{"kind", "network_consent"},
                          {"toolId", "http.fetch"},
                          {"risk", "medium"},
                          {"argumentHash", sha256_hex_of_json_value(arguments)},
                          {"method", request.method},
                          {"url", request.url},
                          {"host", request.host},
                          {"bodyBytes", request.body ? request.body->size() : 0},
                          {"timeoutMs", timeout},
                          {"maxBytes", request.max_bytes},
                          {"credentialForwarding", false},
                          {"redirects", false}};
    // The header and the body go out with the request, so they are shown; absent when not sent.
    if (request.content_type) preview["contentType"] = *request.content_type;
    // The shown body may be redacted and cut, but bodyBytes gives its full size and argumentHash
    // covers the full arguments, so a change in a hidden part still alters the preview.
    if (request.body) preview["body"] = shown_sent_text(*request.body);
    return preview;
}


}  // namespace

// Lines are not matched against each other, so unchanged ones appear twice: "a\nb" to "a\nc" gives
// -a, -b, +a, +c below the two header lines.
std::string build_quarn_file_diff(std::string_view current, std::string_view proposed) {
    std::string diff = "--- current\n+++ proposed\n";
    auto append_lines = [&](std::string_view text, char sign) {
        for (std::string_view line : preview_diff_lines(text)) {
            diff += sign;
            diff += line;
            diff += '\n';
            // Tested after a whole line is added, so one long line can overshoot; the text is then
            // cut back to at most 32768 bytes at a character boundary. Reaching the limit exactly
            // also adds the marker.
            if (diff.size() >= preview_diff_limit) {
                diff.resize(utf8_prefix_within_bytes(diff, preview_diff_limit).size());
                diff += quarn_truncation_marker;
                return false;
            }
        }
        return true;
    };
    // If the removed lines already fill the limit, no proposed line is added, which keeps the
    // marker last.
    if (append_lines(current, '-')) append_lines(proposed, '+');
    return diff;
}

nlohmann::json build_registered_tool_approval_preview(const QuarnRegistryTool& tool, const nlohmann::json& arguments) {
    // The replace handler lets arguments with invalid UTF-8 be shown with substitute characters,
    // where the default handler would throw.
    return {{"kind", "tool_request"},
            {"tool", tool.tool_id},
            {"displayName", tool.display_name},
            {"risk", tool.risk},
            {"capability", tool.capability},
            {"argumentHash", sha256_hex_of_json_value(arguments)},
            {"arguments", shown_sent_text(arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))},
            {"message", "This registered tool requires explicit approval before execution."}};
}

Result<nlohmann::json> build_quarn_tool_approval_preview(const QuarnToolContext& context, const QuarnRegistryTool& tool,
                                                         const nlohmann::json& arguments) {
    // The three special previews state a fixed risk; the generic one takes risk and capability
    // from the registry entry, so editing that entry between staging and approval changes its
    // preview.
    if (tool.tool_id == "fs.write") return build_file_diff_preview(context, arguments);
    if (tool.tool_id == "shell.exec") return build_shell_command_preview(context, arguments);
    if (tool.tool_id == "http.fetch") return build_network_consent_preview(context, arguments);
    return build_registered_tool_approval_preview(tool, arguments);
}

Result<BuiltinToolExecution> execute_approved_builtin_quarn_tool(const QuarnToolContext& context,
                                                                 const QuarnRegistryTool& tool,
                                                                 const nlohmann::json& arguments,
                                                                 const nlohmann::json& approved_preview) {
    // A rebuild that fails, for instance because the arguments no longer pass their checks,
    // returns its error and nothing runs.
    const auto current = TRY(build_quarn_tool_approval_preview(context, tool, arguments));
    // Compares values, so the order of object keys does not matter. If a file absent at staging
    // exists by now, "create" has become "replace" and the call is refused.
    if (current != approved_preview)
        return fail("The staged tool preview changed before approval; review a fresh preview instead");
    return execute_builtin_quarn_tool(context, tool.tool_id, arguments);
}

}  // namespace orvel
