#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/json.h"
#include "core/sha256.h"
#include "core/text.h"
#include "memory/runtime_import/runtime_memory_import.h"
#include "memory/store/memory_record_store.h"
#include "quarn/store/quarn_command_result_forms.h"
#include "runtime_memory_import_fixture.h"

namespace orvel {
namespace {

const std::string short_section = "# one\nshort words\n";  // 17 characters once trimmed
const std::string secret_section = "# three\nThe admin password: letmein for the box\n";

class RuntimeMemoryCandidates : public testing::RuntimeMemoryHome {
protected:
    void SetUp() override {
        write(".claude/CLAUDE.md", short_section + plain_section("two") + secret_section);
        auto opened = open_memory_database(home() / "store" / "orvel.db");
        ASSERT_TRUE(opened.has_value()) << opened.error();
        store_ = std::move(*opened);
    }

    Result<RuntimeMemoryImportResult> import(std::string_view id, std::string_view account = "account.42",
                                             std::string_view opaque = std::string(64, 'a')) {
        return import_runtime_memory_candidate(store_, id, RuntimeMemoryRoots{home(), std::nullopt}, opaque, account,
                                               "device.desk");
    }

    std::int64_t record_rows() { return store_.query_scalar<std::int64_t>("SELECT count(*) FROM memory_records").value(); }

    db::Connection store_;
};

TEST_F(RuntimeMemoryCandidates, SectionsBecomeAccountBoundCandidates) {
    const auto found = scan();
    ASSERT_TRUE(found.has_value()) << found.error();
    ASSERT_EQ(found->candidates.size(), 1u);
    const auto& candidate = found->candidates[0];
    const auto trimmed = std::string(trim_unicode_whitespace(plain_section("two")));
    // The short first section is dropped but keeps its number.
    EXPECT_EQ(candidate.summary.title, "Claude Code/CLAUDE.md section 2");
    EXPECT_EQ(candidate.summary.candidate_id,
              "runtime.import.candidate." +
                  sha256_hex(fmt::format("claude_code\nClaude Code/CLAUDE.md\n1\n{}\n{}", sha256_hex(trimmed),
                                         std::string(64, 'a'))));
    EXPECT_EQ(candidate.summary.candidate_id.size(), 89u);
    EXPECT_EQ(candidate.summary.runtime, "claude_code");
    EXPECT_EQ(candidate.summary.size_bucket, "under_1_kib");
    EXPECT_EQ(candidate.section_text, trimmed);
    EXPECT_EQ(found->skipped_sources.size(), 1u);
    EXPECT_EQ(found->skipped_sources[0].reason,
              "section 3 rejected by strict secret policy: credential-like assignment");

    // The answer carries metadata only.
    const auto answer = to_compact_json(runtime_memory_discovery_json(summarize_runtime_import_candidates(*found)));
    const auto parsed = nlohmann::ordered_json::parse(answer);
    std::vector<std::string> keys;
    for (const auto& [key, value] : parsed.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"candidates", "scannedSourceCount", "skippedSources", "privacyNotice"}));
    EXPECT_EQ(parsed["candidates"][0]["preview"],
              "Content withheld. Review this runtime memory section locally before importing.");
    EXPECT_EQ(parsed["privacyNotice"].get<std::string>().size(), 341u);
    EXPECT_EQ(answer.find("cmake"), std::string::npos);
    EXPECT_EQ(answer.find("letmein"), std::string::npos);

    // The same for this account every time; another binding never gives the same id.
    EXPECT_EQ(scan()->candidates[0].summary.candidate_id, candidate.summary.candidate_id);
    EXPECT_NE(scan(std::nullopt, std::string(64, 'b'))->candidates[0].summary.candidate_id,
              candidate.summary.candidate_id);
    EXPECT_EQ(scan(std::nullopt, std::string(31, 'a')).error(),
              "runtime memory discovery requires an opaque account binding");
}

TEST_F(RuntimeMemoryCandidates, AtMostTwoHundredCandidates) {
    std::string many;
    for (int i = 0; i < 201; ++i) many += plain_section(fmt::format("topic {}", i));
    write(".claude/CLAUDE.md", many);
    const auto found = scan();
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(found->candidates.size(), 200u);
    EXPECT_EQ(reason_for(*found, "Claude Code/CLAUDE.md"), "section traversal stopped at the remaining candidate limit");
}

TEST_F(RuntimeMemoryCandidates, ImportWritesOneJournalRecordOnce) {
    const auto candidate = scan()->candidates.at(0);
    const auto id = candidate.summary.candidate_id;
    const auto first = import(id);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_TRUE(first->imported);
    const auto digits = id.substr(25);
    EXPECT_EQ(RuntimeMemoryImportResult_write_json(*first),
              R"({"memoryId":"memory.runtime.import.)" + digits +
                  R"(","imported":true,"sourceAuthority":"orvel_node_canonical_runtime_cache_source_only",)"
                  R"("atomicScope":"single_candidate"})");

    const auto stored = read_memory_record_by_id(store_, first->memory_id).value().value();
    EXPECT_EQ(stored.kind, MemoryKind::journal);
    EXPECT_EQ(stored.title, "Imported source: Claude Code/CLAUDE.md section 2");
    EXPECT_EQ(stored.markdown, "> Source material imported from a runtime-native cache. ORVEL Node remains "
                               "authoritative; this is not a governed profile fact.\n\n" +
                                   candidate.section_text);
    EXPECT_EQ(stored.data, (nlohmann::json{{"candidateId", id},
                                           {"runtimeKind", "claude_code"},
                                           {"runtimeLabel", "Claude Code"},
                                           {"sourceAuthority", "runtime_cache_source_material_only"},
                                           {"sourceLabel", "Claude Code/CLAUDE.md"}}));
    EXPECT_EQ(stored.tags,
              (std::vector<std::string>{"not_profile_fact", "runtime.claude_code", "runtime_import", "source_material"}));
    EXPECT_EQ(stored.provenance,
              (MemoryProvenance{"runtime_native_cache_import", "account.42", "quarn", "device.desk",
                                candidate.captured_at, {"runtime.source." + digits.substr(0, 32)}}));
    EXPECT_DOUBLE_EQ(stored.confidence, 0.5);
    EXPECT_EQ(stored.revision, 1);
    EXPECT_EQ(stored.event_id, "event.runtime.import." + digits);
    EXPECT_EQ(stored.created_at, candidate.captured_at);
    EXPECT_EQ(stored.hlc, (HybridLogicalClock{candidate.captured_at, 1, "device.desk"}));

    // Again: recognised, nothing written.
    const auto second = import(id);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_FALSE(second->imported);
    EXPECT_EQ(second->memory_id, first->memory_id);
    EXPECT_EQ(record_rows(), 1);
    EXPECT_EQ(store_.query_scalar<std::int64_t>("SELECT count(*) FROM memory_events").value(), 1);

    // The same id under another account's reference is a conflict with what is stored.
    EXPECT_EQ(import(id, "account.43").error(), "Runtime import refused an existing-record conflict for " + first->memory_id);
}

TEST_F(RuntimeMemoryCandidates, RefusalsWriteNothing) {
    const auto id = scan()->candidates.at(0).summary.candidate_id;
    const std::string one = "Runtime memory import is atomic for exactly one reviewed candidate per request.";
    const std::string invalid = "Runtime memory import contains an invalid candidate id.";
    const struct {
        std::vector<std::string> ids;
        std::string error;
    } cases[] = {
        {{}, one},
        {{id, id}, one},
        {{id.substr(0, 88)}, invalid},
        {{"runtime.import.candidatX" + id.substr(24)}, invalid},
    };
    for (const auto& test : cases)
        EXPECT_EQ(validate_runtime_import_candidate_ids(test.ids).error(), test.error) << test.ids.size();
    EXPECT_EQ(validate_runtime_import_candidate_ids({"  " + id + "\n"}).value(), id);

    // Editing the file between discovery and import.
    write(".claude/CLAUDE.md", short_section + plain_section("two, edited") + secret_section);
    EXPECT_EQ(import(id).error(),
              "Runtime memory candidates changed after discovery. Review the fresh proposal before importing.");
    // Another account's binding never finds this account's candidate.
    write(".claude/CLAUDE.md", short_section + plain_section("two") + secret_section);
    EXPECT_EQ(import(id, "account.42", std::string(64, 'b')).error(),
              "Runtime memory candidates changed after discovery. Review the fresh proposal before importing.");
    EXPECT_EQ(record_rows(), 0);
    EXPECT_TRUE(import(id).has_value());
}

}  // namespace
}  // namespace orvel
