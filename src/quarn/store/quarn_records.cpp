/*
 * Turns selected Quarn rows into records and records into JSON. Each decoder reads by fixed column
 * number and so depends on its column list in the header; those with a sealed column read the
 * row's id first, because opening the payload takes it. JSON has two producers: the quarn_*_json
 * functions build ordered values, while QuarnRecordText appends the same members straight to one
 * string through its Members helper. Both must keep the same keys in the same order, or their
 * outputs differ. A text ends with finish, which gives nothing when a value was refused or the
 * bytes are not valid UTF-8.
 */
#include "quarn/store/quarn_records.h"

#include <nlohmann/json.hpp>

#include <charconv>

#include "core/canonical_json.h"
#include "core/json.h"
#include "core/text.h"
#include "quarn/store/quarn_row_columns.h"
#include "quarn/store/quarn_sealed_payloads.h"

namespace orvel {

// Column numbers follow kQuarnRunColumns, from run_id at 0 to updated_at at 32. A column inserted
// into that list shifts every later number here. The first column that cannot be read ends the
// decoding with its failure, so no partly filled run is returned.
Result<QuarnRun> decode_quarn_run_row(const db::Statement& row, std::string_view owner,
                                      const QuarnFieldCipher& cipher) {
    QuarnRun run;
    run.run_id = TRY(quarn_text_column(row, 0));
    // Column 16 holds the sealed error message. The owner, the record kind, the run id and the
    // field name are all passed to open it, so run_id must be read before this line.
    auto error_plaintext = TRY(open_quarn_sealed_column(row, 16, cipher, owner, "run", run.run_id, "errorMessage"));
    // The opened text is itself a payload that may hold no message, which leaves error_message
    // absent.
    run.error_message = TRY(read_optional_text_payload(error_plaintext));
    run.conversation_id = TRY(quarn_text_column(row, 1));
    run.requester_message_id = TRY(quarn_text_column(row, 2));
    run.attempt = TRY(quarn_integer_column(row, 3));
    run.provider = TRY(quarn_optional_text_column(row, 4));
    run.provider_method = TRY(quarn_text_column(row, 5));
    run.credential_ref = TRY(quarn_optional_text_column(row, 6));
    run.model = TRY(quarn_text_column(row, 7));
    run.privacy_policy = TRY(quarn_text_column(row, 8));
    run.history_cutoff_message_id = TRY(quarn_text_column(row, 9));
    run.retry_of_run_id = TRY(quarn_optional_text_column(row, 10));
    run.status = TRY(quarn_text_column(row, 11));
    // Flags are read without TRY: unlike the text and integer columns, they have no failure to
    // pass on.
    run.cancellation_requested = quarn_flag_column(row, 12);
    run.allow_memory_read = quarn_flag_column(row, 13);
    run.provider_response_id = TRY(quarn_optional_text_column(row, 14));
    run.error_code = TRY(quarn_optional_text_column(row, 15));
    run.exit_reason = TRY(quarn_optional_text_column(row, 17));
    // The order of these pointers is the order of the columns from iteration_count to
    // compacted_message_count. Swapping two entries would put counts in the wrong fields with no
    // error, as all are integers.
    std::int64_t* counters[] = {&run.iteration_count,     &run.provider_call_count,      &run.tool_call_count,
                                &run.completed_tool_call_count, &run.invalid_tool_count, &run.malformed_args_count,
                                &run.no_progress_count,   &run.input_tokens,             &run.output_tokens,
                                &run.total_tokens,        &run.compacted_message_count};
    // Eleven counters take columns 18 to 28: iteration_count is 18, input_tokens 25,
    // compacted_message_count 28. The next column, started_at, is therefore 29 below; a new
    // counter moves it and the three after it.
    int column = 18;
    for (std::int64_t* counter : counters) *counter = TRY(quarn_integer_column(row, column++));
    run.started_at = TRY(quarn_optional_text_column(row, 29));
    run.finished_at = TRY(quarn_optional_text_column(row, 30));
    run.created_at = TRY(quarn_text_column(row, 31));
    run.updated_at = TRY(quarn_text_column(row, 32));
    return run;
}

// Arguments, output and error message come from the one sealed payload in column 5; the rest are
// plain columns in kQuarnToolCallColumns order.
Result<QuarnToolCallRecord> decode_quarn_tool_call_row(const db::Statement& row, std::string_view owner,
                                                       const QuarnFieldCipher& cipher) {
    QuarnToolCallRecord call;
    call.tool_call_id = TRY(quarn_text_column(row, 0));
    auto sealed = TRY(read_quarn_sealed_column(row, 5));
    // Opening takes the owner and this call's own id, so the id is read first and a payload is
    // opened under the row it came from.
    auto payload = TRY(open_quarn_tool_call_payload(cipher, owner, call.tool_call_id, sealed));
    call.arguments = std::move(payload.arguments);
    call.output = std::move(payload.output);
    call.error_message = std::move(payload.error_message);
    call.run_id = TRY(quarn_text_column(row, 1));
    call.provider_call_id = TRY(quarn_optional_text_column(row, 2));
    call.tool_id = TRY(quarn_text_column(row, 3));
    call.iteration = TRY(quarn_integer_column(row, 4));
    call.status = TRY(quarn_text_column(row, 6));
    call.requested_at = TRY(quarn_text_column(row, 7));
    call.completed_at = TRY(quarn_optional_text_column(row, 8));
    return call;
}

// The inverse of insert_quarn_receipt: summary and proof are taken from the sealed column 5, and
// the placeholder columns are not even selected.
Result<QuarnReceiptRecord> decode_quarn_receipt_row(const db::Statement& row, std::string_view owner,
                                                    const QuarnFieldCipher& cipher) {
    QuarnReceiptRecord receipt;
    receipt.receipt_id = TRY(quarn_text_column(row, 0));
    auto plaintext = TRY(open_quarn_sealed_column(row, 5, cipher, owner, "receipt", receipt.receipt_id, "payload"));
    // Opening yields plaintext only; this second step parses it into summary and proof and can
    // fail on its own.
    auto payload = TRY(read_receipt_payload(plaintext));
    receipt.summary = std::move(payload.summary);
    receipt.proof = std::move(payload.proof);
    receipt.run_id = TRY(quarn_optional_text_column(row, 1));
    receipt.tool_call_id = TRY(quarn_optional_text_column(row, 2));
    receipt.kind = TRY(quarn_text_column(row, 3));
    receipt.status = TRY(quarn_text_column(row, 4));
    receipt.created_at = TRY(quarn_text_column(row, 6));
    return receipt;
}

// Every column number is relative to first, so a message can be decoded from the middle of a wider
// row. With first = 2 the id is column 2, the sealed payload 7, status 8 and created_at 9.
Result<QuarnMessage> decode_quarn_message_row(const db::Statement& row, std::string_view owner,
                                              const QuarnFieldCipher& cipher, int first) {
    QuarnMessage message;
    message.message_id = TRY(quarn_text_column(row, first));
    // Content and metadata share this payload, five columns after the id, between role and status.
    auto sealed = TRY(read_quarn_sealed_column(row, first + 5));
    auto payload = TRY(open_quarn_message_payload(cipher, owner, message.message_id, sealed));
    message.content = std::move(payload.content);
    message.metadata = std::move(payload.metadata);
    message.conversation_id = TRY(quarn_text_column(row, first + 1));
    message.run_id = TRY(quarn_optional_text_column(row, first + 2));
    message.request_id = TRY(quarn_optional_text_column(row, first + 3));
    message.role = TRY(quarn_text_column(row, first + 4));
    message.status = TRY(quarn_text_column(row, first + 6));
    message.created_at = TRY(quarn_text_column(row, first + 7));
    return message;
}

// Fills only what kQuarnConversationColumns selects. last_message_at and last_message_preview are
// not among those columns and stay absent, so a caller that wants them in the JSON has to set them
// afterwards.
Result<QuarnConversation> decode_quarn_conversation_row(const db::Statement& row, std::string_view owner,
                                                        const QuarnFieldCipher& cipher) {
    QuarnConversation conversation;
    conversation.conversation_id = TRY(quarn_text_column(row, 0));
    auto plaintext =
        TRY(open_quarn_sealed_column(row, 1, cipher, owner, "conversation", conversation.conversation_id, "title"));
    // The title is the only field taken from the opened payload.
    conversation.title = TRY(read_conversation_payload(plaintext)).title;
    conversation.status = TRY(quarn_text_column(row, 2));
    conversation.created_at = TRY(quarn_text_column(row, 3));
    conversation.updated_at = TRY(quarn_text_column(row, 4));
    return conversation;
}

// Takes no owner or cipher, because none of the columns of an iteration is sealed.
Result<QuarnRunIteration> decode_quarn_run_iteration_row(const db::Statement& row) {
    QuarnRunIteration iteration;
    iteration.run_id = TRY(quarn_text_column(row, 0));
    iteration.iteration = TRY(quarn_integer_column(row, 1));
    iteration.status = TRY(quarn_text_column(row, 2));
    iteration.provider_response_id = TRY(quarn_optional_text_column(row, 3));
    iteration.tool_call_count = TRY(quarn_integer_column(row, 4));
    iteration.completed_tool_call_count = TRY(quarn_integer_column(row, 5));
    // TRY covers only the reading of the column, so a column that cannot be read still fails the
    // row. The parse result is kept as a Result and judged on the next line.
    auto usage = parse_json_strict(TRY(quarn_text_column(row, 6)));
    // Text that does not parse becomes {}, so a bad usage text does not hide the iteration. JSON
    // that parses is kept whatever its type: [1] stays an array.
    iteration.usage = usage ? std::move(*usage) : nlohmann::json::object();
    iteration.compacted = quarn_flag_column(row, 7);
    iteration.started_at = TRY(quarn_text_column(row, 8));
    iteration.finished_at = TRY(quarn_optional_text_column(row, 9));
    return iteration;
}

// ordered_json keeps keys in the order they are first assigned, so the order of these statements
// is the order in the output. QuarnRecordText::run repeats the list; a key added, moved or renamed
// here must change there too.
nlohmann::ordered_json quarn_run_json(const QuarnRun& run) {
    nlohmann::ordered_json out;
    out["runId"] = run.run_id;
    out["conversationId"] = run.conversation_id;
    out["requesterMessageId"] = run.requester_message_id;
    out["attempt"] = run.attempt;
    // An absent provider still gets its key, with null; a present but empty one is written as "".
    // Readers can thus count on every key being there.
    out["provider"] = json_or_null(run.provider);
    out["providerMethod"] = run.provider_method;
    out["model"] = run.model;
    out["privacyPolicy"] = run.privacy_policy;
    out["historyCutoffMessageId"] = run.history_cutoff_message_id;
    out["retryOfRunId"] = json_or_null(run.retry_of_run_id);
    out["status"] = run.status;
    out["cancellationRequested"] = run.cancellation_requested;
    out["allowMemoryRead"] = run.allow_memory_read;
    out["providerResponseId"] = json_or_null(run.provider_response_id);
    out["errorCode"] = json_or_null(run.error_code);
    out["errorMessage"] = json_or_null(run.error_message);
    out["exitReason"] = json_or_null(run.exit_reason);
    out["iterationCount"] = run.iteration_count;
    out["providerCallCount"] = run.provider_call_count;
    out["toolCallCount"] = run.tool_call_count;
    out["completedToolCallCount"] = run.completed_tool_call_count;
    out["invalidToolCount"] = run.invalid_tool_count;
    out["malformedArgsCount"] = run.malformed_args_count;
    out["noProgressCount"] = run.no_progress_count;
    out["inputTokens"] = run.input_tokens;
    out["outputTokens"] = run.output_tokens;
    out["totalTokens"] = run.total_tokens;
    out["compactedMessageCount"] = run.compacted_message_count;
    out["startedAt"] = json_or_null(run.started_at);
    out["finishedAt"] = json_or_null(run.finished_at);
    out["createdAt"] = run.created_at;
    out["updatedAt"] = run.updated_at;
    return out;
}

// Arguments and output go in as JSON values, nested in the result rather than quoted as text.
// QuarnRecordText::tool_call must keep the same keys and order.
nlohmann::ordered_json quarn_tool_call_json(const QuarnToolCallRecord& call) {
    nlohmann::ordered_json out;
    out["toolCallId"] = call.tool_call_id;
    out["runId"] = call.run_id;
    out["providerCallId"] = json_or_null(call.provider_call_id);
    out["toolId"] = call.tool_id;
    out["iteration"] = call.iteration;
    out["arguments"] = call.arguments;
    out["status"] = call.status;
    out["output"] = call.output;
    out["errorMessage"] = json_or_null(call.error_message);
    out["requestedAt"] = call.requested_at;
    out["completedAt"] = json_or_null(call.completed_at);
    return out;
}

// A receipt without a run or tool call shows null for that id. The proof is nested as a JSON
// value.
nlohmann::ordered_json quarn_receipt_json(const QuarnReceiptRecord& receipt) {
    nlohmann::ordered_json out;
    out["receiptId"] = receipt.receipt_id;
    out["runId"] = json_or_null(receipt.run_id);
    out["toolCallId"] = json_or_null(receipt.tool_call_id);
    out["kind"] = receipt.kind;
    out["status"] = receipt.status;
    out["summary"] = receipt.summary;
    out["proof"] = receipt.proof;
    out["createdAt"] = receipt.created_at;
    return out;
}

// Metadata is nested as JSON, whereas content is a plain string even if it happens to look like
// JSON.
nlohmann::ordered_json quarn_message_json(const QuarnMessage& message) {
    nlohmann::ordered_json out;
    out["messageId"] = message.message_id;
    out["conversationId"] = message.conversation_id;
    out["runId"] = json_or_null(message.run_id);
    out["requestId"] = json_or_null(message.request_id);
    out["role"] = message.role;
    out["content"] = message.content;
    out["status"] = message.status;
    out["metadata"] = message.metadata;
    out["createdAt"] = message.created_at;
    return out;
}

// The two last-message keys are null unless someone filled them after decoding.
nlohmann::ordered_json quarn_conversation_json(const QuarnConversation& conversation) {
    nlohmann::ordered_json out;
    out["conversationId"] = conversation.conversation_id;
    out["title"] = conversation.title;
    out["status"] = conversation.status;
    out["lastMessageAt"] = json_or_null(conversation.last_message_at);
    out["lastMessagePreview"] = json_or_null(conversation.last_message_preview);
    out["createdAt"] = conversation.created_at;
    out["updatedAt"] = conversation.updated_at;
    return out;
}

// Usage is nested as the decoder left it, so an unreadable usage text shows as {}.
nlohmann::ordered_json quarn_run_iteration_json(const QuarnRunIteration& iteration) {
    nlohmann::ordered_json out;
    out["runId"] = iteration.run_id;
    out["iteration"] = iteration.iteration;
    out["status"] = iteration.status;
    out["providerResponseId"] = json_or_null(iteration.provider_response_id);
    out["toolCallCount"] = iteration.tool_call_count;
    out["completedToolCallCount"] = iteration.completed_tool_call_count;
    out["usage"] = iteration.usage;
    out["compacted"] = iteration.compacted;
    out["startedAt"] = iteration.started_at;
    out["finishedAt"] = json_or_null(iteration.finished_at);
    return out;
}

// One record's members. Texts take the escapes the dump writes (the canonical
// ones); free values are the dump's own text.
class QuarnRecordText::Members {
public:
    // The opening brace is written on construction and the closing one on destruction, so the
    // lifetime of this object is exactly the span of one JSON object in the text.
    explicit Members(QuarnRecordText& text) : text_(text), out_(text.out_) { out_.push_back('{'); }
    // The writers below use an unnamed Members, which is destroyed at the end of the full chained
    // expression. The brace thus lands right after the last member; a named object would hold it
    // back until the end of its scope.
    ~Members() { out_.push_back('}'); }

    // Like the other member writers it returns *this, so that one expression can chain a whole
    // record.
    Members& text(std::string_view name, std::string_view value) {
        key(name);
        append_json_string(out_, value);
        return *this;
    }
    Members& optional_text(std::string_view name, const std::optional<std::string>& value) {
        // Null means absent only: an empty string that is present goes on to text and is written
        // as "".
        if (!value) return null(name);
        return text(name, *value);
    }
    Members& integer(std::string_view name, std::int64_t value) {
        key(name);
        append_number(value);
        return *this;
    }
    Members& boolean(std::string_view name, bool value) {
        key(name);
        out_ += value ? "true" : "false";
        return *this;
    }
    Members& null(std::string_view name) {
        key(name);
        out_ += "null";
        return *this;
    }
    // For members of free shape, such as arguments, output, proof, metadata and usage. The nested
    // value goes into the same buffer.
    Members& value(std::string_view name, const nlohmann::json& value) {
        key(name);
        append_value(value);
        return *this;
    }

private:
    // As the dump writes it: members in the object's (sorted) order, texts with
    // the same escapes. A float, or anything rarer, is the dump's own text.
    void append_value(const nlohmann::json& value) {
        // The common types are written here by hand; each must give the same bytes as dump()
        // without indentation, so no spaces follow a comma or colon.
        switch (value.type()) {
            case nlohmann::json::value_t::null: out_ += "null"; return;
            case nlohmann::json::value_t::boolean: out_ += value.get<bool>() ? "true" : "false"; return;
            case nlohmann::json::value_t::number_integer: append_number(value.get<std::int64_t>()); return;
            // Unsigned numbers need their own case: 9223372036854775808 does not fit std::int64_t
            // and read as signed would come out negative.
            case nlohmann::json::value_t::number_unsigned: append_number(value.get<std::uint64_t>()); return;
            case nlohmann::json::value_t::string:
                // get_ref borrows the string held in the value, so a long text is not copied
                // before it is escaped.
                append_json_string(out_, value.get_ref<const std::string&>());
                return;
            case nlohmann::json::value_t::array: {
                out_.push_back('[');
                // Each array or object has its own first flag, separate from first_, because
                // nesting would otherwise disturb the commas. For [[1,2],3] the inner call writes
                // [1,2] while the outer flag still knows that a comma goes before 3.
                bool first = true;
                for (const auto& element : value) {
                    if (!first) out_.push_back(',');
                    first = false;
                    // Recurses once per level of nesting; an empty array writes just [].
                    append_value(element);
                }
                out_.push_back(']');
                return;
            }
            case nlohmann::json::value_t::object: {
                out_.push_back('{');
                bool first = true;
                // object_t of nlohmann::json is a sorted map, so {"b":1,"a":2} is written as
                // {"a":2,"b":1}, the same as its dump.
                for (const auto& [member, element] : value.get_ref<const nlohmann::json::object_t&>()) {
                    if (!first) out_.push_back(',');
                    first = false;
                    // Unlike the fixed names given to key, these names come from data and have to
                    // be escaped.
                    append_json_string(out_, member);
                    out_.push_back(':');
                    append_value(element);
                }
                out_.push_back('}');
                return;
            }
            // Floats end up here because their digits must match the library's own formatting: 1.0
            // is written as 1.0, not 1.
            default:
                try {
                    out_ += value.dump();
                } catch (const nlohmann::json::exception&) {
                    // Nothing was appended for this value, so the text now has a gap after the
                    // colon. The flag makes finish discard the whole text, and writing may go on
                    // until then.
                    text_.refused_ = true;
                }
        }
    }

    template <class Number>
    void append_number(Number value) {
        // The longest 64-bit values take 20 characters, the sign of the lowest signed one
        // included, so to_chars cannot run out of room and its error code is not checked.
        char digits[24];
        const auto written = std::to_chars(std::begin(digits), std::end(digits), value);
        // to_chars adds no terminating zero; written.ptr marks the end of the digits.
        out_.append(digits, written.ptr);
    }


    // Puts the comma before each member but the first, which avoids a trailing one. For attempt =
    // 2 after runId "r1" the text grows from {"runId":"r1" to {"runId":"r1","attempt":2.
    void key(std::string_view name) {
        if (!first_) out_.push_back(',');
        first_ = false;
        // Member names here are plain ASCII: nothing to escape.
        out_.push_back('"');
        out_ += name;
        out_ += "\":";
    }

    // Kept besides out_ so that append_value can set refused_ on the owning text.
    QuarnRecordText& text_;
    // Refers to the owner's buffer, so all records and raw pieces end up in one string, in call
    // order.
    std::string& out_;
    bool first_ = true;
};

// Must match quarn_run_json key for key, since the two forms promise the same bytes. The
// credential_ref is left out of both.
void QuarnRecordText::run(const QuarnRun& run) {
    Members(*this)
        .text("runId", run.run_id)
        .text("conversationId", run.conversation_id)
        .text("requesterMessageId", run.requester_message_id)
        .integer("attempt", run.attempt)
        .optional_text("provider", run.provider)
        .text("providerMethod", run.provider_method)
        .text("model", run.model)
        .text("privacyPolicy", run.privacy_policy)
        .text("historyCutoffMessageId", run.history_cutoff_message_id)
        .optional_text("retryOfRunId", run.retry_of_run_id)
        .text("status", run.status)
        .boolean("cancellationRequested", run.cancellation_requested)
        .boolean("allowMemoryRead", run.allow_memory_read)
        .optional_text("providerResponseId", run.provider_response_id)
        .optional_text("errorCode", run.error_code)
        .optional_text("errorMessage", run.error_message)
        .optional_text("exitReason", run.exit_reason)
        .integer("iterationCount", run.iteration_count)
        .integer("providerCallCount", run.provider_call_count)
        .integer("toolCallCount", run.tool_call_count)
        .integer("completedToolCallCount", run.completed_tool_call_count)
        .integer("invalidToolCount", run.invalid_tool_count)
        .integer("malformedArgsCount", run.malformed_args_count)
        .integer("noProgressCount", run.no_progress_count)
        .integer("inputTokens", run.input_tokens)
        .integer("outputTokens", run.output_tokens)
        .integer("totalTokens", run.total_tokens)
        .integer("compactedMessageCount", run.compacted_message_count)
        .optional_text("startedAt", run.started_at)
        .optional_text("finishedAt", run.finished_at)
        .text("createdAt", run.created_at)
        .text("updatedAt", run.updated_at);
}

// Follows quarn_tool_call_json. Arguments and output use value, not text, so they are nested
// rather than quoted.
void QuarnRecordText::tool_call(const QuarnToolCallRecord& call) {
    Members(*this)
        .text("toolCallId", call.tool_call_id)
        .text("runId", call.run_id)
        .optional_text("providerCallId", call.provider_call_id)
        .text("toolId", call.tool_id)
        .integer("iteration", call.iteration)
        .value("arguments", call.arguments)
        .text("status", call.status)
        .value("output", call.output)
        .optional_text("errorMessage", call.error_message)
        .text("requestedAt", call.requested_at)
        .optional_text("completedAt", call.completed_at);
}

// Follows quarn_receipt_json. Like the other writers it adds no comma between records; list does
// that, or the caller through raw.
void QuarnRecordText::receipt(const QuarnReceiptRecord& receipt) {
    Members(*this)
        .text("receiptId", receipt.receipt_id)
        .optional_text("runId", receipt.run_id)
        .optional_text("toolCallId", receipt.tool_call_id)
        .text("kind", receipt.kind)
        .text("status", receipt.status)
        .text("summary", receipt.summary)
        .value("proof", receipt.proof)
        .text("createdAt", receipt.created_at);
}

// Follows quarn_message_json. Content is escaped as text, metadata written as nested JSON.
void QuarnRecordText::message(const QuarnMessage& message) {
    Members(*this)
        .text("messageId", message.message_id)
        .text("conversationId", message.conversation_id)
        .optional_text("runId", message.run_id)
        .optional_text("requestId", message.request_id)
        .text("role", message.role)
        .text("content", message.content)
        .text("status", message.status)
        .value("metadata", message.metadata)
        .text("createdAt", message.created_at);
}

// Follows quarn_conversation_json, with null for last-message fields that were not set.
void QuarnRecordText::conversation(const QuarnConversation& conversation) {
    Members(*this)
        .text("conversationId", conversation.conversation_id)
        .text("title", conversation.title)
        .text("status", conversation.status)
        .optional_text("lastMessageAt", conversation.last_message_at)
        .optional_text("lastMessagePreview", conversation.last_message_preview)
        .text("createdAt", conversation.created_at)
        .text("updatedAt", conversation.updated_at);
}

// Follows quarn_run_iteration_json; usage may hold floats, which then take the dump path in
// append_value.
void QuarnRecordText::run_iteration(const QuarnRunIteration& iteration) {
    Members(*this)
        .text("runId", iteration.run_id)
        .integer("iteration", iteration.iteration)
        .text("status", iteration.status)
        .optional_text("providerResponseId", iteration.provider_response_id)
        .integer("toolCallCount", iteration.tool_call_count)
        .integer("completedToolCallCount", iteration.completed_tool_call_count)
        .value("usage", iteration.usage)
        .boolean("compacted", iteration.compacted)
        .text("startedAt", iteration.started_at)
        .optional_text("finishedAt", iteration.finished_at);
}

// Can be called only on an rvalue, as in std::move(text).finish(), because it gives the buffer
// away. It does not check the JSON structure: pieces passed to raw must fit together by the
// caller's own care.
std::optional<std::string> QuarnRecordText::finish() && {
    // Between texts stand only ASCII quotes, so the whole text is well formed
    // exactly when every text in it is.
    if (refused_ || !is_valid_utf8(out_)) return std::nullopt;
    // Moved into the result, so a large reply is not copied.
    return std::move(out_);
}

}  // namespace orvel
