// Small readers and orderings other screens use: the sync-domain record and
// the order of the message store's contacts.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ombrel/messages/message_read_model.h"
#include "ombrel/sync/ombrel_sync_domain_text.h"
#include "ombrel/sync/ombrel_sync_rows.h"

namespace orvel {
namespace {

TEST(OmbrelSyncDomainReader, FromTextAndValue) {
    const OmbrelSyncDomain expected{"memory", "Memory", "bidirectional", "enabled", "Notes"};
    const auto full = R"({"id":"memory","label":"Memory","direction":"bidirectional","status":"enabled",)"
                      R"("description":"Notes","color":{"a":[1,2]}})";
    EXPECT_EQ(OmbrelSyncDomain_read_json_for_testing(full).value(), expected) << "an extra member is passed over";
    EXPECT_EQ(OmbrelSyncDomain_deserialize_value(nlohmann::json::parse(full)).value(), expected);
    EXPECT_EQ(OmbrelSyncDomain_read_json_for_testing(R"(["memory","Memory","bidirectional","enabled","Notes"])")
                  .value(),
              expected);

    const std::pair<const char*, const char*> refused[] = {
        {R"({"id":"m","label":"l","direction":"d","description":"x"})",
         "missing field `status` at line 1 column 56"},
        {R"({"id":"m","id":"n","label":"l","direction":"d","status":"s","description":"x"})",
         "duplicate field `id` at line 1 column 15"},
        {R"({"id":5,"label":"l","direction":"d","status":"s","description":"x"})",
         "invalid type: integer `5`, expected a string at line 1 column 7"},
        {R"("memory")", R"(invalid type: string "memory", expected struct OmbrelSyncDomain at line 1 column 8)"},
    };
    for (const auto& [text, error] : refused) EXPECT_EQ(OmbrelSyncDomain_read_json_for_testing(text).error(),
                                                        error) << text;
    EXPECT_EQ(OmbrelSyncDomain_deserialize_value(nlohmann::json::parse(refused[0].first)).error(),
              "missing field `status`");
    EXPECT_EQ(OmbrelSyncDomain_deserialize_value(nlohmann::json::parse(refused[2].first)).error(),
              "invalid type: integer `5`, expected a string");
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
