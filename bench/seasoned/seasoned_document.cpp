/*
 * Builds a note document record and saves it through the app's commands as one more revision. The
 * builder assembles the record as JSON with an empty content hash, parses that into the typed
 * record, and puts the hash computed from the typed form back into the JSON. The save reads the
 * stored record first: without one it creates revision 1 and expects revision 0, otherwise it
 * builds the next revision and sends the revision and hash it read as its expectation. The
 * overload taking the app wraps its call in a lambda, so both routes run the same save.
 */
#include "seasoned/seasoned_document.h"

#include <fmt/format.h>

#include "artifacts/artifact_content_hash.h"
#include "artifacts/artifact_record.h"
#include "core/time.h"

namespace orvel::seasoned {

Result<nlohmann::json> seasoned_document(const std::string& artifact_id, const std::string& title, int revision,
                                         int blocks, std::string_view created_at) {
    // At revision 1 updatedAt repeats created_at; from revision 2 on it is the current time, while
    // createdAt stays as the caller gave it.
    nlohmann::json record = {
        {"artifactId", artifact_id},
        {"ownerAccountRef", nullptr},
        {"kind", "document"},
        {"title", title},
        {"projectId", nullptr},
        {"tags", nlohmann::json::array({"notes"})},
        {"documentType", "note"},
        {"blocks", nlohmann::json::array()},
        {"provenance",
         {{"sourceKind", "user"}, {"sourceId", nullptr}, {"sourceMessageIds", nlohmann::json::array()},
          {"metadata", {{"createdOn", "desktop"}}}}},
        {"authoringAgentId", nullptr},
        {"localPath", nullptr},
        {"blobId", nullptr},
        {"contentHash", ""},
        {"revision", revision},
        {"tombstone", false},
        {"conflictState", "clean"},
        {"createdAt", std::string(created_at)},
        {"updatedAt", revision > 1 ? now_rfc3339_utc_millis() : std::string(created_at)},
    };
    for (int b = 0; b < blocks; ++b)
        record["blocks"].push_back({{"blockId", fmt::format("{}.block.{}", artifact_id, b + 1)},
                                    {"kind", "paragraph"},
                                    {"text", fmt::format("Paragraph {} of revision {}: what changed and what is next.",
                                                         b + 1, revision)},
                                    {"checked", false},
                                    {"attributes", nlohmann::json::object()}});
    // A record the typed parser refuses ends here, before its hash is taken or anything is
    // written.
    const auto parsed = TRY(artifacts::ArtifactRecord_deserialize_value(record));
    record["contentHash"] = TRY(artifacts::compute_artifact_content_hash(parsed));
    return record;
}

Result<nlohmann::json> save_bench_document(SeasonedApp& app) {
    return save_bench_document(
        [&app](std::string_view command, const nlohmann::json& arguments) { return app.call(command, arguments); });
}

Result<nlohmann::json> save_bench_document(const CommandCaller& call) {
    static const std::string id = fmt::format("document.orvel.{:032x}", 0xbe4c4ull);
    static const std::string title = "The benchmark's notes";
    auto current = call("read_artifact_record", {{"artifactId", id}});
    // A failed read and an answer that is not an object both lead to the create branch.
    if (!current || !current->is_object()) {
        const auto created = TRY(seasoned_document(id, title, 1, 3, now_rfc3339_utc_millis()));
        return call("mutate_artifact_record",
                    {{"request", {{"record", created}, {"expectedRevision", 0}, {"expectedContentHash", nullptr}}}});
    }
    const int revision = current->at("revision").get<int>();
    const auto next = TRY(seasoned_document(id, title, revision + 1, 3, current->at("createdAt").get<std::string>()));
    return call("mutate_artifact_record", {{"request",
                                             {{"record", next},
                                              {"expectedRevision", revision},
                                              {"expectedContentHash", current->at("contentHash")}}}});
}

}  // namespace orvel::seasoned
