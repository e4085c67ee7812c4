/*
 * Turns one discovered candidate into a journal record and stores it at most once under an id
 * derived from the candidate id. The import runs discovery again, picks the candidate by id,
 * builds the record and looks that memory id up in the store. A record already there must match
 * the new one, and is then reported with imported set to false; otherwise the new record is
 * written. The candidate id has to go through validation first, since the import compares it
 * exactly as given.
 */
#include "memory/runtime_import/runtime_memory_import.h"

#include <fmt/format.h>

#include "core/json_record_writer.h"
#include "core/text.h"
#include "memory/credential_material.h"
#include "memory/store/memory_record_store.h"

namespace orvel {
namespace {

// Counted in bytes after trimming, prefix included.
constexpr std::size_t runtime_import_candidate_id_length = 89;
constexpr std::size_t runtime_import_title_chars = 130;
constexpr std::string_view runtime_import_markdown_header =
    "> Source material imported from a runtime-native cache. ORVEL Node remains authoritative; this is not a "
    "governed profile fact.";

}  // namespace

// Both outcomes give the same fields. Only "imported" tells a new record from one that was already
// stored.
std::string RuntimeMemoryImportResult_write_json(const RuntimeMemoryImportResult& result) {
    return JsonRecordWriter()
        .text("memoryId", result.memory_id)
        .boolean("imported", result.imported)
        .text("sourceAuthority", runtime_import_source_authority)
        .text("atomicScope", runtime_import_atomic_scope)
        .finish();
}

Result<std::string> validate_runtime_import_candidate_ids(const std::vector<std::string>& candidate_ids) {
    // This test also makes front() below valid, since an empty list is refused here.
    if (candidate_ids.size() != 1)
        return fail("Runtime memory import is atomic for exactly one reviewed candidate per request.");
    const auto id = trim_unicode_whitespace(candidate_ids.front());
    if (id.size() != runtime_import_candidate_id_length || !id.starts_with(runtime_memory_candidate_prefix))
        return fail("Runtime memory import contains an invalid candidate id.");
    // The trimmed text is a view into the caller's list, so it is copied before being returned.
    return std::string(id);
}

// Reads no clock and draws no random id: the same candidate, account and device give the same
// record, which lets a repeated import be recognised.
MemoryRecord build_runtime_import_memory_record(const RuntimeMemorySectionCandidate& candidate,
                                                std::string_view account_ref, std::string_view device_id) {
    const auto& summary = candidate.summary;
    // The part after the prefix feeds the memory id, the event id and the source id. The candidate
    // id must be at least as long as the prefix, or substr throws.
    const auto digits = summary.candidate_id.substr(runtime_memory_candidate_prefix.size());
    // Any runtime other than "codex" gets the Claude Code label.
    const auto kind_label = summary.runtime == "codex" ? runtime_memory_kind_label(RuntimeMemoryKind::codex)
                                                       : runtime_memory_kind_label(RuntimeMemoryKind::claude_code);
    MemoryRecord record;
    record.memory_id = "memory.runtime.import." + digits;
    record.kind = MemoryKind::journal;
    // The limit applies to the candidate's title alone. The 17 characters of "Imported source: "
    // come on top of it.
    record.title = "Imported source: " + std::string(utf8_prefix_scalars(summary.title, runtime_import_title_chars));
    // The section text is passed as an argument and not as the format string, so braces in it are
    // copied unchanged.
    record.markdown = fmt::format("{}\n\n{}", runtime_import_markdown_header, candidate.section_text);
    record.data = nlohmann::json{{"runtimeKind", summary.runtime},
                                 {"runtimeLabel", kind_label},
                                 {"sourceLabel", summary.source_label},
                                 {"candidateId", summary.candidate_id},
                                 {"sourceAuthority", "runtime_cache_source_material_only"}};
    // The tags are in byte order, '.' sorting before '_'. The existing-record check compares them
    // as a whole, so a changed tag makes earlier imports conflict.
    record.tags = {"not_profile_fact", "runtime." + summary.runtime, "runtime_import", "source_material"};
    // The source kind must stay equal to the literal in the existing-record check, or a repeated
    // import is refused.
    record.provenance = MemoryProvenance{"runtime_native_cache_import", std::string(account_ref), "quarn",
                                         std::string(device_id), candidate.captured_at,
                                         {"runtime.source." + digits.substr(0, 32)}};
    record.confidence = 0.5;
    record.assertion_state = MemoryAssertionState::active;
    record.tombstone = false;
    record.revision = 1;
    // The clock, like the created and updated times, takes the capture time and not the time of
    // the import.
    record.hlc = HybridLogicalClock{candidate.captured_at, 1, std::string(device_id)};
    record.origin_device_id = std::string(device_id);
    record.event_id = "event.runtime.import." + digits;
    record.created_at = candidate.captured_at;
    record.updated_at = candidate.captured_at;
    record.field_classification = MemoryFieldClassification::standard;
    return record;
}

Status check_runtime_import_existing_record(const MemoryRecord& stored, const MemoryRecord& incoming) {
    const auto stored_hash = compute_memory_record_content_hash(stored);
    const auto incoming_hash = compute_memory_record_content_hash(incoming);
    // The stored hash is recomputed, so a record whose content no longer fits its own hash is a
    // conflict as well. The incoming hash is compared with the stored one because the builder
    // leaves the incoming content_hash unset. Each hash result is tested before it is
    // dereferenced.
    const bool same = stored.memory_id == incoming.memory_id && stored_hash && *stored_hash == stored.content_hash &&
                      incoming_hash && *incoming_hash == stored.content_hash && stored.kind == incoming.kind &&
                      stored.field_classification == incoming.field_classification &&
                      stored.assertion_state == incoming.assertion_state && stored.tombstone == incoming.tombstone &&
                      stored.tags == incoming.tags &&
                      stored.provenance.source_kind == "runtime_native_cache_import" &&
                      stored.provenance.source_id == incoming.provenance.source_id;
    if (!same) return fail("Runtime import refused an existing-record conflict for " + incoming.memory_id);
    return {};
}

Result<RuntimeMemoryImportResult> import_runtime_memory_candidate(db::Connection& store, std::string_view candidate_id,
                                                                  const RuntimeMemoryRoots& roots,
                                                                  std::string_view opaque_value,
                                                                  std::string_view account_ref,
                                                                  std::string_view device_id) {
    const auto scan = TRY(discover_runtime_memory_candidates(roots, opaque_value));
    // Points into scan.candidates, so scan has to live, unchanged, until the record is built.
    const RuntimeMemorySectionCandidate* found = nullptr;
    std::size_t matches = 0;
    for (const auto& candidate : scan.candidates) {
        if (candidate.summary.candidate_id != candidate_id) continue;
        found = &candidate;
        ++matches;
    }
    // Zero matches means the candidate is gone; two or more leave it unclear which one was meant.
    // Neither case writes anything.
    if (matches != 1)
        return fail("Runtime memory candidates changed after discovery. Review the fresh proposal before importing.");

    auto record = build_runtime_import_memory_record(*found, account_ref, device_id);
    // Runs before the store is consulted, so a record that fails it is refused even if it was
    // imported earlier.
    TRY(check_memory_record_classification(record));
    const auto stored = TRY(read_memory_record_view_by_id(store, record.memory_id));
    if (stored) {
        TRY(check_runtime_import_existing_record(*stored, record));
        return RuntimeMemoryImportResult{record.memory_id, false};
    }
    const auto outcome = TRY(write_memory_record_to_store(store, 0, std::move(record)));
    // The record has been moved into the write, so the id is taken from the outcome.
    return RuntimeMemoryImportResult{outcome.record.memory_id, true};
}

}  // namespace orvel
