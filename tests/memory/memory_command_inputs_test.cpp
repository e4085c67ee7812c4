/*
 * Feeds JSON values to the memory command decoders and compares the exact error texts, then checks
 * the exact text of written results. error_of reduces a decoder's result to one string, so many
 * cases fit in a table that pairs it with the expected text. with and without build the mutation
 * cases by changing single keys of a valid object. The later tests cover the defaults of left-out
 * fields, the two steps that settle a cognition limit, and the key order of the writers.
 */
#include "memory/store/memory_command_inputs.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvel {
namespace {

using nlohmann::json;

// The first table row decodes this value as it is, so the keys left out here, such as tags, links
// and tombstone, are optional. Each call builds a new object that a case can change freely.
json mutation() {
    return json{{"kind", "fact"},          {"title", "t"},           {"markdown", "m"},
                {"fieldClassification", "standard"}, {"confidence", 0.5}, {"assertionState", "active"},
                {"expectedRevision", 0}};
}

// Takes the object by value and returns the changed copy, so calls can be nested. An existing key
// is overwritten and a new one added. The object sorts its keys, so the nesting order has no
// effect on which key the decoder meets first.
json with(json value, std::string_view key, json member) {
    value[std::string(key)] = std::move(member);
    return value;
}

// Leaving a key out differs from setting it to null: data may be null, whereas fieldClassification
// has to be present.
json without(json value, std::string_view key) {
    value.erase(std::string(key));
    return value;
}

// Works with any decoder whose result converts to bool and carries a text error. Success becomes
// the word ok, so accepted and refused values can stand in the same table.
template <class Decoder>
std::string error_of(Decoder decoder, const json& value) {
    const auto decoded = decoder(value);
    return decoded ? std::string("ok") : decoded.error();
}

TEST(MemoryCommandInputs, MutationTexts) {
    const auto decode = &MemoryRecordMutation_deserialize_value;
    // The names follow the declared order of the sixteen fields, which the array form below uses
    // too. agentId and provenance are not among them, so a caller that sends either is refused.
    const std::string all_keys =
        "expected one of `memoryId`, `kind`, `title`, `markdown`, `data`, `fieldClassification`, `tags`, `links`, "
        "`projectId`, `threadId`, `confidence`, `freshUntil`, `assertionState`, `correctionOf`, `tombstone`, "
        "`expectedRevision`";
    struct Case {
        json value;
        std::string error;
    };
    // Keys are read in sorted order and the first error wins: with title 5, agentId is reported
    // before title, but zzz is never reached. Missing fields are looked for after the keys are
    // read, so zeta is reported even though title is absent. A kind may also be an object with a
    // single key whose value is null. 9223372036854775808 is one above the largest i64 and so an
    // invalid value, while 1.0 is an invalid type although it is whole. An array needs all sixteen
    // positions, so fifteen are refused.
    const Case cases[] = {
        {mutation(), "ok"},
        {with(mutation(), "data", nullptr), "ok"},
        {without(mutation(), "fieldClassification"), "missing field `fieldClassification`"},
        {with(with(mutation(), "title", 5), "zzz", 1), "invalid type: integer `5`, expected a string"},
        {with(with(mutation(), "title", 5), "agentId", 1), "unknown field `agentId`, " + all_keys},
        {with(mutation(), "provenance", json::object()), "unknown field `provenance`, " + all_keys},
        {json{{"kind", "fact"}}, "missing field `title`"},
        {with(without(mutation(), "title"), "zeta", 1), "unknown field `zeta`, " + all_keys},
        {with(with(mutation(), "zeta", 1), "alpha", 1), "unknown field `alpha`, " + all_keys},
        {with(mutation(), "tags", nullptr), "invalid type: null, expected a sequence"},
        {with(mutation(), "kind", "Fact"),
         "unknown variant `Fact`, expected one of `fact`, `preference`, `entity`, `relationship`, `project`, "
         "`thread`, `journal`, `task`, `decision`, `blocker`"},
        {with(mutation(), "kind", json{{"fact", nullptr}, {"task", nullptr}}),
         "invalid value: map, expected map with a single key"},
        {with(mutation(), "kind", json{{"fact", 1}}), "invalid type: integer `1`, expected unit"},
        {with(mutation(), "kind", json{{"task", nullptr}}), "ok"},
        {with(mutation(), "confidence", "1"), "invalid type: string \"1\", expected f64"},
        {with(mutation(), "expectedRevision", 1.0), "invalid type: floating point `1.0`, expected i64"},
        {with(mutation(), "expectedRevision", 1e3), "invalid type: floating point `1000.0`, expected i64"},
        {with(mutation(), "expectedRevision", 9223372036854775808ull),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {with(mutation(), "tombstone", "yes"), "invalid type: string \"yes\", expected a boolean"},
        {json(nullptr), "invalid type: null, expected struct MemoryRecordMutation"},
        {json::array({nullptr, "fact", "t", "m", nullptr, "standard", json::array(), json::array(), nullptr, nullptr,
                      0.5, nullptr, "active", nullptr, false}),
         "invalid length 15, expected struct MemoryRecordMutation with 16 elements"},
        {json::array({nullptr, "fact", "t", "m", nullptr, "standard", json::array(), json::array(), nullptr, nullptr,
                      0.5, nullptr, "active", nullptr, false, 0}),
         "ok"},
    };
    // On a mismatch the dumped value tells which row failed.
    for (const auto& c : cases) EXPECT_EQ(error_of(decode, c.value), c.error) << c.value.dump();

    // A whole number is accepted for confidence and widened to 1.0, though expectedRevision takes
    // no floating point number. The absent data and tombstone become null and false.
    const auto decoded = decode(with(mutation(), "confidence", 1)).value();
    EXPECT_EQ(decoded.confidence, 1.0);
    EXPECT_TRUE(decoded.data.is_null());
    EXPECT_FALSE(decoded.tombstone);
    // A negative expected revision decodes; the write refuses it with its own text.
    EXPECT_EQ(decode(with(mutation(), "expectedRevision", -1))->expected_revision, -1);
}

TEST(MemoryCommandInputs, OtherRequestTexts) {
    struct Case {
        // Holds the finished text instead of the input value, since the rows use decoders with
        // different result types that one function pointer could not cover.
        std::string error;
        std::string expected;
    };
    // The number in an invalid length text can be a position instead of the size: [true] has one
    // element but reports 2, the zero-based place of expectedRevision, because scopes has a
    // default. A job request with a fourth element is refused as too long. Unknown keys are not
    // treated alike: the policy request refuses agentId, while the file save input accepts x. When
    // several fields are missing, the first declared one is named, as path is for an empty object.
    const Case cases[] = {
        {error_of(&MemoryPolicyMutationRequest_deserialize_value,
                  json{{"agentId", "quarn"}, {"sharingEnabled", true}, {"scopes", {"all"}}, {"expectedRevision", 0}}),
         "unknown field `agentId`, expected one of `sharingEnabled`, `scopes`, `expectedRevision`"},
        {error_of(&MemoryPolicyMutationRequest_deserialize_value,
                  json{{"sharingEnabled", true}, {"scopes", {"all"}}, {"expectedRevision", 0}}),
         "ok"},
        {error_of(&MemoryPolicyMutationRequest_deserialize_value, json::array({true})),
         "invalid length 2, expected struct MemoryPolicyMutationRequest with 3 elements"},
        {error_of(&MemoryRetrievalRequest_deserialize_value, json::array({"q", "owner"})), "ok"},
        {error_of(&MemoryRetrievalRequest_deserialize_value, json{{"query", "q"}, {"scope", "x"}}),
         "unknown variant `x`, expected `owner` or `agent`"},
        {error_of(&MemoryRetrievalRequest_deserialize_value, json{{"query", "q"}, {"scope", "agent"}, {"limit", -1}}),
         "invalid value: integer `-1`, expected u64"},
        {error_of(&MemoryRetrievalRequest_deserialize_value, json{{"query", "q"}, {"scope", "agent"}, {"kinds", {"x"}}}),
         "unknown variant `x`, expected one of `fact`, `preference`, `entity`, `relationship`, `project`, `thread`, "
         "`journal`, `task`, `decision`, `blocker`"},
        {error_of(&MemoryRetrievalRequest_deserialize_value, json{{"query", "q"}, {"scope", "agent"}, {"kinds", "fact"}}),
         "invalid type: string \"fact\", expected a sequence"},
        {error_of(&CognitionJobRequest_deserialize_value, json::array({"job.a", "refresh_freshness"})), "ok"},
        {error_of(&CognitionJobRequest_deserialize_value, json::array({"job.a"})),
         "invalid length 1, expected struct CognitionJobRequest with 3 elements"},
        {error_of(&CognitionJobRequest_deserialize_value, json::array({"job.a", "refresh_freshness", nullptr, 1})),
         "invalid length 4, expected fewer elements in array"},
        {error_of(&CognitionJobRequest_deserialize_value, json{{"jobId", "j"}, {"kind", "Project_obsidian"}}),
         "unknown variant `Project_obsidian`, expected one of `refresh_freshness`, `build_retrieval_bundle`, "
         "`project_obsidian`"},
        {error_of(&MemoryContinuitySigningContext_deserialize_value,
                  json{{"accountRef", "a"}, {"streamId", "s"}, {"streamSequence", 1}, {"runtimeId", "r"},
                       {"correlationId", "c"}, {"causationId", "c"}, {"extra", json::array()}}),
         "ok"},
        {error_of(&MemoryContinuitySigningContext_deserialize_value,
                  json{{"accountRef", "a"}, {"streamId", "s"}, {"streamSequence", 1}, {"runtimeId", "r"},
                       {"correlationId", "c"}}),
         "missing field `causationId`"},
        {error_of(&MemoryContinuitySigningContext_deserialize_value, json::array({"a", "s", 1, "r", "c", "c"})),
         "invalid length 6, expected struct MemoryContinuitySigningContext with 7 elements"},
        {error_of(&MemoryFileSaveInput_deserialize_value, json{{"path", "p"}, {"content", "c"}, {"x", json::array()}}),
         "ok"},
        {error_of(&MemoryFileSaveInput_deserialize_value, json{{"content", "c"}}), "missing field `path`"},
        {error_of(&MemoryFileSaveInput_deserialize_value, json{{"path", "p"}}), "missing field `content`"},
        {error_of(&MemoryFileSaveInput_deserialize_value, json::object()), "missing field `path`"},
        {error_of(&MemoryVaultInput_deserialize_value, json::object()), "missing field `rootPath`"},
        {error_of(&MemoryVaultInput_deserialize_value, json{{"rootPath", "/v"}, {"machineId", 7}}),
         "invalid type: integer `7`, expected a string"},
        {error_of(&MemoryVaultInput_deserialize_value, json::array({"id", nullptr, nullptr, nullptr})),
         "invalid length 4, expected struct MemoryVaultInput with 5 elements"},
        {error_of(&MemoryContextRequest_deserialize_value, json::array({"q"})),
         "invalid length 1, expected struct MemoryContextRequest with 3 elements"},
        {error_of(&MemoryContextRequest_deserialize_value, json{{"query", nullptr}}),
         "invalid type: null, expected a string"},
        {error_of(&MemoryContextRequest_deserialize_value, json(true)),
         "invalid type: boolean `true`, expected struct MemoryContextRequest"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error, c.expected);

    // Left-out lists come back empty and a left-out limit as 0, so code that uses the request has
    // to give 0 a meaning itself.
    const auto request = MemoryRetrievalRequest_deserialize_value(json{{"query", "q"}, {"scope", "owner"}}).value();
    EXPECT_TRUE(request.project_ids.empty() && request.kinds.empty() && !request.include_contradicted);
    EXPECT_EQ(request.limit, 0u);
    EXPECT_EQ(MemoryFileSaveInput_deserialize_value(json{{"path", "p"}, {"content", "c"}, {"previousHash", ""}})
                  ->previous_hash,
              std::optional<std::string>(""));
    // The array form may stop before payload, which then reads as null.
    EXPECT_TRUE(CognitionJobRequest_deserialize_value(json::array({"job.a", "refresh_freshness"}))->payload.is_null());
}

TEST(MemoryCommandInputs, CognitionLimit) {
    // A missing argument and a JSON null, which is what a default-constructed json holds, both
    // give the default of 20.
    EXPECT_EQ(decode_memory_cognition_limit(nullptr).value(), 20u);
    const json null_value;
    EXPECT_EQ(decode_memory_cognition_limit(&null_value).value(), 20u);
    // The decoder takes a pointer, so the values need names. -1 is an integer outside the u64
    // range and gets invalid value; 2.5 is no integer and gets invalid type.
    const json negative = -1, fraction = 2.5, many = 500, zero = 0;
    EXPECT_EQ(decode_memory_cognition_limit(&negative).error(), "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(decode_memory_cognition_limit(&fraction).error(), "invalid type: floating point `2.5`, expected u64");
    // The bounds come from a second step that keeps the limit within 1 to 100: 0 becomes 1, 500
    // becomes 100 and 20 stays. Numbers outside the bounds are adjusted, not refused.
    EXPECT_EQ(effective_memory_cognition_limit(decode_memory_cognition_limit(&zero).value()), 1u);
    EXPECT_EQ(effective_memory_cognition_limit(decode_memory_cognition_limit(&many).value()), 100u);
    EXPECT_EQ(effective_memory_cognition_limit(20), 20u);
}

TEST(MemoryCommandResults, WritersKeepDeclaredOrder) {
    MemoryReceipt receipt{"memory-receipt.0123", "memory.write", "accepted", std::nullopt, "h1", std::nullopt,
                          json{{"b", 1}, {"a", 2}}, "2024-05-01T10:00:00Z"};
    // A dumped json object would sort its keys and put action first, but the writer starts with
    // receiptId. proof is itself a json value, so its keys do come out sorted, a before b. Empty
    // optionals are written as null, not left out.
    EXPECT_EQ(MemoryReceipt_write_json(receipt),
              R"({"receiptId":"memory-receipt.0123","action":"memory.write","status":"accepted","targetId":null,"inputHash":"h1","outputHash":null,"proof":{"a":2,"b":1},"createdAt":"2024-05-01T10:00:00Z"})");
    MemoryWriteOutcome outcome;
    outcome.applied = true;
    outcome.receipt = receipt;
    // The record keeps its default values, so just the text around its fields is fixed here. The
    // nested receipt must equal what its own writer gives.
    const auto text = MemoryWriteOutcome_write_json(outcome);
    EXPECT_TRUE(text.starts_with(R"({"applied":true,"idempotent":false,"conflictId":null,"record":{"memoryId":)"));
    EXPECT_TRUE(text.ends_with(R"(,"receipt":)" + MemoryReceipt_write_json(receipt) + "}"));

    // Values are matched to fields by position: the three nullopt after the status are output,
    // outputHash and receiptId, the last two completedAt and error. A field added in the middle of
    // the struct would shift them.
    CognitionJob job{"job.a", "quarn", CognitionKind::project_obsidian, json::object(), "ih", "queued",
                     std::nullopt, std::nullopt, std::nullopt, "2024-05-01T10:00:00Z", std::nullopt, std::nullopt};
    EXPECT_EQ(CognitionJob_write_json(job),
              R"({"jobId":"job.a","agentId":"quarn","kind":"project_obsidian","payload":{},"inputHash":"ih","status":"queued","output":null,"outputHash":null,"receiptId":null,"createdAt":"2024-05-01T10:00:00Z","completedAt":null,"error":null})");
    CognitionRunOutcome run;
    // job and receipt are unset in this outcome and still appear as null keys. The job added to
    // completed is still queued, which shows that the writer puts out what it is given without
    // checking the status.
    run.results.push_back(CognitionJobOutcome{"job.a", "failed", std::nullopt, std::nullopt, "boom"});
    run.completed.push_back(job);
    EXPECT_EQ(CognitionRunOutcome_write_json(run),
              R"({"results":[{"jobId":"job.a","status":"failed","job":null,"receipt":null,"error":"boom"}],"completed":[)" +
                  CognitionJob_write_json(job) + R"(],"receipts":[]})");
    // An empty records list is written as [], and the scope as its lower-case name.
    MemoryRetrievalBundle bundle{"q", MemoryScope::agent, "quarn", {}, {"memory.a"}, receipt, "2024-05-01T10:00:00Z"};
    EXPECT_EQ(MemoryRetrievalBundle_write_json(bundle),
              R"({"query":"q","scope":"agent","agentId":"quarn","records":[],"omittedMemoryIds":["memory.a"],"receipt":)" +
                  MemoryReceipt_write_json(receipt) + R"(,"generatedAt":"2024-05-01T10:00:00Z"})");
    // This form is a json value, so its keys come out sorted, unlike the declared order of the
    // writers above. The leading space in the scope is kept, so requests that differ just in that
    // space give different texts.
    const auto hashed = memory_policy_mutation_request_to_json_value(MemoryPolicyMutationRequest{true, {" all"}, 2});
    EXPECT_EQ(hashed.dump(), R"({"expectedRevision":2,"scopes":[" all"],"sharingEnabled":true})");
}

}  // namespace
}  // namespace orvel
