/*
 * Turns the overwatch log's records into JSON text and reads two kinds of record from JSON. The
 * writers chain members into a JsonRecordWriter and nest each other's output as raw JSON, so an
 * append result is made from the event's and the snapshot's finished texts. The append request is
 * read from a parsed value, the terminal receipt from text. A receipt is stored as
 * TerminalReceipt_write_json made it and read again by TerminalReceipt_deserialize, so a change to
 * one must be matched in the other, and receipts already stored must still read.
 */
#include "overwatch/overwatch_records.h"

#include <array>

#include "core/json_record_writer.h"
#include "core/json_text_reader.h"

namespace orvel {

// Lengths, control characters and the timestamp are checked later, in append_work_event, so a
// request that reads well can still be refused. actorId has no say in the authority an event is
// stored under, which is a separate argument there.
Result<AppendWorkEventRequest> AppendWorkEventRequest_deserialize_value(const nlohmann::json& value) {
    AppendWorkEventRequest request;
    std::array<ValueField, 5> fields = {
        value_text_field("workId", request.work_id),
        value_text_field("idempotencyKey", request.idempotency_key),
        value_optional_text_field("occurredAt", request.occurred_at),
        value_text_field("actorId", request.actor_id),
        value_record_field("event", request.event, WorkEventBody_deserialize_value),
    };
    TRY(read_value_record(value, "AppendWorkEventRequest", fields, false, true));
    return request;
}

// No member is left out, even for a null proof or a zero count, because the reader takes none of
// them as optional.
std::string TerminalReceipt_write_json(const TerminalReceipt& receipt) {
    JsonRecordWriter out;
    return out.text("receiptId", receipt.receipt_id)
        .text("eventId", receipt.event_id)
        .text("workId", receipt.work_id)
        .integer("localSequence", receipt.local_sequence)
        .text("outcome", work_enum_name(receipt.outcome))
        .text("summary", receipt.summary)
        .value("proof", receipt.proof)
        .text("proofHash", receipt.proof_hash)
        .unsigned_integer("redactionCount", receipt.redaction_count)
        .finish();
}

Result<TerminalReceipt> TerminalReceipt_deserialize(std::string_view text) {
    TerminalReceipt receipt;
    const TextField outcome{"outcome", FieldPresence::required,
                            [&receipt](JsonTextReader& reader) -> Status {
                                // The name's index in kTerminalOutcomeNames is cast straight to
                                // the enum, so that table must follow the enumerators' order.
                                receipt.outcome =
                                    static_cast<TerminalOutcome>(TRY(reader.read_variant(kTerminalOutcomeNames)));
                                return {};
                            },
                            {}};
    // Unlike a body's, a receipt's proof is required.
    const TextField proof{"proof", FieldPresence::required,
                          [&receipt](JsonTextReader& reader) -> Status {
                              receipt.proof = TRY(reader.read_value());
                              return {};
                          },
                          {}};
    std::array<TextField, 9> fields = {
        text_field("receiptId", receipt.receipt_id),
        text_field("eventId", receipt.event_id),
        text_field("workId", receipt.work_id),
        i64_field("localSequence", receipt.local_sequence),
        outcome,
        text_field("summary", receipt.summary),
        proof,
        text_field("proofHash", receipt.proof_hash),
        u64_field("redactionCount", receipt.redaction_count),
    };
    TRY(read_whole_text(text, [&](JsonTextReader& reader) { return read_text_record(reader, "TerminalReceipt", fields); }));
    return receipt;
}

namespace overwatch_records {

// The word null comes back unquoted, ready for raw, which puts it in as a JSON null.
std::string optional_receipt_text(const std::optional<TerminalReceipt>& receipt) {
    return receipt ? TerminalReceipt_write_json(*receipt) : std::string("null");
}

}  // namespace overwatch_records

std::string WorkEventRecord_write_json(const WorkEventRecord& record) {
    JsonRecordWriter out;
    // event and terminalReceipt go in with raw as they are JSON already; text would make each a
    // quoted string.
    return out.text("ownerAccountRef", record.owner_account_ref)
        .text("workId", record.work_id)
        .text("eventId", record.event_id)
        .text("idempotencyKey", record.idempotency_key)
        .integer("localSequence", record.local_sequence)
        .text("occurredAt", record.occurred_at)
        .text("receivedAt", record.received_at)
        .raw("event", WorkEventBody_write_json(record.event))
        .text("authorityKind", work_enum_name(record.authority_kind))
        .text("authorityId", record.authority_id)
        .unsigned_integer("redactionCount", record.redaction_count)
        .raw("terminalReceipt", overwatch_records::optional_receipt_text(record.terminal_receipt))
        .finish();
}

std::string WorkSnapshot_write_json(const WorkSnapshot& snapshot) {
    JsonRecordWriter out;
    // The states use the same work_enum_name texts that store_snapshot writes to the table.
    return out.text("ownerAccountRef", snapshot.owner_account_ref)
        .text("workId", snapshot.work_id)
        .text("lifecycle", work_enum_name(snapshot.lifecycle))
        .text("evidence", work_enum_name(snapshot.evidence))
        .text("observation", work_enum_name(snapshot.observation))
        .boolean("interruptRequested", snapshot.interrupt_requested)
        .boolean("interruptAcknowledged", snapshot.interrupt_acknowledged)
        .integer("lastLocalSequence", snapshot.last_local_sequence)
        .optional_text("lastEventId", snapshot.last_event_id)
        .raw("terminalReceipt", overwatch_records::optional_receipt_text(snapshot.terminal_receipt))
        .finish();
}

// inserted is false for a repeated request: event is then the one stored before, while snapshot is
// the work as it stands now, perhaps with later events in it.
std::string AppendWorkEventResult_write_json(const AppendWorkEventResult& result) {
    JsonRecordWriter out;
    return out.boolean("inserted", result.inserted)
        .raw("event", WorkEventRecord_write_json(result.event))
        .raw("snapshot", WorkSnapshot_write_json(result.snapshot))
        .finish();
}

}  // namespace orvel
