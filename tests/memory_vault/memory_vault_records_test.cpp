/*
 * Pins the JSON text that the vault record writers produce, by building records in memory and
 * comparing the output. Flat records are compared as whole strings, so key order, spacing and
 * escaping all count. The save result embeds a whole workspace snapshot, so it is parsed back
 * instead and its state is compared with what the snapshot serializer gives for the same snapshot.
 */
#include "memory_vault/memory_vault_records.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "snapshot/workspace_snapshot_json.h"

namespace orvel {
namespace {

TEST(MemoryVaultRecords, EveryMemberIsWrittenInOrderOnOneLine) {
    // A default record still writes its ten keys: empty strings and empty arrays appear rather
    // than being left out or written as null.
    EXPECT_EQ(MemoryFile_write_json(MemoryFile{}),
              R"({"path":"","relativePath":"","content":"","hash":"","tags":[],"links":[],"backlinks":[],)"
              R"("frontmatter":[],"source":"","updatedAt":""})");
    // The content holds quotes and a line feed, which must come out escaped so that the record
    // stays on one line.
    MemoryFile file{"/v/a.md", "a.md", "# A \"quoted\"\nline", "h", {"t"}, {"L"}, {"b.md"}, {"k: v"},
                    "local filesystem", "2026-01-02T03:04:05Z"};
    EXPECT_EQ(encode_memory_file_response(file),
              R"({"path":"/v/a.md","relativePath":"a.md","content":"# A \"quoted\"\nline","hash":"h","tags":["t"],)"
              R"("links":["L"],"backlinks":["b.md"],"frontmatter":["k: v"],"source":"local filesystem",)"
              R"("updatedAt":"2026-01-02T03:04:05Z"})");
    EXPECT_EQ(Receipt_write_json(Receipt{"receipt-1", "t", "Sync Memory Vault", "/v", "indexed", "a=1\nb=2"}),
              R"({"id":"receipt-1","timestamp":"t","action":"Sync Memory Vault","target":"/v","result":"indexed",)"
              R"("proof":"a=1\nb=2"})");
}

TEST(MemoryVaultRecords, ContextPackageAndSaveResultShapes) {
    MemoryContextPackage package;
    package.query = "plan";
    package.access_mode = "operator";
    package.summary = "s";
    package.references.push_back(MemoryContextReference{"Plan", "/v/Plan.md", "matched plan", {"x"}, {}, "u"});
    package.receipts.push_back(Receipt{"r", "t", "a", "g", "s", "p"});
    package.tags = {"x"};
    package.generated_at = "now";
    // No agent id was set on the package, so agentId is written as null, while the reference's
    // empty links list is written as [].
    EXPECT_EQ(MemoryContextPackage_write_json(package),
              R"({"query":"plan","agentId":null,"accessMode":"operator","summary":"s","references":[{"title":"Plan",)"
              R"("path":"/v/Plan.md","reason":"matched plan","tags":["x"],"links":[],"updatedAt":"u"}],)"
              R"("receipts":[{"id":"r","timestamp":"t","action":"a","target":"g","result":"s","proof":"p"}],)"
              R"("tags":["x"],"generatedAt":"now"})");

    WorkspaceSnapshot snapshot;
    snapshot.root_path = "/w";
    const auto text = MemoryFileSaveResult_write_json(snapshot, MemoryFile{});
    ASSERT_TRUE(text.has_value()) << text.error();
    const auto parsed = nlohmann::ordered_json::parse(*text);
    ASSERT_EQ(parsed.size(), 2u);
    // ordered_json keeps the order of the text; plain nlohmann::json would sort the keys and put
    // file first.
    EXPECT_EQ(parsed.begin().key(), "state");
    EXPECT_EQ(parsed["state"], nlohmann::ordered_json::parse(serialize_workspace_snapshot_json(snapshot).value()));
    EXPECT_EQ(parsed["file"]["source"], "");
}

}  // namespace
}  // namespace orvel
