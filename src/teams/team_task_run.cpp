/*
 * Turns one team task into a process run and the process's output into a snapshot. A request goes
 * through length checks, becomes a prompt, and is launched; stdout and stderr then stream into a
 * bounded capture while the call blocks. Once the process has ended, the exit status is judged
 * first, then whether stdout was text, and last the JSON between the outermost braces. The
 * identity fields of the snapshot come from the request, and just the summary and receipts come
 * from the runtime. Each failure returns a sentence meant for the user, and runs share no state
 * with each other.
 */
#include "teams/team_task_run.h"

#include <algorithm>
#include <charconv>

#include "core/ids.h"
#include "core/json_text_reader.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/time.h"
#include "platform/process.h"
#include "teams/team_runtime_command.h"

namespace orvel {

namespace {

// The shape spelled out here is the one `read_snapshot_body` reads: a key renamed in one place
// must be renamed in the other. The prompt asks for a status in every case, yet the reader accepts
// an answer without one.
constexpr std::string_view kInstructionParagraph =
    "You are the execution runtime for one bounded ORVEL Teams seat. The seat contract below is binding: follow its "
    "mission, do not exceed its allowed actions, and return its required proof. Work only on the instruction and "
    "directory below. Return ONLY one JSON object with exactly this shape and no markdown: {\"status\":\"done or "
    "failed\",\"outcome\":\"what happened\",\"keyFindings\":[\"important verified fact\"],\"openQuestions\":[],"
    "\"receipts\":[{\"receiptId\":\"runtime supplied stable id\",\"kind\":\"file, command, test, commit, or "
    "source\",\"label\":\"what this proves\",\"locator\":\"path, commit, command, or URL\"}]}. You must declare "
    "status as exactly \"done\" only when the task was completed, or \"failed\" when it was not completed. Never "
    "include a raw transcript, chain of thought, credentials, or tokens. A failed task still returns this shape: "
    "declare \"failed\" and put the cause and a concrete fix action in outcome and receipts.";

// Also the answer when the prompt or the model id holds a NUL.
constexpr std::string_view kBadFields =
    "The Teams task is missing a valid team, seat, runtime, instruction, or working directory.";
constexpr std::string_view kOverLimit =
    "The runtime returned more than the typed snapshot limit. Ask it to return only outcome, key findings, open "
    "questions, and receipts.";
// For output with no `{` at all; `kIncomplete` is for a `{` that no later `}` closes.
constexpr std::string_view kNoSnapshot =
    "The runtime did not return a typed snapshot. Retry the task; if it repeats, verify the runtime's headless command.";
constexpr std::string_view kIncomplete =
    "The runtime returned an incomplete typed snapshot. Retry the task after checking the runtime connection.";
constexpr std::string_view kInvalidJson =
    "The runtime result was not valid typed snapshot JSON. Retry the task; raw transcripts are never accepted.";
constexpr std::string_view kOutsideLimits =
    "The runtime snapshot exceeded the Teams outcome limits. Ask for a concise result and retry.";
constexpr std::string_view kNotText =
    "The runtime returned non-text output instead of a typed snapshot. Retry after checking the CLI version.";

// Sizes are bytes after trimming, not characters: "é" counts as 2. Text of nothing but whitespace
// has size 0, so a lower bound of 1 refuses it.
bool trimmed_within(std::string_view text, std::size_t low, std::size_t high) {
    const auto size = trim_unicode_whitespace(text).size();
    return size >= low && size <= high;
}

// The working directory is the one field measured untrimmed, and it has no lower bound here.
bool request_within_limits(const TeamTaskExecutionRequest& request) {
    return trimmed_within(request.team_id, 1, 160) && trimmed_within(request.agent_id, 1, 160) &&
           trimmed_within(request.task_id, 1, 160) && trimmed_within(request.task_title, 1, 160) &&
           trimmed_within(request.runtime_id, 1, 240) && trimmed_within(request.runtime_label, 1, 160) &&
           trimmed_within(request.model_id, 1, 160) && trimmed_within(request.instruction, 1, 20000) &&
           request.working_directory.size() <= 2000;
}

// The member pointer lets one function serve both lists of the contract. The caller writes the
// first "- ", so a separator stands just before later items: {"read", "test"} gives "read\n-
// test". No contract, an empty list, or a list of one empty text all give "None declared.".
std::string contract_items(const std::optional<RoleContract>& contract,
                           std::vector<std::string> RoleContract::*items) {
    std::string joined;
    if (contract)
        for (std::size_t i = 0; i < ((*contract).*items).size(); ++i)
            joined += (i ? "\n- " : "") + ((*contract).*items)[i];
    return joined.empty() ? "None declared." : joined;
}

// An absent key is an empty list, but a present null is not an array and fails.
Result<std::vector<std::string>> read_texts(const nlohmann::json& object, const char* key) {
    std::vector<std::string> texts;
    const auto found = object.find(key);
    if (found == object.end()) return texts;
    if (!found->is_array()) return fail("not a list");
    for (const auto& item : *found) {
        if (!item.is_string()) return fail("not a text");
        texts.push_back(item.get<std::string>());
    }
    return texts;
}

// The short error texts are for the code alone: `parse_typed_snapshot` replaces them with
// `kInvalidJson`. Unknown keys are ignored, and a missing or null status stays none.
Result<RuntimeSnapshotBody> read_snapshot_body(const nlohmann::json& value) {
    if (!value.is_object()) return fail("not an object");
    RuntimeSnapshotBody body;
    if (const auto status = value.find("status"); status != value.end())
        body.status = TRY(read_runtime_snapshot_status(*status));
    const auto outcome = value.find("outcome");
    if (outcome == value.end() || !outcome->is_string()) return fail("no outcome");
    body.outcome = outcome->get<std::string>();
    body.key_findings = TRY(read_texts(value, "keyFindings"));
    body.open_questions = TRY(read_texts(value, "openQuestions"));
    // Receipts may be left out, but if the key is there it must hold an array; null fails, unlike
    // for status.
    if (const auto receipts = value.find("receipts"); receipts != value.end())
        body.receipts = TRY(read_teams_record_list<SnapshotReceipt>(*receipts));
    return body;
}

// One blank finding or question refuses the whole body, and so does a 65th entry in a list.
// Receipts are limited in number here; their text is bounded by the size limit on the output.
bool within_outcome_limits(const RuntimeSnapshotBody& body) {
    if (!trimmed_within(body.outcome, 1, 20000)) return false;
    if (body.key_findings.size() > 64 || body.open_questions.size() > 64 || body.receipts.size() > 64) return false;
    const auto concise = [](const std::string& text) { return trimmed_within(text, 1, 4000); };
    return std::ranges::all_of(body.key_findings, concise) && std::ranges::all_of(body.open_questions, concise);
}

// Decides the run's answer from the output as it streams, keeping only what
// the answer can depend on: a runaway CLI cannot fill the core's memory.
class BoundedCapture {
public:
    // Text validity is checked on the whole stream, though only the start of it is kept.
    void take_stdout(std::string_view chunk) {
        check_utf8(chunk);
        // One byte more than the limit is kept, so that `parse_typed_snapshot` can tell an overrun
        // from an exact fit. With 262000 bytes held and a chunk of 1000, room is 145 and the total
        // stops at 262145, which is over 262144.
        const auto room = kTypedSnapshotMaxBytes + 1 - std::min(kept_.size(), kTypedSnapshotMaxBytes + 1);
        kept_.append(chunk.substr(0, std::min(room, chunk.size())));
    }
    // Scanned where it lies, never copied: a runaway stream costs no memory.
    void take_stderr(std::string_view chunk) {
        // One mention settles the answer, so later chunks need no scan.
        if (mentions_auth_) return;
        constexpr std::string_view word = "auth";
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        // "auth" may straddle two chunks: the last three bytes are carried over.
        std::string edge = stderr_tail_;
        // With "xau" carried over and a chunk starting "th", the edge is "xauth" and the word is
        // found. Matches wholly inside the chunk are left to the loop below.
        for (std::size_t i = 0; i < std::min<std::size_t>(3, chunk.size()); ++i) edge.push_back(lower(chunk[i]));
        bool found = edge.find(word) != std::string::npos;
        for (std::size_t i = 0; !found && i + word.size() <= chunk.size(); ++i)
            found = lower(chunk[i]) == 'a' && lower(chunk[i + 1]) == 'u' && lower(chunk[i + 2]) == 't' &&
                    lower(chunk[i + 3]) == 'h';
        mentions_auth_ = found;
        // A chunk under three bytes can't fill the tail alone, so the tail comes from the edge,
        // which then holds the old tail and the entire chunk. Fed one letter at a time, the tail
        // grows "a", "au", "aut", and the "h" completes the word.
        if (chunk.size() >= 3) {
            stderr_tail_.clear();
            for (char c : chunk.substr(chunk.size() - 3)) stderr_tail_.push_back(lower(c));
        } else {
            stderr_tail_ = edge.substr(edge.size() - std::min<std::size_t>(3, edge.size()));
        }
    }
    // Meaningful once the stream has ended: a carried sequence in mid-stream may still be
    // completed, while one left at the end means the output was cut inside a character.
    bool stdout_is_text() const { return stdout_valid_ && utf8_carry_.empty(); }
    const std::string& kept_stdout() const { return kept_; }
    bool stderr_mentions_auth() const { return mentions_auth_; }

private:
    // The sequence a chunk cut in two is completed by the next chunk.
    // Checked where it lies; only a sequence cut by the chunk's end is copied.
    void check_utf8(std::string_view chunk) {
        // One bad sequence makes the whole stream non-text, whatever follows.
        if (!stdout_valid_) return;
        const auto length_of = [](unsigned char lead) -> std::size_t {
            return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        };
        // If the last chunk ended in C3 and this one starts with A9, one byte is needed; the pair
        // is checked and the rest of the chunk goes on below. A chunk too short to finish the
        // sequence is absorbed whole and the wait continues.
        if (!utf8_carry_.empty()) {
            const std::size_t length = length_of(static_cast<unsigned char>(utf8_carry_[0]));
            const std::size_t needed = std::min(length - utf8_carry_.size(), chunk.size());
            utf8_carry_.append(chunk.substr(0, needed));
            chunk.remove_prefix(needed);
            if (utf8_carry_.size() < length) return;
            stdout_valid_ = is_valid_utf8(utf8_carry_);
            utf8_carry_.clear();
            if (!stdout_valid_) return;
        }
        // Finds a sequence cut by the chunk's end. At most three bytes of one can be present, so
        // three steps back are enough. For an end of E2 82, the step at 82 goes on, and E2 wants 3
        // bytes with 2 there, so both are held back. A last byte that is ASCII stops the search at
        // once with nothing held back.
        std::size_t complete = chunk.size();
        for (std::size_t back = 1; back <= std::min<std::size_t>(3, chunk.size()); ++back) {
            const auto byte = static_cast<unsigned char>(chunk[chunk.size() - back]);
            if ((byte & 0xC0) == 0x80) continue;
            if (length_of(byte) > back) complete = chunk.size() - back;
            break;
        }
        stdout_valid_ = is_valid_utf8(chunk.substr(0, complete));
        utf8_carry_.assign(chunk.substr(complete));
    }

    std::string kept_;
    // The start of an unfinished sequence, at most three bytes between calls.
    std::string utf8_carry_;
    bool stdout_valid_ = true;
    // Up to the last three bytes of stderr, already in lower case.
    std::string stderr_tail_;
    bool mentions_auth_ = false;
};

// `reason` is a clause without a full stop, as it is set in the middle of a sentence.
std::string failed_because(const TeamTaskExecutionRequest& request, std::string_view reason) {
    return request.runtime_label + " failed because " + std::string(reason) + ". Run `" +
           runtime_auth_status_command(request.runtime_kind) + "` on that host, fix what it reports, then retry.";
}

}  // namespace

std::string build_team_task_prompt(const TeamTaskExecutionRequest& request) {
    const auto& contract = request.role_contract;
    std::string mission = contract ? std::string(trim_unicode_whitespace(contract->mission)) : std::string();
    if (mission.empty()) mission = "None declared.";
    std::string prompt(kInstructionParagraph);
    prompt += "\n\nTeam: " + request.team_id;
    prompt += "\nSeat: " + request.agent_id;
    prompt += "\nRuntime: " + request.runtime_label;
    prompt += "\nSeat mission:\n" + mission;
    prompt += "\nAllowed actions:\n- " + contract_items(contract, &RoleContract::allowed_actions);
    prompt += "\nRequired proof:\n- " + contract_items(contract, &RoleContract::required_proof);
    prompt += "\nWorking directory: " + request.working_directory;
    prompt += "\nInstruction:\n" + std::string(trim_unicode_whitespace(request.instruction));
    return prompt;
}

// Text before the first `{` and after the last `}` is dropped, so an answer wrapped in prose or a
// code fence still parses. A brace in that prose widens the slice and makes it invalid JSON.
Result<RuntimeSnapshotBody> parse_typed_snapshot(std::string_view output) {
    // Measured on everything printed, including text outside the braces.
    if (output.size() > kTypedSnapshotMaxBytes) return fail(std::string(kOverLimit));
    const auto first = output.find('{');
    if (first == std::string_view::npos) return fail(std::string(kNoSnapshot));
    const auto last = output.rfind('}');
    if (last == std::string_view::npos || last < first) return fail(std::string(kIncomplete));
    JsonTextReader reader(output.substr(first, last - first + 1), 128);
    auto value = reader.read_value();
    if (!value || !reader.finish()) return fail(std::string(kInvalidJson));
    auto body = read_snapshot_body(*value);
    if (!body) return fail(std::string(kInvalidJson));
    if (!within_outcome_limits(*body)) return fail(std::string(kOutsideLimits));
    return body;
}

// The setting must be a positive whole number and nothing else: "90s", " 90", "0", "-5" and a
// number too large for `long long` all give 7200 seconds.
std::chrono::seconds team_task_timeout() {
    const auto text = setting_or("ORVEL_TEAMS_TASK_TIMEOUT_SECONDS", "7200");
    long long seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (error != std::errc() || end != text.data() + text.size() || seconds <= 0) seconds = 7200;
    return std::chrono::seconds(seconds);
}

// Takes the request by value because its ids are moved into the snapshot at the end. A runtime
// that declares "failed" still yields a snapshot, not an error: the caller must read the status.
Result<TeamAgentSnapshot> run_team_task_runtime(TeamTaskExecutionRequest request) {
    if (!request_within_limits(request)) return fail(std::string(kBadFields));
    const auto prompt = build_team_task_prompt(request);
    // A CLI reads its task as text, and an argument ends at its first NUL: either way a
    // NUL would leave it a silently cut task.
    for (std::string_view text : {std::string_view(prompt), std::string_view(request.model_id)})
        if (text.find('\0') != std::string_view::npos) return fail(std::string(kBadFields));
    auto launch = TRY(build_team_runtime_command(request, prompt));

    // Must outlive the run, as both callbacks hold a reference to it.
    BoundedCapture capture;
    platform::ProcessSpec spec;
    spec.argv = launch.command.argv();
    spec.stdin_text = launch.command.standard_input;
    spec.working_directory = launch.command.working_directory;
    spec.new_session = true;
    spec.timeout = team_task_timeout();
    spec.on_stdout = [&capture](std::string_view chunk) { capture.take_stdout(chunk); };
    spec.on_stderr = [&capture](std::string_view chunk) { capture.take_stderr(chunk); };
    // An error here means that no process result exists; a process that ran and failed comes back
    // as a value and is judged by its exit code below.
    auto finished = platform::run_owned_process(spec);
    if (!finished) {
        // The platform's text names the program before the cause; the message wants the cause.
        const auto prefix = "Unable to start " + spec.argv.front() + ": ";
        auto cause = finished.error().starts_with(prefix) ? finished.error().substr(prefix.size()) : finished.error();
        return fail(format_runtime_start_failure(request.runtime_kind, request.runtime_label, cause));
    }
    // A timed-out run fails even with exit code 0, and gets the general reason, since neither 127
    // nor a mention of "auth" explains a time-out.
    if (finished->exit_code != 0 || finished->timed_out) {
        // 127 is the code a shell gives for a command it can't find.
        if (finished->exit_code == 127 && !finished->timed_out)
            return fail(failed_because(request, "the CLI was not found on the selected host"));
        // The word counts anywhere, so "Unauthorized" matches too. It is consulted only after a
        // failure: a successful run may mention it freely.
        if (capture.stderr_mentions_auth() && !finished->timed_out)
            return fail(failed_because(request, "the runtime rejected its authentication"));
        return fail(failed_because(request, "the runtime exited before returning a result"));
    }
    // Comes before parsing, so binary output over the size limit is reported as non-text. The kept
    // bytes may end inside a character, but only when they exceed the limit, and then they are
    // refused unparsed.
    if (!capture.stdout_is_text()) return fail(std::string(kNotText));
    auto body = TRY(parse_typed_snapshot(capture.kept_stdout()));

    TeamAgentSnapshot snapshot;
    snapshot.snapshot_id = "snapshot." + new_uuid_v4_hyphenated();
    // From here on the request is partly moved out; the messages above that need its label and
    // kind have been dealt with.
    snapshot.team_id = std::move(request.team_id);
    snapshot.agent_id = std::move(request.agent_id);
    snapshot.task_id = std::move(request.task_id);
    // Filled by position: findings and questions are both lists of text, so swapping them would
    // still compile.
    snapshot.summary = {body.status, std::move(body.outcome), std::move(body.key_findings),
                        std::move(body.open_questions)};
    snapshot.receipts = std::move(body.receipts);
    snapshot.created_at = now_rfc3339_utc_millis();
    return snapshot;
}

}  // namespace orvel
