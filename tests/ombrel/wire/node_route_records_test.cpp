// The node route's context request and the provenance records of inbound
// memory and artifact events, read from a parsed body by the readers their
// importers use.
#include "ombrel/wire/node_route_records.h"

#include <gtest/gtest.h>

#include "artifacts/artifact_record.h"
#include "memory/store/memory_record.h"

namespace orvel {
namespace node_route_records_test {

using nlohmann::json;

// Turns a reader's result into text that a table can compare: the message on failure, the empty
// string on success. Any callable fits if its result tests true on success and offers error()
// otherwise, so readers of different record types share it. A failure with an empty message would
// look like a success here.
template <class Read>
std::string error_of(Read read, const json& value) {
    auto result = read(value);
    return result ? std::string() : result.error();
}

// The readers return different types, so each is wrapped to the one signature that Case::read can
// point to.
std::string read_context(const json& v) { return error_of(NodeContextRequest_deserialize_value, v); }
std::string read_memory(const json& v) { return error_of(MemoryProvenance_deserialize_value, v); }
std::string read_artifact(const json& v) { return error_of(artifacts::ArtifactProvenance_deserialize_value, v); }

// Compares the whole message, so wording, backticks and the order of the listed field names all
// count. Changing a reader's text means changing it here too.
TEST(NodeRouteRecords, ReaderTable) {
    // A message entry may be a string, an object or an array. When none of these forms fits, the
    // reader gives this one text rather than the cause, so a missing text, an extra member, a
    // number and null all end alike.
    const std::string no_variant = "data did not match any variant of untagged enum NodeContextWireMessage";
    struct Case {
        const char* name;
        std::string (*read)(const json&);
        const char* text;
        std::string error;  // "" when it reads
    };
    // Records read from an object by name or from an array by position, and the two differ in what
    // may be left out. An artifact object needs just sourceKind, yet its array needs a second
    // entry, if only null: ["chat",null] reads and ["chat"] fails with length 1. For memory, five
    // entries reach capturedAt and the sixth may be dropped, while four stop short of it. A
    // context array may end after its first entry, but a fifth is one too many.
    const Case cases[] = {
        {"only conversationRef", read_context, R"({"conversationRef":"c"})", ""},
        {"messages null", read_context, R"({"conversationRef":"c","messages":null})",
         "invalid type: null, expected a sequence"},
        {"messages empty", read_context, R"({"conversationRef":"c","messages":[]})", ""},
        {"message forms", read_context,
         R"({"conversationRef":"c","messages":["hi",{"text":"t","role":"user","messageRef":"m"},{"text":"u"}]})", ""},
        {"message without text", read_context, R"({"conversationRef":"c","messages":[{"role":"user"}]})", no_variant},
        {"message with an extra member", read_context, R"({"conversationRef":"c","messages":[{"text":"t","x":1}]})",
         no_variant},
        {"message number", read_context, R"({"conversationRef":"c","messages":[1]})", no_variant},
        {"message null", read_context, R"({"conversationRef":"c","messages":[null]})", no_variant},
        {"message as a one-element array", read_context, R"({"conversationRef":"c","messages":[["t"]]})", ""},
        {"message as a three-element array", read_context, R"({"conversationRef":"c","messages":[["t",null,"m"]]})", ""},
        {"message as an empty array", read_context, R"({"conversationRef":"c","messages":[[]]})", no_variant},
        {"message as a four-element array", read_context, R"({"conversationRef":"c","messages":[["t",null,null,1]]})",
         no_variant},
        {"extra member", read_context, R"({"conversationRef":"c","note":1})",
         "unknown field `note`, expected one of `conversationRef`, `messages`, `text`, `projectId`"},
        // Members are met in name order; the missing one is only judged afterwards.
        {"only aa", read_context, R"({"aa":1})",
         "unknown field `aa`, expected one of `conversationRef`, `messages`, `text`, `projectId`"},
        {"only messages", read_context, R"({"messages":[]})", "missing field `conversationRef`"},
        {"upper-case name", read_context, R"({"ConversationRef":"c"})",
         "unknown field `ConversationRef`, expected one of `conversationRef`, `messages`, `text`, `projectId`"},
        {"one-element array", read_context, R"(["c"])", ""},
        {"empty array", read_context, R"([])", "invalid length 0, expected struct NodeContextRequest with 4 elements"},
        {"five-element array", read_context, R"(["c",[],null,null,1])",
         "invalid length 5, expected fewer elements in array"},
        {"a text", read_context, R"("c")", "invalid type: string \"c\", expected struct NodeContextRequest"},
        {"memory minimal", read_memory, R"({"sourceKind":"chat","originDeviceId":"d","capturedAt":"t"})", ""},
        {"memory empty sourceKind", read_memory, R"({"sourceKind":"","originDeviceId":"d","capturedAt":"t"})", ""},
        {"memory without device and time", read_memory, R"({"sourceKind":"chat"})",
         "missing field `originDeviceId`"},
        {"memory evidenceRefs number", read_memory,
         R"({"sourceKind":"chat","originDeviceId":"d","capturedAt":"t","evidenceRefs":[1]})",
         "invalid type: integer `1`, expected a string"},
        {"memory array of five", read_memory, R"(["chat",null,null,"d","t"])", ""},
        {"memory array of four", read_memory, R"(["chat",null,null,"d"])",
         "invalid length 4, expected struct MemoryProvenance with 6 elements"},
        {"memory null", read_memory, "null", "invalid type: null, expected struct MemoryProvenance"},
        {"artifact only sourceKind", read_artifact, R"({"sourceKind":"chat"})", ""},
        {"artifact sourceMessageIds null", read_artifact, R"({"sourceKind":"chat","sourceMessageIds":null})",
         "invalid type: null, expected a sequence"},
        {"artifact sourceKind number", read_artifact, R"({"sourceKind":1})",
         "invalid type: integer `1`, expected a string"},
        {"artifact array of two", read_artifact, R"(["chat",null])", ""},
        {"artifact array of one", read_artifact, R"(["chat"])",
         "invalid length 1, expected struct ArtifactProvenance with 4 elements"},
        {"artifact a number", read_artifact, "1", "invalid type: integer `1`, expected struct ArtifactProvenance"},
    };
    // json::parse throws on malformed text, so each text must be valid JSON even where the reader
    // is meant to refuse it.
    for (const auto& c : cases) EXPECT_EQ(c.read(json::parse(c.text)), c.error) << c.name;
}

TEST(NodeRouteRecords, DefaultsAndNullsReadAlike) {
    const auto bare = NodeContextRequest_deserialize_value(json::parse(R"({"conversationRef":"c"})"));
    const auto positional = NodeContextRequest_deserialize_value(json::parse(R"(["c"])"));
    // The results are dereferenced below, which needs both to hold a value, so a failed read ends
    // the test here.
    ASSERT_TRUE(bare && positional);
    // The outer parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(*bare, (NodeContextRequest{"c", {}, std::nullopt, std::nullopt}));
    EXPECT_EQ(*positional, *bare);
    const auto messages = NodeContextRequest_deserialize_value(
        json::parse(R"({"conversationRef":"c","messages":["hi",{"text":"t","role":"user"}],"text":"x"})"));
    ASSERT_TRUE(messages);
    // The last member is true for the bare string "hi" and false for the object, so the two forms
    // stay distinguishable after reading.
    EXPECT_EQ(messages->messages, (std::vector<NodeContextWireMessage>{{"hi", std::nullopt, std::nullopt, true},
                                                                       {"t", "user", std::nullopt, false}}));
    EXPECT_EQ(messages->text, "x");
    const auto positional_message =
        NodeContextRequest_deserialize_value(json::parse(R"({"conversationRef":"c","messages":[["t"],["u","user","m"]]})"));
    ASSERT_TRUE(positional_message) << positional_message.error();
    // Entries fill the members in order: ["u","user","m"] sets the first three and ["t"] leaves
    // the second and third unset. The last member is false, as for an object.
    EXPECT_EQ(positional_message->messages, (std::vector<NodeContextWireMessage>{{"t", std::nullopt, std::nullopt, false},
                                                                                 {"u", "user", "m", false}}));

    // A null metadata reads the same as an absent one, unlike sourceMessageIds, where the table
    // above expects null to be refused.
    const auto absent = artifacts::ArtifactProvenance_deserialize_value(json::parse(R"({"sourceKind":"chat"})"));
    const auto nulled =
        artifacts::ArtifactProvenance_deserialize_value(json::parse(R"({"sourceKind":"chat","metadata":null})"));
    ASSERT_TRUE(absent && nulled);
    EXPECT_EQ(*absent, *nulled);
    EXPECT_TRUE(absent->metadata.is_null() && absent->source_message_ids.empty() && !absent->source_id);

    // Gives just the three required members, so the optional ones must come out unset and the
    // evidence list empty rather than failing the read.
    const auto memory =
        MemoryProvenance_deserialize_value(json::parse(R"({"sourceKind":"chat","originDeviceId":"d","capturedAt":"t"})"));
    ASSERT_TRUE(memory);
    EXPECT_TRUE(!memory->source_id && !memory->origin_agent_id && memory->evidence_refs.empty());
}

}  // namespace node_route_records_test
}  // namespace orvel
