#pragma once
// Repair of stored provider histories: every tool result must answer a call an
// earlier assistant message of its conversation announced. Legacy metadata
// keys are renamed, a missing announcing message is rebuilt from the durable
// tool call, and what cannot be mended is neutralised and quarantined.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/database.h"
#include "core/result.h"

namespace orvel {

struct QuarnStore;
struct MessagePayload;

struct QuarnHistoryRepairPlan {
    struct Rewrite {
        std::string message_id;
        std::string sealed_payload;
    };
    struct Quarantine {
        std::string message_id;
        std::string sealed_payload;
        std::string reason;  // the long reason code
    };
    struct Synthesized {
        std::string tool_message_id;
        std::string conversation_id;
        std::string run_id;
        std::string provider_call_id;
        std::string message_id;
        std::string sealed_payload;
        std::string created_at;
        std::int64_t provider_order = 0;
    };
    std::vector<Rewrite> rewrites;
    std::vector<Quarantine> quarantines;
    std::vector<Synthesized> synthesized;

    bool empty() const { return rewrites.empty() && quarantines.empty() && synthesized.empty(); }
};

// The sealed payload of a quarantined message: its content unchanged, its
// metadata only the short reason and the SHA-256 of the metadata it replaces.
Result<std::string> build_quarn_quarantine_payload(QuarnStore& store, const std::string& message_id,
                                                   const MessagePayload& payload, std::string_view short_reason);

// Keeps what the repair's scan reads of an assistant or tool message this
// process has just written, as if the scan had opened it: the next opening
// then checks the message by its stored text without decrypting it again. A
// row that never commits, or is written again, is simply read as before.
void remember_written_quarn_message(QuarnStore& store, std::string_view message_id, std::string_view role,
                                    std::string_view sealed, const nlohmann::json& metadata);

// What a proof of the whole store read of the assistant and tool messages it
// opened, kept as the repair's scan would keep it had the scan opened them:
// the scan then checks each by its stored text without decrypting it again.
// Filled from the proof's threads; handed over only when the proof passed.
class ProvenQuarnMessages {
public:
    // The message's opened plaintext; one that does not read as a message
    // payload is left for the scan to open and refuse.
    // The message's row beside it, its columns from `first_column` on read
    // from `row` as kProvenQuarnHistoryColumns names them: the repair then
    // takes the rows, while no message was written since, without reading the
    // table again.
    void add(std::string_view owner, std::string_view message_id, bool is_tool, std::string_view sealed,
             std::string_view plaintext, std::int64_t rowid, const db::Statement& row, int first_column);
    // Each conversation's count of message writes, read in the proof's moment.
    void keep_change_counts(db::Connection& connection);
    // A pass of the proof begins again: what an earlier one kept goes.
    void restart();
    void keep_for_repair(db::Connection& connection);

private:
    struct Message;
    struct Row;
    std::mutex mutex_;
    std::vector<Message> messages_;
    std::vector<Row> rows_;
    std::vector<std::tuple<std::string, std::string, std::int64_t>> counts_;  // owner, conversation, count
    bool rows_whole_ = true;  // every history row read, and the counts
};

// What a proof reads of each history row beside its value, for add().
inline constexpr std::string_view kProvenQuarnHistoryColumns = "conversation_id, run_id, created_at, provider_order";

// Reads, without a transaction, the conversations written since this process
// last found them sound (all of them the first time); writes only when the
// plan is not empty.
Status repair_quarn_provider_history(QuarnStore& store);
// True when no conversation was written since this process last found them
// all sound, so the repair above would read nothing; only reads.
Result<bool> is_quarn_provider_history_sound(QuarnStore& store);

}  // namespace orvel
