// Small readers and orderings other screens use: the sync-domain record and
// the order of the message store's contacts.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ombrel/device_server/request_body_screening.h"
#include "ombrel/messages/message_read_model.h"
#include "ombrel/sync/ombrel_sync_rows.h"

namespace orvel {
namespace {

// A domain as the sync import reads it: the request body parsed, then the record
// read from the value.
Result<OmbrelSyncDomain> read_domain_body(std::string_view text) {
    return OmbrelSyncDomain_deserialize_value(TRY(parse_json_request_body(text)));
}

TEST(OmbrelSyncDomainReader, FromARequestBody) {
    const OmbrelSyncDomain expected{"memory", "Memory", "bidirectional", "enabled", "Notes"};
    const auto full = R"({"id":"memory","label":"Memory","direction":"bidirectional","status":"enabled",)"
                      R"("description":"Notes","color":{"a":[1,2]}})";
    EXPECT_EQ(read_domain_body(full).value(), expected) << "an extra member is passed over";
    EXPECT_EQ(read_domain_body(R"(["memory","Memory","bidirectional","enabled","Notes"])").value(), expected);
    // The body parse keeps the last of a repeated key before the record is read.
    EXPECT_EQ(read_domain_body(R"({"id":"m","id":"memory","label":"Memory","direction":"bidirectional",)"
                               R"("status":"enabled","description":"Notes"})")
                  .value(),
              expected);

    const std::pair<const char*, const char*> refused[] = {
        {R"({"id":"m","label":"l","direction":"d","description":"x"})", "missing field `status`"},
        {R"({"id":5,"label":"l","direction":"d","status":"s","description":"x"})",
         "invalid type: integer `5`, expected a string"},
        {R"("memory")", R"(invalid type: string "memory", expected struct OmbrelSyncDomain)"},
    };
    for (const auto& [text, error] : refused) EXPECT_EQ(read_domain_body(text).error(), error) << text;
}

TEST(OmbrelContactOrder, ByDisplayNameFoldingOnlyAsciiCase) {
    const auto contact = [](const char* entity, nlohmann::json name) {
        nlohmann::json c{{"entityId", entity}};
        if (!name.is_null()) c["displayName"] = std::move(name);
        return c;
    };
    std::vector<nlohmann::json> contacts{contact("e.2", "bob"),   contact("e.1", "Bob"),   contact("e.9", "Émile"),
                                         contact("e.3", "emile"), contact("anna", nullptr), contact("e.0", "Zed")};
    std::stable_sort(contacts.begin(), contacts.end(), compare_ombrel_contacts_for_testing);
    std::vector<std::string> order;
    for (const auto& c : contacts) order.push_back(c["entityId"]);
    // "Bob" and "bob" tie and go by entity id; "É" sorts by its bytes, after every ASCII letter;
    // a contact without a display name sorts by its entity id.
    EXPECT_EQ(order, (std::vector<std::string>{"anna", "e.1", "e.2", "e.3", "e.0", "e.9"}));
}

}  // namespace
}  // namespace orvel
