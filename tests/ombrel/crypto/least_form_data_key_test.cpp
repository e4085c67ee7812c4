/*
 * Checks that a data key kept in the older four-column key table can be moved to the seven-column
 * table, and its keyring entry to a new service and account, while values sealed before still
 * open. The fixture loads a stored database and its key entry, and the move works on both
 * together. One test follows a successful move through opening and sealing fields, one makes the
 * move fail at several points, and the last covers databases with nothing to move.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "continuity_crypto_fixture.h"
#include "ombrel/crypto/protected_continuity_field.h"
#include "quarn/store/quarn_field_cipher.h"
#include "fixtures/temp_folder.h"
#include "test_paths.h"

namespace orvel {
namespace {

using platform::CredentialError;
using platform::CredentialErrorKind;
using platform::CredentialOperation;

// A workspace database and its data key entry as an earlier build wrote them:
// the four-column key table, Quarn fields and a continuity field sealed under it.
class ContinuityLeastFormKeys : public ::testing::Test {
protected:
    // The tests work on a copy, so a move never rewrites the stored fixture. GoogleTest skips the
    // test body when an ASSERT fails here, so the bodies can rely on an open connection and a
    // stored key entry.
    void SetUp() override {
        const std::filesystem::path fixture = ORVEL_CONTINUITY_FIXTURES;
        database_ = folder_.path() / "orvel.db";
        std::filesystem::copy_file(fixture / "orvel.db", database_);
        std::ifstream entry(fixture / "data_key.txt");
        ASSERT_TRUE(std::getline(entry, old_service) && std::getline(entry, key_id) && std::getline(entry, secret));
        ASSERT_EQ(old_service, kLeastFormContinuityDataKeyService);
        ASSERT_TRUE(key_id.starts_with("continuity-data."));
        ASSERT_TRUE(credentials_->store(old_service, key_id, secret));
        auto opened = db::Connection::open(database_);
        ASSERT_TRUE(opened) << opened.error();
        connection_ = std::move(*opened);
    }

    // Swaps the 16 characters of "continuity-data." for "continuity-data-", so
    // "continuity-data.abc" becomes "continuity-data-abc". SetUp has checked the prefix; without
    // it the cut would fall in the wrong place.
    std::string new_account() const { return "continuity-data-" + key_id.substr(16); }
    std::vector<std::string> key_columns() { return table_columns(connection_, "ombrel_continuity_crypto_keys").value(); }
    // The refused move left the table, the old entry and nothing else.
    void expect_untouched(const char* name) {
        // The columns are compared in order, so the same names in other places would fail too. The
        // old entry is not looked at here, because one caller has removed it beforehand.
        EXPECT_EQ(key_columns(), (std::vector<std::string>{"key_id", "status", "created_at", "retired_at"})) << name;
        EXPECT_FALSE(credentials_->contains(kContinuityDataKeyService, new_account())) << name;
    }

    testing::TempFolder folder_{"orvel-least-form"};
    std::filesystem::path database_;
    std::string old_service, key_id, secret;
    std::shared_ptr<platform::MemoryCredentialStore> credentials_ = std::make_shared<platform::MemoryCredentialStore>();
    db::Connection connection_;
};

TEST_F(ContinuityLeastFormKeys, EveryValueSealedBeforeKeepsOpening) {
    expect_untouched("before");
    auto moved = adopt_least_form_continuity_data_keys(connection_, credentials_);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(*moved, 1);

    EXPECT_EQ(key_columns(), (std::vector<std::string>{"key_id", "keyring_service", "keyring_account", "algorithm",
                                                       "status", "created_at", "retired_at"}));
    auto row = connection_.query_one(
        "SELECT key_id, keyring_service, keyring_account, algorithm, status, length(created_at) "
        "FROM ombrel_continuity_crypto_keys",
        [](const db::Statement& r) {
            return std::vector<std::string>{r.column_text(0), r.column_text(1), r.column_text(2), r.column_text(3),
                                            r.column_text(4), std::to_string(r.column_int64(5))};
        });
    ASSERT_TRUE(row) << row.error();
    // The key id must stay as it was, because sealed values name their key by it; only the service
    // and account point to the new entry. Twenty characters is the length of a time such as
    // 2026-01-01T00:00:00Z.
    EXPECT_EQ(*row, (std::vector<std::string>{key_id, std::string(kContinuityDataKeyService), new_account(),
                                              "AES-256-GCM", "active", "20"}));
    EXPECT_EQ(credentials_->load(kContinuityDataKeyService, new_account()).value_or(""), secret);
    EXPECT_FALSE(credentials_->contains(old_service, key_id));
    EXPECT_EQ(credentials_->entry_count(), 1u);

    {
        QuarnPlatformFieldCipher cipher(database_, credentials_);
        auto rows = connection_.query_all(
            "SELECT owner_account_ref, entity_kind, entity_id, field, plaintext, stored FROM least_form_quarn_values",
            [](const db::Statement& r) {
                return std::array{r.column_text(0), r.column_text(1), r.column_text(2), r.column_text(3),
                                  r.column_text(4), r.column_text(5)};
            });
        ASSERT_TRUE(rows);
        // A fixed count keeps the loop below from passing on an empty result.
        ASSERT_EQ(rows->size(), 3u);
        for (const auto& v : *rows) {
            auto opened = open_quarn_sealed_field(cipher, build_quarn_field_binding(v[0], v[1], v[2], v[3]), v[5]);
            ASSERT_TRUE(opened) << v[2] << ": " << opened.error();
            EXPECT_EQ(*opened, v[4]);
        }
    }

    ContinuityDataKeyStore keys(credentials_);
    auto field = connection_.query_one(
        "SELECT account_ref, scope, record_id, domain, revision, device_id, field, plaintext, stored "
        "FROM least_form_field_values",
        [](const db::Statement& r) {
            // The inner pair holds the plain text first and the stored text second, so the check
            // below opens second.second and compares the result with second.first.
            return std::pair{ProtectedFieldBinding{.account_ref = r.column_text(0), .scope = r.column_text(1),
                                                   .record_id = r.column_text(2), .domain = r.column_text(3),
                                                   .revision = r.column_int64(4), .device_id = r.column_text(5),
                                                   .field = r.column_text(6)},
                             std::pair{r.column_text(7), r.column_text(8)}};
        });
    ASSERT_TRUE(field) << field.error();
    EXPECT_EQ(open_protected_continuity_field(keys, connection_, field->first, field->second.second).value_or(""),
              field->second.first);

    // New seals go on under the same key; no second key is made.
    auto sealed = seal_field_at_rest(connection_, keys, field->first, "{}");
    ASSERT_TRUE(sealed) << sealed.error();
    // A sealed text carries the id of its key. A newly made key would show up here as another id,
    // and below as a second row.
    EXPECT_EQ(parse_field_at_rest_text(*sealed).value().key_id, key_id);
    EXPECT_EQ(connection_.query_scalar<std::int64_t>("SELECT COUNT(*) FROM ombrel_continuity_crypto_keys").value(), 1);

    // A second start finds nothing to move.
    EXPECT_EQ(adopt_least_form_continuity_data_keys(connection_, credentials_).value_or(-1), 0);
}

// The cases share one database and one credential store, so each undoes its own fault before the
// next begins. The move that succeeds at the end shows that the refusals left the key movable.
TEST_F(ContinuityLeastFormKeys, ARefusedMoveChangesNothing) {
    {
        ASSERT_TRUE(credentials_->remove(old_service, key_id));
        auto refused = adopt_least_form_continuity_data_keys(connection_, credentials_);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), kContinuityKeyMissing);
        expect_untouched("old entry missing");
        ASSERT_TRUE(credentials_->store(old_service, key_id, secret));
    }
    {
        auto refused = adopt_least_form_continuity_data_keys(connection_, nullptr);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), kContinuityKeyringUnavailable);
        expect_untouched("no keyring");
    }
    // Storing and loading fail in turn, which stops the move at different steps. The old entry
    // must survive both, since nothing else in the store holds the secret then.
    for (auto operation : {CredentialOperation::store, CredentialOperation::load}) {
        credentials_->inject_failure(operation, CredentialError{CredentialErrorKind::store_unavailable, "no bus"});
        auto refused = adopt_least_form_continuity_data_keys(connection_, credentials_);
        credentials_->clear_failures();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), kContinuityKeyringUnavailable);
        expect_untouched("keyring failing");
        EXPECT_TRUE(credentials_->contains(old_service, key_id));
    }
    {
        // The rebuild itself fails after the copy: the copy is removed again.
        ASSERT_TRUE(connection_.execute("CREATE TABLE ombrel_continuity_crypto_keys_least_form (x)"));
        // The table just created takes a name the rebuild needs, so the move fails only after the
        // secret was stored under the new account.
        auto refused = adopt_least_form_continuity_data_keys(connection_, credentials_);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), kContinuityStorageUnavailable);
        expect_untouched("rebuild failing");
        EXPECT_TRUE(credentials_->contains(old_service, key_id));
        ASSERT_TRUE(connection_.execute("DROP TABLE ombrel_continuity_crypto_keys_least_form"));
    }
    // Once the keyring answers, the move completes.
    EXPECT_EQ(adopt_least_form_continuity_data_keys(connection_, credentials_).value_or(-1), 1);
}

// Both calls pass a null keyring and still give 0, while the test above gets an error for the same
// null with an old table in place. The -1 stands for an error, so a refusal can't be taken for
// zero keys moved.
TEST(ContinuityLeastFormKeysAbsent, AFreshOrFullShapeTableIsLeftAlone) {
    auto connection = db::Connection::open(":memory:");
    ASSERT_TRUE(connection);
    // No keyring is needed when there is nothing to move.
    EXPECT_EQ(adopt_least_form_continuity_data_keys(*connection, nullptr).value_or(-1), 0);
    ASSERT_TRUE(ensure_continuity_crypto_key_table(*connection));
    EXPECT_EQ(adopt_least_form_continuity_data_keys(*connection, nullptr).value_or(-1), 0);
}

}  // namespace
}  // namespace orvel
