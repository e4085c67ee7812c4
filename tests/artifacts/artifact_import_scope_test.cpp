/*
 * Checks the JSON forms of an import scope and the test of whether a scope still holds. A scope
 * goes through the writer and back through the value reader, which also takes an array of the four
 * values in field order. Refused inputs are matched on their exact error text.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "artifacts/artifact_file_imports.h"
#include "artifacts/artifact_import_scope.h"

namespace orvel::artifacts {
namespace {

using nlohmann::json;

// A successful read becomes a marker that matches no expected error, so a wrongly accepted input
// shows up as a plain mismatch.
std::string read_error(const json& value) {
    auto read = ArtifactImportAuthorityContract_deserialize_value(value);
    return read ? std::string("<read>") : read.error();
}

TEST(ArtifactImportScope, ReadsBothFormsAndWritesTheObjectInFieldOrder) {
    const ArtifactImportAuthorityContract scope{"account.7", 3, "blob.a", "doc.a"};
    EXPECT_EQ(ArtifactImportAuthorityContract_write_json(scope),
              R"({"accountRef":"account.7","authorityRevision":3,"blobId":"blob.a","artifactId":"doc.a"})");
    EXPECT_EQ(ArtifactImportAuthorityContract_deserialize_value(
                  json::parse(ArtifactImportAuthorityContract_write_json(scope))).value(),
              scope);
    EXPECT_EQ(ArtifactImportAuthorityContract_deserialize_value(json::parse(R"(["account.7",3,"blob.a","doc.a"])")).value(),
              scope);

    struct Case {
        const char* value;
        const char* error;
    };
    // The first fault met decides the message: in [5,3,"b","a",1] the wrong type at position 0 is
    // reported, not the fifth element. 9223372036854775808 is one above the largest int64_t.
    // Unknown members such as "more" are skipped.
    const Case cases[] = {
        {R"(["account.7",3,"blob.a"])", "invalid length 3, expected struct ArtifactImportAuthorityContract with 4 elements"},
        {R"(["account.7",3,"blob.a","doc.a",null])", "invalid length 5, expected fewer elements in array"},
        {R"([5,3,"b","a",1])", "invalid type: integer `5`, expected a string"},
        {R"({"accountRef":"account.7","authorityRevision":1.5,"blobId":"b","artifactId":"a"})",
         "invalid type: floating point `1.5`, expected i64"},
        {R"({"accountRef":"account.7","authorityRevision":9223372036854775808,"blobId":"b","artifactId":"a"})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"blobId":"b"})", "missing field `accountRef`"},
        {R"({"accountRef":"account.7","authorityRevision":1,"artifactId":"a","more":{}})", "missing field `blobId`"},
        {R"("scope")", "invalid type: string \"scope\", expected struct ArtifactImportAuthorityContract"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(json::parse(c.value)), c.error) << c.value;
}

TEST(ArtifactImportScope, OnlyTheCurrentAccountAndRevisionKeepAScope) {
    const ArtifactImportAuthorityContract scope{"account.7", 3, "b", "a"};
    EXPECT_TRUE(check_import_scope_authority(scope, "account.7", 3).has_value());
    // "account.70" begins with "account.7", so a prefix comparison would wrongly let it through.
    // Revision 4 shows that a later revision ends the scope too.
    for (auto [account, revision] : {std::pair{"account.7", 4}, std::pair{"account.70", 3}, std::pair{"account.8", 3}}) {
        auto checked = check_import_scope_authority(scope, account, revision);
        ASSERT_FALSE(checked.has_value()) << account << " " << revision;
        EXPECT_EQ(checked.error(), kImportScopeChanged);
    }
    EXPECT_EQ(trimmed_import_artifact_id("\u00a0 doc \t").value(), "doc");
}

}  // namespace
}  // namespace orvel::artifacts
