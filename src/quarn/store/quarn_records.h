#pragma once
// The records of the Quarn run tables, their row decoders (columns in the
// order the store selects them) and their JSON forms for the front end
// (keys in declared order, null for an absent value).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/database.h"
#include "core/result.h"
#include "quarn/store/quarn_field_cipher.h"

namespace orvel {

struct QuarnRun {
    std::string run_id;
    std::string conversation_id;
    std::string requester_message_id;
    std::int64_t attempt = 0;
    std::optional<std::string> provider;
    std::string provider_method;
    std::optional<std::string> credential_ref;  // never written to JSON
    std::string model;
    std::string privacy_policy;
    std::string history_cutoff_message_id;
    std::optional<std::string> retry_of_run_id;
    std::string status;
    bool cancellation_requested = false;
    bool allow_memory_read = false;
    std::optional<std::string> provider_response_id;
    std::optional<std::string> error_code;
    std::optional<std::string> error_message;
    std::optional<std::string> exit_reason;
    std::int64_t iteration_count = 0;
    std::int64_t provider_call_count = 0;
    std::int64_t tool_call_count = 0;
    std::int64_t completed_tool_call_count = 0;
    std::int64_t invalid_tool_count = 0;
    std::int64_t malformed_args_count = 0;
    std::int64_t no_progress_count = 0;
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::int64_t total_tokens = 0;
    std::int64_t compacted_message_count = 0;
    std::optional<std::string> started_at;
    std::optional<std::string> finished_at;
    std::string created_at;
    std::string updated_at;
};

struct QuarnToolCallRecord {
    std::string tool_call_id;
    std::string run_id;
    std::optional<std::string> provider_call_id;
    std::string tool_id;
    std::int64_t iteration = 0;
    nlohmann::json arguments;
    std::string status;
    nlohmann::json output;
    std::optional<std::string> error_message;
    std::string requested_at;
    std::optional<std::string> completed_at;
};

struct QuarnReceiptRecord {
    std::string receipt_id;
    std::optional<std::string> run_id;
    std::optional<std::string> tool_call_id;
    std::string kind;
    std::string status;
    std::string summary;
    nlohmann::json proof;
    std::string created_at;
};

struct QuarnMessage {
    std::string message_id;
    std::string conversation_id;
    std::optional<std::string> run_id;
    std::optional<std::string> request_id;
    std::string role;
    std::string content;
    std::string status;
    nlohmann::json metadata;
    std::string created_at;
};

struct QuarnConversation {
    std::string conversation_id;
    std::string title;
    std::string status;
    std::optional<std::string> last_message_at;
    std::optional<std::string> last_message_preview;
    std::string created_at;
    std::string updated_at;
};

struct QuarnRunIteration {
    std::string run_id;
    std::int64_t iteration = 0;
    std::string status;
    std::optional<std::string> provider_response_id;
    std::int64_t tool_call_count = 0;
    std::int64_t completed_tool_call_count = 0;
    nlohmann::json usage;
    bool compacted = false;
    std::string started_at;
    std::optional<std::string> finished_at;
};

// Column lists the decoders expect, in order.
inline constexpr std::string_view kQuarnRunColumns =
    "run_id, conversation_id, requester_message_id, attempt, provider, provider_method, credential_ref, model, "
    "privacy_policy, history_cutoff_message_id, retry_of_run_id, status, cancellation_requested, allow_memory_read, "
    "provider_response_id, error_code, error_message_ciphertext, exit_reason, iteration_count, provider_call_count, "
    "tool_call_count, completed_tool_call_count, invalid_tool_count, malformed_args_count, no_progress_count, "
    "input_tokens, output_tokens, total_tokens, compacted_message_count, started_at, finished_at, created_at, "
    "updated_at";
inline constexpr std::string_view kQuarnToolCallColumns =
    "tool_call_id, run_id, provider_call_id, tool_id, iteration, payload_ciphertext, status, requested_at, "
    "completed_at";
inline constexpr std::string_view kQuarnReceiptColumns =
    "receipt_id, run_id, tool_call_id, kind, status, payload_ciphertext, created_at";
inline constexpr std::string_view kQuarnMessageColumns =
    "message_id, conversation_id, run_id, request_id, role, payload_ciphertext, status, created_at";
inline constexpr std::string_view kQuarnConversationColumns =
    "conversation_id, title_ciphertext, status, created_at, updated_at";
inline constexpr std::string_view kQuarnRunIterationColumns =
    "run_id, iteration, status, provider_response_id, tool_call_count, completed_tool_call_count, usage_json, "
    "compacted, started_at, finished_at";

Result<QuarnRun> decode_quarn_run_row(const db::Statement& row, std::string_view owner,
                                      const QuarnFieldCipher& cipher);
Result<QuarnToolCallRecord> decode_quarn_tool_call_row(const db::Statement& row, std::string_view owner,
                                                       const QuarnFieldCipher& cipher);
Result<QuarnReceiptRecord> decode_quarn_receipt_row(const db::Statement& row, std::string_view owner,
                                                    const QuarnFieldCipher& cipher);
// The message's columns start at `first` (kQuarnMessageColumns order).
Result<QuarnMessage> decode_quarn_message_row(const db::Statement& row, std::string_view owner,
                                              const QuarnFieldCipher& cipher, int first = 0);
Result<QuarnConversation> decode_quarn_conversation_row(const db::Statement& row, std::string_view owner,
                                                        const QuarnFieldCipher& cipher);
// Never fails on usage_json: text that is not JSON reads as an empty object.
Result<QuarnRunIteration> decode_quarn_run_iteration_row(const db::Statement& row);

nlohmann::ordered_json quarn_run_json(const QuarnRun& run);
nlohmann::ordered_json quarn_tool_call_json(const QuarnToolCallRecord& call);
nlohmann::ordered_json quarn_receipt_json(const QuarnReceiptRecord& receipt);
nlohmann::ordered_json quarn_message_json(const QuarnMessage& message);
nlohmann::ordered_json quarn_conversation_json(const QuarnConversation& conversation);
nlohmann::ordered_json quarn_run_iteration_json(const QuarnRunIteration& iteration);

// The forms above written straight into one JSON text, byte for byte as the
// dump of their values, without building them: a conversation's reply holds
// a thousand records and the values cost more than the reading.
class QuarnRecordText {
public:
    explicit QuarnRecordText(std::size_t reserve = 0) { out_.reserve(reserve); }

    void run(const QuarnRun& run);
    void tool_call(const QuarnToolCallRecord& call);
    void receipt(const QuarnReceiptRecord& receipt);
    void message(const QuarnMessage& message);
    void conversation(const QuarnConversation& conversation);
    void run_iteration(const QuarnRunIteration& iteration);
    // "[" records "]", each written by `write` (one of the above).
    template <class Record>
    void list(const std::vector<Record>& records, void (QuarnRecordText::*write)(const Record&)) {
        out_.push_back('[');
        for (std::size_t i = 0; i < records.size(); ++i) {
            if (i > 0) out_.push_back(',');
            (this->*write)(records[i]);
        }
        out_.push_back(']');
    }
    // JSON text between the records, as it is.
    void raw(std::string_view json_text) { out_ += json_text; }

    // The text; nothing when a text in it is not well-formed UTF-8, which the
    // dump of the values refuses with its own message.
    std::optional<std::string> finish() &&;

private:
    class Members;

    std::string out_;
    bool refused_ = false;
};

// A JSON array of records in list order, each written by its form's writer.
template <class Record, class Writer>
nlohmann::ordered_json quarn_json_list(const std::vector<Record>& records, Writer&& write) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& record : records) out.push_back(write(record));
    return out;
}

}  // namespace orvel
