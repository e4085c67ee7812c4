/*
 * Fixes which parts of an artifact record its content hash covers and the exact bytes that are
 * hashed. artifact_content_object picks the content members, canonical_json_text turns them into
 * one text, and compute_artifact_content_hash gives the digest as hex. One full record is checked
 * against a known text and digest; the other tests change copies of it and look for an equal or a
 * different hash. A change to the canonical text would change existing hashes, so these
 * expectations are a format, not a detail.
 */
#include "artifacts/artifact_content_hash.h"

#include <functional>

#include <gtest/gtest.h>

#include "core/canonical_json.h"

namespace orvel::artifacts {
namespace {

using nlohmann::json;

// Filled with values that are easy to encode differently: quotes, a newline, a control byte,
// non-ASCII text, unsorted keys and nested metadata. The document type and local path stay unset
// and must appear as null.
ArtifactRecord fixture() {
    ArtifactRecord record;
    record.artifact_id = "a1";
    record.owner_account_ref = "account.42";
    record.kind = ArtifactKind::document;
    record.title = "Plan \"Q3\"\n";
    record.project_id = "p1";
    record.tags = {"b", "a"};
    record.blocks = {{"b1", "paragraph", "h\xc3\xa9llo / \x01\x7f", true, {{"z", "1"}, {"a", "2"}}}};
    // 18446744073709551615 is the largest unsigned 64-bit integer. It must stay an integer, since
    // a signed type cannot hold it and a double would round it.
    record.provenance = {"chat", "m1", {"m1", "m2"},
                         json{{"n", json::parse("18446744073709551615")},
                              {"neg", -1},
                              {"list", json::array({true, nullptr, json{{"y", "x"}, {"b", "c"}}})}}};
    record.authoring_agent_id = "agent.1";
    record.blob_id = "blob-1";
    record.content_hash = "ignored";
    record.revision = 7;
    record.created_at = "2024-01-01T00:00:00.000Z";
    record.updated_at = "2024-01-02T00:00:00.000Z";
    return record;
}

// The expected text and digest come from Python, which writes float-free values
// with the same bytes:
//   t = json.dumps(o, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
//   hashlib.sha256(t.encode()).hexdigest()
// with o the eleven-member object of fixture() written as a Python literal.
TEST(ArtifactContentHash, FloatFreeGoldenMatchesPython) {
    // The text is compared before the digest so that a failure shows which bytes differ. Object
    // keys are sorted while arrays keep their order, so the tags remain b, a. Byte 1 is escaped,
    // but byte 7f and the UTF-8 letter are written as they are.
    const auto record = fixture();
    EXPECT_EQ(canonical_json_text(artifact_content_object(record)).value(),
              "{\"authoringAgentId\":\"agent.1\",\"blobId\":\"blob-1\",\"blocks\":[{\"attributes\":{\"a\":\"2\",\"z\":"
              "\"1\"},\"blockId\":\"b1\",\"checked\":true,\"kind\":\"paragraph\",\"text\":\"h\xc3\xa9llo / \\u0001\x7f\"}],"
              "\"documentType\":null,\"kind\":\"document\",\"localPath\":null,\"projectId\":\"p1\",\"provenance\":"
              "{\"metadata\":{\"list\":[true,null,{\"b\":\"c\",\"y\":\"x\"}],\"n\":18446744073709551615,\"neg\":-1},"
              "\"sourceId\":\"m1\",\"sourceKind\":\"chat\",\"sourceMessageIds\":[\"m1\",\"m2\"]},\"tags\":[\"b\",\"a\"],"
              "\"title\":\"Plan \\\"Q3\\\"\\n\",\"tombstone\":false}");
    EXPECT_EQ(compute_artifact_content_hash(record).value(),
              "5d047f0a45556540b424a06d71e348b340335118bf4dd9e19804b142805bee56");
}

TEST(ArtifactContentHash, BookkeepingKeepsTheHashAndContentChangesIt) {
    const auto base = fixture();
    const auto base_hash = compute_artifact_content_hash(base).value();
    // The change is applied to a copy of the base record; same says whether the hash must survive
    // it.
    struct Case {
        const char* change;
        std::function<void(ArtifactRecord&)> apply;
        bool same;
    };
    const Case cases[] = {
        {"revision", [](ArtifactRecord& r) { r.revision = 8; }, true},
        {"updatedAt", [](ArtifactRecord& r) { r.updated_at = "later"; }, true},
        {"createdAt", [](ArtifactRecord& r) { r.created_at = "earlier"; }, true},
        {"conflictState", [](ArtifactRecord& r) { r.conflict_state = "conflicted"; }, true},
        {"ownerAccountRef", [](ArtifactRecord& r) { r.owner_account_ref = "account.7"; }, true},
        {"artifactId", [](ArtifactRecord& r) { r.artifact_id = "a2"; }, true},
        {"contentHash", [](ArtifactRecord& r) { r.content_hash = "x"; }, true},
        {"metadata member order", [](ArtifactRecord& r) {
             // The same values as in fixture() in another member order. nlohmann::json keeps
             // object members sorted by key, so the order is gone once parsed.
             r.provenance.metadata = json::parse(
                 R"({"neg":-1,"list":[true,null,{"b":"c","y":"x"}],"n":18446744073709551615})");
         }, true},
        {"tombstone", [](ArtifactRecord& r) { r.tombstone = true; }, false},
        {"checked", [](ArtifactRecord& r) { r.blocks[0].checked = false; }, false},
        {"tag order", [](ArtifactRecord& r) { r.tags = {"a", "b"}; }, false},
        {"block order", [](ArtifactRecord& r) { r.blocks.push_back({"b0", "k", "t", false, {}}); std::swap(r.blocks[0], r.blocks[1]); }, false},
        {"message id order", [](ArtifactRecord& r) { r.provenance.source_message_ids = {"m2", "m1"}; }, false},
        {"project empty instead of absent", [](ArtifactRecord& r) { r.project_id = ""; }, false},
        {"kind", [](ArtifactRecord& r) { r.kind = ArtifactKind::file; }, false},
        {"metadata array order", [](ArtifactRecord& r) { r.provenance.metadata["list"] = json::array({nullptr, true}); }, false},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case keeps one change from leaking into the next.
        auto changed = base;
        c.apply(changed);
        EXPECT_EQ(compute_artifact_content_hash(changed).value() == base_hash, c.same) << c.change;
    }

    // The table compares an empty project id with p1. Here unset and empty are compared with each
    // other: null and "" are different content.
    auto absent = base;
    absent.project_id.reset();
    auto empty = base;
    empty.project_id = "";
    EXPECT_NE(compute_artifact_content_hash(absent).value(), compute_artifact_content_hash(empty).value());

    // Empty lists are written as empty arrays, not null, and all eleven members are present even
    // when unset, so the shape does not depend on the record.
    ArtifactRecord bare;
    bare.title = "t";
    const auto object = artifact_content_object(bare);
    EXPECT_EQ(object["blocks"], json::array());
    EXPECT_EQ(object["tags"], json::array());
    EXPECT_EQ(object.size(), 11u);
    const auto hash = compute_artifact_content_hash(bare).value();
    // SHA-256 gives 32 bytes, two lowercase hex digits each.
    EXPECT_EQ(hash.size(), 64u);
    EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// Metadata floats are hashed in the system's one canonical form, whose
// exponents carry a sign: 1e16 is "1e+16".
TEST(ArtifactContentHash, MetadataFloatsUseTheCanonicalForm) {
    // The rows sit on both sides of the switch to exponents: 1e15 is written out and 1e16 is not,
    // 1e-5 is written out and 1e-6 is not. A whole float keeps its .0, so 2.0 does not hash like
    // the integer 2, and negative zero keeps its sign.
    const std::pair<double, std::string_view> cases[] = {
        {1e16, "1e+16"}, {1.5e16, "1.5e+16"}, {1e15, "1000000000000000.0"}, {2.0, "2.0"}, {0.1, "0.1"},
        {1e-5, "0.00001"}, {1e-6, "1e-6"}, {1e-7, "1e-7"}, {-0.0, "-0.0"},
    };
    for (const auto& [value, text] : cases) {
        auto record = fixture();
        record.provenance.metadata = json{{"x", value}};
        const auto canonical = canonical_json_text(artifact_content_object(record)).value();
        // The closing brace is part of the search, so a number with extra digits would not match.
        // Sorting puts metadata first in the provenance object, which is why an opening brace
        // precedes it.
        EXPECT_NE(canonical.find("{\"metadata\":{\"x\":" + std::string(text) + "}"), std::string::npos) << canonical;
    }
}

}  // namespace
}  // namespace orvel::artifacts
