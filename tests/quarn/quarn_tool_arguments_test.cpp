/*
 * Pins down the Quarn tool layer apart from file access itself: reading typed arguments out of
 * JSON, hashing and text clean-up, dispatch by tool id, and the built-in catalog. Error texts are
 * compared whole, so rewording a message in the code under test fails here. The argument readers
 * matter to dispatch too, because a tool called with unusable arguments reports the reader's
 * error. The catalog test compares definitions field by field and some schemas as compact JSON
 * text, where key order and limits count.
 */
#include "quarn/tools/quarn_tool_arguments.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/json.h"
#include "fixtures/temp_folder.h"
#include "quarn/store/quarn_approvals.h"
#include "quarn/store/quarn_tool_registry.h"
#include "quarn/tools/quarn_builtin_tool_executor.h"

namespace orvel {
namespace {

nlohmann::json parse(std::string_view text) { return *parse_json_strict(text); }

TEST(QuarnToolArguments, ReadersTrimBoundAndRefuseWrongTypes) {
    struct Case {
        const char* arguments;
        const char* expected;  // the value read, or the error
    };
    // Missing, blank, wrongly typed and non-object input share one message, so a caller cannot
    // tell them apart.
    const Case required_path[] = {
        {R"({"path":"  /a  "})", "/a"},
        {R"({"path":" \t "})", "Tool arguments require a non-empty path"},
        {R"({"path":5})", "Tool arguments require a non-empty path"},
        {R"(["path"])", "Tool arguments require a non-empty path"},
        {R"({})", "Tool arguments require a non-empty path"},
    };
    for (const auto& c : required_path) {
        auto read = required_string_argument(parse(c.arguments), "path", 4096);
        EXPECT_EQ(read ? *read : read.error(), c.expected) << c.arguments;
    }
    // The limit applies after trimming: 4098 bytes come in, 4096 remain, and the value is
    // accepted. A trimmed length of 4097 is refused.
    EXPECT_TRUE(required_string_argument({{"path", " " + std::string(4096, 'p') + " "}}, "path", 4096));
    EXPECT_EQ(required_string_argument({{"path", std::string(4097, 'p')}}, "path", 4096).error(),
              "Tool argument path exceeds 4096 bytes");

    // For an optional field, null counts as a wrong type and not as absent; leaving the key out
    // gives an empty optional.
    EXPECT_EQ(optional_string_argument(parse(R"({"body":null})"), "body", 10).error(),
              "Tool argument body must be a string");
    EXPECT_FALSE(optional_string_argument(parse("{}"), "body", 10)->has_value());
    // One dereference opens the result, the next the optional: a blank string is present, but
    // trimmed to empty.
    EXPECT_EQ(**optional_string_argument(parse(R"({"body":"  "})"), "body", 10), "");
    EXPECT_EQ(optional_string_argument(parse(R"({"body":"12345678901"})"), "body", 10).error(),
              "Tool argument body exceeds 10 bytes");

    // Here a bad value reads like a missing key and raises no error, so a caller can fall back to
    // a default. Zero is a real value and must stay distinct from absent.
    for (const char* absent : {R"({"n":-5})", R"({"n":2.5})", R"({"n":"300"})", R"({"n":null})", "{}"})
        EXPECT_FALSE(optional_u64_argument(parse(absent), "n")) << absent;
    EXPECT_EQ(optional_u64_argument(parse(R"({"n":0})"), "n"), 0u);

    // Content comes back untrimmed, unlike the strings above, because spaces in a file body are
    // data.
    EXPECT_EQ(*required_content_argument({{"content", "  kept  "}}), "  kept  ");
    EXPECT_TRUE(required_content_argument({{"content", std::string(524288, 'c')}}));
    EXPECT_EQ(required_content_argument({{"content", std::string(524289, 'c')}}).error(),
              "Tool argument content exceeds 524288 bytes");
    EXPECT_EQ(required_content_argument(parse(R"({"content":1})")).error(),
              "Tool arguments require string field content");
}

TEST(QuarnToolArguments, HashIgnoresKeyOrderAndMarkerIsAppendedOnlyWhenCut) {
    EXPECT_EQ(sha256_hex_of_json_value(parse(R"({"b":1,"a":{"y":2,"x":"\u00e9"}})")),
              sha256_hex_of_json_value(parse(R"({"a":{"x":"é","y":2},"b":1})")));
    // The 49 bytes include the leading newline.
    EXPECT_EQ(quarn_truncation_marker.size(), 49u);
    EXPECT_EQ(append_truncation_marker("abc", false), "abc");
    EXPECT_EQ(append_truncation_marker("abc", true), "abc\n[ORVEL output truncated at the configured limit]");
    // The literals are split because a hex escape would otherwise swallow the following b. The
    // lone FF and the unfinished pair E2 82 each become one replacement character.
    EXPECT_EQ(decode_lossy_utf8("a\xFF"
                                "b\xE2\x82"),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
}

TEST(QuarnToolExecutor, DispatchesOnlyTheFiveWorkspaceToolsByExactId) {
    testing::TempFolder folder("quarn-tool-exec");
    auto context = resolve_quarn_workspace_root(folder.path());
    ASSERT_TRUE(context) << context.error();
    EXPECT_EQ(context->time_limit, std::chrono::seconds(120));
    // Ids are matched by exact case, and being in the catalog is not enough: memory.read is listed
    // there as enabled, yet has no executor here.
    for (const char* id : {"FS.READ", "fs.Read", "memory.read", "codex.dispatch"})
        EXPECT_EQ(execute_builtin_quarn_tool(*context, id, nlohmann::json::object()).error(),
                  std::string("No receipt-producing built-in executor is registered for ") + id);
    // An array in place of an object still reaches fs.read, which fails on its missing path.
    EXPECT_EQ(execute_builtin_quarn_tool(*context, "fs.read", nlohmann::json::array()).error(),
              "Tool arguments require a non-empty path");

    EXPECT_EQ(resolve_quarn_workspace_root(folder.path() / "missing").error(),
              "Unable to resolve the permitted workspace: No such file or directory");
    std::ofstream(folder.path() / "file") << "x";
    EXPECT_EQ(resolve_quarn_workspace_root(folder.path() / "file").error(),
              "The permitted Quarn workspace is not a directory");
}

TEST(QuarnToolCatalog, NineBuiltinsInOrderWithTheirFlagsAndSchemas) {
    const auto catalog = build_quarn_builtin_tool_catalog();
    struct Expected {
        const char* id;
        const char* capability;
        const char* risk;
        bool requires_approval;
        bool enabled;
    };
    const Expected expected[] = {
        {"memory.read", "memory.read", "low", false, true},
        {"fs.read", "filesystem.read", "low", false, true},
        {"fs.list", "filesystem.list", "low", false, true},
        {"fs.write", "filesystem.write", "high", true, true},
        {"http.fetch", "network.http", "medium", true, true},
        {"shell.exec", "shell.execute", "critical", true, true},
        {"hermes.dispatch", "agent.dispatch", "high", true, false},
        {"openclaw.dispatch", "agent.dispatch", "high", true, false},
        {"codex.dispatch", "agent.dispatch", "high", true, false},
    };
    // A size mismatch must stop the test, since the loop indexes expected with the catalog's
    // positions.
    ASSERT_EQ(catalog.size(), std::size(expected));
    for (std::size_t i = 0; i < catalog.size(); ++i) {
        const auto& tool = catalog[i];
        EXPECT_EQ(tool.tool_id, expected[i].id);
        EXPECT_EQ(tool.capability, expected[i].capability) << tool.tool_id;
        EXPECT_EQ(tool.risk, expected[i].risk) << tool.tool_id;
        EXPECT_EQ(tool.requires_approval, expected[i].requires_approval) << tool.tool_id;
        EXPECT_EQ(tool.enabled, expected[i].enabled) << tool.tool_id;
        EXPECT_EQ(tool.source, "builtin");
        EXPECT_TRUE(tool.proof_required);
        EXPECT_TRUE(tool.registered_at.empty() && tool.updated_at.empty());
        EXPECT_TRUE(validate_quarn_tool_definition(tool)) << tool.tool_id;
        EXPECT_EQ(tool.parameter_schema["additionalProperties"], false);
    }
    EXPECT_EQ(catalog[0].display_name, "Read ORVEL memory");
    EXPECT_EQ(catalog[0].description,
              "Read a bounded, governed subset of canonical ORVEL Node memory. It never accepts filesystem paths or "
              "credentials.");
    EXPECT_EQ(catalog[8].description,
              "Reserved external Codex hand. It remains unavailable until a receipt-producing adapter is configured.");
    // nlohmann::json keeps object keys sorted, which is why the expected text is alphabetical
    // whatever order the schema was built in.
    EXPECT_EQ(to_compact_json(catalog[0].parameter_schema),
              R"({"additionalProperties":false,"properties":{"maxResults":{"maximum":8,"minimum":1,"type":"integer"},)"
              R"("query":{"maxLength":600,"minLength":1,"type":"string"}},"required":["query"],"type":"object"})");
    // There is no minLength, so an empty file is a legal write. The maximum is the same number as
    // the content reader's byte limit.
    EXPECT_EQ(to_compact_json(catalog[3].parameter_schema["properties"]["content"]),
              R"({"maxLength":524288,"type":"string"})");
    EXPECT_EQ(to_compact_json(catalog[3].parameter_schema["required"]), R"(["path","content"])");
    EXPECT_EQ(to_compact_json(catalog[4].parameter_schema["properties"]["method"]),
              R"({"enum":["GET","POST"],"type":"string"})");
    EXPECT_EQ(to_compact_json(catalog[4].parameter_schema["required"]), R"(["url"])");
    // A tool without parameters still has a closed object schema, so it declares that no extra
    // field is accepted.
    EXPECT_EQ(to_compact_json(catalog[6].parameter_schema),
              R"({"additionalProperties":false,"properties":{},"required":[],"type":"object"})");
}

}  // namespace
}  // namespace orvel
