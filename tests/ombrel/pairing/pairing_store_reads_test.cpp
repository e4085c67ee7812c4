// The pairing tables' single-row reads: each stays inside its account, a missing
// row is absence rather than an empty row, and a damaged row or table is an error.
#include "ombrel/pairing/pairing_store_reads.h"

#include <gtest/gtest.h>

#include <map>

#include "fixtures/legacy_companion_store/legacy_companion_store.h"

namespace orvel {
namespace {

// Several SQL statements below spell this value out as 'account.42', so the two must be changed
// together. "account.9", used in lookups, never gets a row.
constexpr std::string_view kAccount = "account.42";
constexpr std::string_view kOther = "account.7";

// The companion tables in a private in-memory database. Foreign keys are off, so a
// row may point at another account's row, as a damaged store could.
class PairingStoreReads : public ::testing::Test {
protected:
    // Each test gets a new fixture and with it a new empty database, so no rows carry over. A
    // failed assertion here keeps the test body from running.
    void SetUp() override {
        db_ = db::Connection::open(":memory:").value();
        ASSERT_TRUE(ensure_companion_store_tables(db_).has_value());
    }

    // One call may hold several statements separated by semicolons. A failed assertion leaves only
    // this helper, so the test itself goes on to its next line.
    void run(std::string_view sql) {
        const auto done = db_.execute(sql);
        ASSERT_TRUE(done.has_value()) << done.error();
    }

    // The code hash is "hash." plus the id, which lets a test look a row up without storing the
    // hash. The same id added to two accounts therefore shares one hash. Creation time is the same
    // for all rows, so only updated_at can tell which is latest.
    void add_bootstrap(std::string_view account, std::string_view id, std::string_view status,
                       std::string_view updated_at, std::string_view transports_json = "[]",
                       std::optional<std::string> consume_id = std::nullopt) {
        // Numbered parameters let one bound value fill two columns: ?2 is both the id and the tail
        // of the hash.
        const auto added = db_.run(
            "INSERT INTO ombrel_pairing_bootstraps (owner_account_ref, id, status, setup_code_hash, server_url, "
            "transports_json, routes_json, expires_at, consume_id, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, 'hash.' || ?2, 'https://192.0.2.10:8443', ?4, '{}', '2026-03-01T08:10:00Z', ?5, "
            "'2026-03-01T08:00:00Z', ?6)",
            account, id, status, transports_json, consume_id, updated_at);
        ASSERT_TRUE(added.has_value()) << added.error();
    }

    // Key and runtime fields are built from the device id, so a value read back shows which device
    // it came from: "device.mine" gives "key.device.mine". The trust id is passed separately so
    // that two accounts can hold the same one.
    void add_device(std::string_view account, std::string_view device_id, std::string_view trust_id,
                    std::string_view state = "trusted", std::int64_t revision = 1) {
        // The CASE has no ELSE, so revoked_at is NULL for a state other than 'revoked' and the two
        // columns cannot disagree.
        const auto added = db_.run(
            "INSERT INTO ombrel_trusted_devices (owner_account_ref, trust_id, device_id, display_name, product, kind, "
            "platform, public_key_algorithm, public_key_id, public_key_value, public_key_thumbprint, runtime_id, "
            "runtime_kind, runtime_version, runtime_agent_ids_json, scopes_json, state, trust_revision, trusted_at, "
            "trusted_by_device_id, revoked_at) VALUES (?1, ?2, ?3, 'Phone', 'ombrel', 'phone', 'android', 'Ed25519', "
            "'key.' || ?3, 'value.' || ?3, 'thumb.' || ?3, 'runtime.' || ?3, 'ombrel-android', '1.4.0', '[]', "
            "'[\"pairing.trust\"]', ?4, ?5, '2026-03-01T08:00:00Z', 'device.desktop', "
            "CASE WHEN ?4 = 'revoked' THEN '2026-03-01T09:00:00Z' END)",
            account, trust_id, device_id, state, revision);
        ASSERT_TRUE(added.has_value()) << added.error();
    }

    // The trust id need not belong to a stored device. The scopes differ from those of add_device,
    // so a read that mixed up the two scope columns would be noticed, and revoked_at is left out
    // and stays NULL.
    void add_session(std::string_view account, std::string_view session_id, std::string_view trust_id) {
        const auto added = db_.run(
            "INSERT INTO ombrel_device_sessions (owner_account_ref, session_id, trust_id, device_binding_key_id, "
            "scopes_json, issued_at, expires_at) VALUES (?1, ?2, ?3, 'key.binding', '[\"sync.push\"]', "
            "'2026-03-01T08:00:00Z', '2026-05-30T08:00:00Z')",
            account, session_id, trust_id);
        ASSERT_TRUE(added.has_value()) << added.error();
    }

    // Writes the request row and no count, so the counts the tests read must follow from the
    // inserted rows by themselves.
    void add_request(std::string_view account, std::string_view session_id, std::string_view request_id,
                     std::string_view hash = "logical-v2:aa") {
        const auto added = db_.run(
            "INSERT INTO ombrel_session_requests (owner_account_ref, session_id, request_id, request_hash, accepted_at) "
            "VALUES (?, ?, ?, ?, '2026-03-01T08:00:00Z')",
            account, session_id, request_id, hash);
        ASSERT_TRUE(added.has_value()) << added.error();
    }

    // Asks the database directly, as a second opinion on the numbers the count functions return.
    std::int64_t counted(std::string_view sql) { return db_.query_scalar<std::int64_t>(sql).value(); }

    // Helpers and reads must share this one connection, since opening ":memory:" again would give
    // a different, empty database.
    WorkspaceDatabase db_;
};

TEST_F(PairingStoreReads, BootstrapsAreFoundByCodeOrAsTheLatestPendingOfTheAccount) {
    // The latest update is neither the first nor the last row stored.
    add_bootstrap(kAccount, "bootstrap.earlier", "pending", "2026-03-01T08:00:00Z");
    // The row the account's pending lookup has to return.
    add_bootstrap(kAccount, "bootstrap.later", "pending", "2026-03-01T09:00:00Z");
    add_bootstrap(kAccount, "bootstrap.between", "pending", "2026-03-01T08:30:00Z");
    // Newer than the account's pending rows, so a read that ignored the status would return this
    // one.
    add_bootstrap(kAccount, "bootstrap.consumed", "consumed", "2026-03-01T10:00:00Z");
    // Pending and newer still, so a read that ignored the account would return this one.
    add_bootstrap(kOther, "bootstrap.other", "pending", "2026-03-01T11:00:00Z");
    // The same code hash in another account is that account's bootstrap.
    add_bootstrap(kOther, "bootstrap.later", "expired", "2026-03-01T12:00:00Z");

    // The result has two layers: value() unwraps the error layer, and what remains is an optional
    // that is empty when no row matches.
    const auto pending = find_pending_pairing_bootstrap(db_, kAccount).value();
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->id, "bootstrap.later");
    EXPECT_EQ(pending->owner_account_ref, kAccount);
    EXPECT_EQ(pending->updated_at, "2026-03-01T09:00:00Z");
    // The other account also has an expired row updated an hour later, at 12:00, which must not
    // win over its pending one from 11:00.
    EXPECT_EQ(find_pending_pairing_bootstrap(db_, kOther).value()->id, "bootstrap.other");
    EXPECT_EQ(find_pending_pairing_bootstrap(db_, "account.9").value(), std::nullopt);

    // Both accounts hold this hash, and the status tells the rows apart: pending here, expired in
    // the other account.
    const auto by_code = find_pairing_bootstrap_by_setup_code_hash(db_, kAccount, "hash.bootstrap.later").value();
    ASSERT_TRUE(by_code.has_value());
    EXPECT_EQ(by_code->status, "pending");
    EXPECT_EQ(by_code->setup_code_hash, "hash.bootstrap.later");
    EXPECT_EQ(by_code->server_url, "https://192.0.2.10:8443");
    EXPECT_EQ(by_code->expires_at, "2026-03-01T08:10:00Z");
    EXPECT_EQ(by_code->created_at, "2026-03-01T08:00:00Z");
    EXPECT_EQ(find_pairing_bootstrap_by_setup_code_hash(db_, kOther, "hash.bootstrap.later").value()->status, "expired");
    // This hash is stored, but only in the other account, so here it has to be absent.
    EXPECT_EQ(find_pairing_bootstrap_by_setup_code_hash(db_, kAccount, "hash.bootstrap.other").value(), std::nullopt);

    // With every pending bootstrap gone, the read finds none rather than a consumed one.
    run("UPDATE ombrel_pairing_bootstraps SET status = 'expired' WHERE status = 'pending'");
    // The UPDATE has no account condition; this account is left with three expired rows and one
    // consumed row.
    EXPECT_EQ(find_pending_pairing_bootstrap(db_, kAccount).value(), std::nullopt);
}

TEST_F(PairingStoreReads, BootstrapTransportsKeepTheirOrderOrReadAsNone) {
    struct Case {
        const char* name;
        const char* transports_json;
        std::vector<std::string> kinds;
    };
    // Adjacent raw literals join into one JSON list. It puts priority 20 before priority 10, so
    // sorting by priority would swap the expected kinds. Input that cannot be read, from a missing
    // field to broken JSON, must give an empty list and not an error.
    const Case cases[] = {
        {"empty list", "[]", {}},
        {"stored order", R"([{"kind":"tailscale","priority":20,"baseUrl":"https://b","tlsRequired":true},)"
                         R"({"kind":"lan","priority":10,"baseUrl":"https://a","tlsRequired":false}])",
         {"tailscale", "lan"}},
        {"element without tlsRequired", R"([{"kind":"lan","priority":10,"baseUrl":"https://a"}])", {}},
        {"not a list", R"({"kind":"lan"})", {}},
        {"not JSON", "[", {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Ids count from 1 in table order. The checks after the loop read "hash.bootstrap.2", the
        // stored-order case, so a case inserted before it would shift that lookup to another row.
        const auto id = "bootstrap." + std::to_string(++n);
        // The rows are stored as expired and still have to be found: the lookup by code does not
        // filter on status.
        add_bootstrap(kAccount, id, "expired", "2026-03-01T08:00:00Z", c.transports_json);
        const auto read = find_pairing_bootstrap_by_setup_code_hash(db_, kAccount, "hash." + id);
        // Error and absence are ruled out separately before the row is dereferenced.
        ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error();
        ASSERT_TRUE(read->has_value()) << c.name;
        std::vector<std::string> kinds;
        for (const auto& transport : (*read)->transports) kinds.push_back(transport.kind);
        EXPECT_EQ(kinds, c.kinds) << c.name;
        // The stored routes "{}" are unreadable, so the defaults stand in.
        EXPECT_EQ((*read)->routes, default_ombrel_sync_routes()) << c.name;
    }
    // The first value() unwraps the result, the second the optional row.
    const auto stored = find_pairing_bootstrap_by_setup_code_hash(db_, kAccount, "hash.bootstrap.2").value().value();
    // Element 0 is the one stored first, although its priority number is the larger.
    EXPECT_EQ(stored.transports.at(0).priority, 20);
    EXPECT_EQ(stored.transports.at(0).base_url, "https://b");
    EXPECT_TRUE(stored.transports.at(0).tls_required);
    EXPECT_FALSE(stored.transports.at(1).tls_required);
}

TEST_F(PairingStoreReads, ConsumeIdsAndTrustRowsBelongToTheirAccount) {
    add_bootstrap(kOther, "bootstrap.other", "consumed", "2026-03-01T08:00:00Z", "[]", "consume.other");
    add_bootstrap(kAccount, "bootstrap.mine", "consumed", "2026-03-01T08:00:00Z", "[]", "consume.mine");
    // A consume id from another account gives the same answer as one that was never stored.
    EXPECT_TRUE(find_consumed_pairing_bootstrap(db_, kAccount, "consume.mine").value());
    EXPECT_FALSE(find_consumed_pairing_bootstrap(db_, kAccount, "consume.other").value());
    EXPECT_FALSE(find_consumed_pairing_bootstrap(db_, kAccount, "consume.never").value());

    // Same device id, but a different trust id, state and revision, so each of those fields shows
    // which account's row was read.
    add_device(kOther, "device.shared", "trust.other", "trusted", 9);
    add_device(kAccount, "device.shared", "trust.mine", "revoked", 3);
    // The account's own trust is revoked and is returned all the same; this read does not filter
    // on state.
    const auto trust = find_trusted_device_trust(db_, kAccount, "device.shared").value();
    ASSERT_TRUE(trust.has_value());
    EXPECT_EQ(trust->trust_id, "trust.mine");
    EXPECT_EQ(trust->trust_revision, 3);
    EXPECT_EQ(find_trusted_device_trust(db_, kAccount, "device.unknown").value(), std::nullopt);

    // An already revoked device is found too, with its state in the row so that the caller can
    // tell.
    const auto revocation = find_trusted_device_for_revocation(db_, kAccount, "device.shared").value();
    ASSERT_TRUE(revocation.has_value());
    EXPECT_EQ(revocation->trust_id, "trust.mine");
    EXPECT_EQ(revocation->runtime_id, "runtime.device.shared");
    // Scopes come back as the stored JSON text, not as a parsed list.
    EXPECT_EQ(revocation->scopes_json, R"(["pairing.trust"])");
    EXPECT_EQ(revocation->state, "revoked");
    EXPECT_EQ(revocation->trust_revision, 3);
    EXPECT_EQ(revocation->trusted_at, "2026-03-01T08:00:00Z");
    EXPECT_EQ(find_trusted_device_for_revocation(db_, "account.9", "device.shared").value(), std::nullopt);
}

TEST_F(PairingStoreReads, ASessionIsBoundOnlyToADeviceOfItsOwnAccount) {
    // The other account's device holds the trust id this account's session names.
    add_device(kOther, "device.other", "trust.shared");
    add_session(kAccount, "session.mine", "trust.shared");
    // A join on the trust id alone would tie this session to the other account's device.
    EXPECT_EQ(read_device_session_binding(db_, kAccount, "session.mine").value(), std::nullopt);
    // Asked from the other side, the device belongs to the account but the session does not, so
    // there is still no binding.
    EXPECT_EQ(read_device_session_binding(db_, kOther, "session.mine").value(), std::nullopt);

    // Now both accounts have a device under "trust.shared", and the read has to choose by account
    // as well as by trust id.
    add_device(kAccount, "device.mine", "trust.shared");
    const auto binding = read_device_session_binding(db_, kAccount, "session.mine").value();
    ASSERT_TRUE(binding.has_value());
    EXPECT_EQ(binding->device_id, "device.mine");
    EXPECT_EQ(binding->public_key_algorithm, "Ed25519");
    EXPECT_EQ(binding->public_key_id, "key.device.mine");
    EXPECT_EQ(binding->public_key_value, "value.device.mine");
    EXPECT_EQ(binding->public_key_thumbprint, "thumb.device.mine");
    // Device scopes and session scopes are separate fields with different contents here, so
    // swapping the two columns would fail one of the checks.
    EXPECT_EQ(binding->device_scopes_json, R"(["pairing.trust"])");
    EXPECT_EQ(binding->device_state, "trusted");
    EXPECT_EQ(binding->device_revoked_at, std::nullopt);
    EXPECT_EQ(binding->device_binding_key_id, "key.binding");
    EXPECT_EQ(binding->session_scopes_json, R"(["sync.push"])");
    EXPECT_EQ(binding->session_expires_at, "2026-05-30T08:00:00Z");
    EXPECT_EQ(binding->session_revoked_at, std::nullopt);
    // The owner is returned from both sides of the join, and the two must agree.
    EXPECT_EQ(binding->device_owner_account_ref, kAccount);
    EXPECT_EQ(binding->session_owner_account_ref, kAccount);

    run("UPDATE ombrel_device_sessions SET revoked_at = '2026-03-02T00:00:00Z'");
    // A revoked session is still returned, now with its time. The read reports the revocation and
    // does not hide the row.
    EXPECT_EQ(read_device_session_binding(db_, kAccount, "session.mine").value()->session_revoked_at,
              "2026-03-02T00:00:00Z");
}

TEST_F(PairingStoreReads, CountsAndReplayChecksSeeOnlyTheirAccount) {
    add_device(kAccount, "device.a", "trust.a", "trusted");
    add_device(kAccount, "device.b", "trust.b", "trusted");
    // Left out of the count, which gives 2 of this account's 3 devices.
    add_device(kAccount, "device.c", "trust.c", "revoked");
    for (const auto* device : {"device.a", "device.b", "device.c", "device.d"})
        add_device(kOther, device, std::string("trust.") + device, "trusted");
    EXPECT_EQ(count_unrevoked_trusted_devices(db_, kAccount).value(), 2);
    EXPECT_EQ(count_unrevoked_trusted_devices(db_, kOther).value(), 4);
    EXPECT_EQ(count_unrevoked_trusted_devices(db_, "account.9").value(), 0);

    // The same session and request ids in the other account, with a different hash.
    for (const auto* request : {"request.1", "request.2", "request.3"}) add_request(kAccount, "session.one", request);
    // Together with the three requests of session.one this makes 5 for the account.
    for (const auto* request : {"request.1", "request.2"}) add_request(kAccount, "session.two", request);
    for (const auto* request : {"request.1", "request.2", "request.3", "request.4"})
        add_request(kOther, "session.one", request, "logical-v2:bb");
    // A session id that this account lacks, so its count and replay check must come out empty
    // there. The other account now has 4 + 1 = 5 requests.
    add_request(kOther, "session.three", "request.9");

    // Takes the expected counts for session.one, session.two and the whole account, and is run
    // again after each delete to show that the counts follow removals as well as inserts.
    const auto expect_counts = [&](std::int64_t one, std::int64_t two, std::int64_t account) {
        EXPECT_EQ(count_session_requests_of_session(db_, kAccount, "session.one").value(), one);
        EXPECT_EQ(count_session_requests_of_session(db_, kAccount, "session.two").value(), two);
        EXPECT_EQ(count_session_requests_of_account(db_, kAccount).value(), account);
        // The same numbers as counting the records themselves.
        EXPECT_EQ(account, counted("SELECT count(*) FROM ombrel_session_requests WHERE owner_account_ref = 'account.42'"));
    };
    expect_counts(3, 2, 5);
    EXPECT_EQ(count_session_requests_of_session(db_, kAccount, "session.three").value(), 0);
    EXPECT_EQ(count_session_requests_of_account(db_, "account.9").value(), 0);
    // Request ids repeat across sessions, so this removes one row from each: 3, 2 and 5 become 2,
    // 1 and 3.
    run("DELETE FROM ombrel_session_requests WHERE owner_account_ref = 'account.42' AND request_id = 'request.1'");
    expect_counts(2, 1, 3);
    // Takes the last row of session.two. Its count has to be a plain 0, and the account keeps the
    // 2 of session.one.
    run("DELETE FROM ombrel_session_requests WHERE owner_account_ref = 'account.42' AND session_id = 'session.two'");
    expect_counts(2, 0, 2);
    // Still 4 + 1, as both deletes named the first account.
    EXPECT_EQ(count_session_requests_of_account(db_, kOther).value(), 5);

    // request.2 outlived the deletes above, which in session.one removed only request.1.
    EXPECT_TRUE(signed_request_already_accepted(db_, kAccount, "session.one", "request.2").value());
    // The other account has accepted request.4 under the same session id, which must not count as
    // a replay here.
    EXPECT_FALSE(signed_request_already_accepted(db_, kAccount, "session.one", "request.4").value());
    EXPECT_FALSE(signed_request_already_accepted(db_, kAccount, "session.three", "request.9").value());
    // The same session and request ids lead to a different hash in each account.
    EXPECT_EQ(read_signed_request_hash(db_, kAccount, "session.one", "request.2").value(), "logical-v2:aa");
    EXPECT_EQ(read_signed_request_hash(db_, kOther, "session.one", "request.2").value(), "logical-v2:bb");
    EXPECT_EQ(read_signed_request_hash(db_, kAccount, "session.one", "request.4").value(), std::nullopt);
}

// Each read against a store that cannot answer: the error comes back, never absence.
std::vector<std::pair<const char*, std::optional<std::string>>> every_read(WorkspaceDatabase& db) {
    // Generic because the reads return different result types. A found row and an absent one both
    // become nullopt, so only errors show through.
    const auto error_of = [](const auto& result) -> std::optional<std::string> {
        if (result) return std::nullopt;
        return result.error();
    };
    // The labels serve as keys of the mismatch table in the test below, and the ids must match the
    // ".one" rows that test inserts.
    return {
        {"bootstrap by code", error_of(find_pairing_bootstrap_by_setup_code_hash(db, kAccount, "hash.bootstrap.one"))},
        {"pending bootstrap", error_of(find_pending_pairing_bootstrap(db, kAccount))},
        {"consumed bootstrap", error_of(find_consumed_pairing_bootstrap(db, kAccount, "consume.one"))},
        {"trust", error_of(find_trusted_device_trust(db, kAccount, "device.one"))},
        {"revocation row", error_of(find_trusted_device_for_revocation(db, kAccount, "device.one"))},
        {"unrevoked count", error_of(count_unrevoked_trusted_devices(db, kAccount))},
        {"session binding", error_of(read_device_session_binding(db, kAccount, "session.one"))},
        {"already accepted", error_of(signed_request_already_accepted(db, kAccount, "session.one", "request.one"))},
        {"session count", error_of(count_session_requests_of_session(db, kAccount, "session.one"))},
        {"account count", error_of(count_session_requests_of_account(db, kAccount))},
        {"request hash", error_of(read_signed_request_hash(db, kAccount, "session.one", "request.one"))},
    };
}

TEST_F(PairingStoreReads, NoRowIsAbsenceAndAStoreThatCannotAnswerIsAnError) {
    // The tables exist but are empty, so none of the reads may report an error.
    for (const auto& [name, error] : every_read(db_)) EXPECT_EQ(error, std::nullopt) << name;

    // Values of the wrong type in the rows the reads find.
    add_bootstrap(kAccount, "bootstrap.one", "pending", "2026-03-01T08:00:00Z", "[]", "consume.one");
    add_device(kAccount, "device.one", "trust.one");
    add_session(kAccount, "session.one", "trust.one");
    add_request(kAccount, "session.one", "request.one");
    // SQLite does not convert a blob to text on storing, so the wrong type stays in the column
    // until it is read.
    run("UPDATE ombrel_pairing_bootstraps SET server_url = X'00'");
    // 'two' is not a number and so is stored as text. Spoiling two columns at once shows that the
    // trust reads stumble over the revision and the session binding over the key value.
    run("UPDATE ombrel_trusted_devices SET trust_revision = 'two', public_key_value = X'01'");
    run("UPDATE ombrel_session_requests SET request_hash = X'02'");
    // The index is the column's position in the read's result, counted from zero, so reordering
    // the selected columns changes these texts. The five reads not listed here must still succeed
    // on the damaged rows.
    const std::map<std::string, std::string> mismatched = {
        {"bootstrap by code", "Invalid column type Blob at index: 3, name: server_url"},
        {"pending bootstrap", "Invalid column type Blob at index: 3, name: server_url"},
        {"trust", "Invalid column type Text at index: 1, name: trust_revision"},
        {"revocation row", "Invalid column type Text at index: 4, name: trust_revision"},
        {"session binding", "Invalid column type Blob at index: 3, name: public_key_value"},
        {"request hash", "Invalid column type Blob at index: 0, name: request_hash"},
    };
    for (const auto& [name, error] : every_read(db_)) {
        const auto expected = mismatched.find(name);
        // A label missing from the table means that no error is expected.
        EXPECT_EQ(error, expected == mismatched.end() ? std::nullopt : std::optional(expected->second)) << name;
    }

    // A null where the session join needs text: only the two revocation times may be null.
    run("DROP TABLE ombrel_device_sessions; CREATE TABLE ombrel_device_sessions (owner_account_ref, session_id, "
        "trust_id, device_binding_key_id, scopes_json, expires_at, revoked_at); "
        "UPDATE ombrel_trusted_devices SET public_key_value = 'value', revoked_at = NULL; "
        "INSERT INTO ombrel_device_sessions VALUES ('account.42', 'session.one', 'trust.one', 'key.binding', '[]', "
        "'2026-05-30T08:00:00Z', NULL)");
    // The rebuilt table declares no types or NOT NULL, so it can take the null stored next. This
    // check first shows that the row binds with both revocation times null, leaving scopes_json as
    // the one cause of the failure below.
    ASSERT_TRUE(read_device_session_binding(db_, kAccount, "session.one").value().has_value());
    run("UPDATE ombrel_device_sessions SET scopes_json = NULL");
    // Devices and sessions both have a scopes_json column, so it is the index that points to the
    // session's.
    EXPECT_EQ(read_device_session_binding(db_, kAccount, "session.one").error(),
              "Invalid column type Null at index: 9, name: scopes_json");

    // Without the tables every read fails with the database's own error.
    run("DROP TABLE ombrel_pairing_bootstraps; DROP TABLE ombrel_trusted_devices; DROP TABLE ombrel_device_sessions; "
        "DROP TABLE ombrel_session_requests; DROP TABLE ombrel_session_request_counts");
    for (const auto& [name, error] : every_read(db_)) {
        // Asserted first because the next line dereferences the error.
        ASSERT_TRUE(error.has_value()) << name;
        // Only the start is compared, since the table named depends on the read.
        EXPECT_TRUE(error->starts_with("no such table: ombrel_")) << name << ": " << *error;
    }
}

}  // namespace
}  // namespace orvel
