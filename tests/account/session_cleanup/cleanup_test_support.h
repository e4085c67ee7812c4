/*
 * Builds sessions and references for the clean-up tests and reads back the state the code under
 * test leaves. A session's token determines its reference, and that reference is the key to its
 * row, retry secret and backup alike. Database helpers unwrap their results with value(), so a
 * failed query throws and cannot pass for an absent row. One credential store wrapper lets a test
 * refuse writes to a chosen service.
 */
#pragma once
// A workspace for the session clean-up tests: the account workspace (in-memory
// credential store, database with the clean-up tables) plus a private staging
// folder named by LOCALAPPDATA, and readers for rows, receipts and entries.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "account/account_test_support.h"
#include "account/session_cleanup/account_session_cleanup_status.h"
#include "account/session_cleanup/cleanup_credentials.h"
#include "account/session_cleanup/cleanup_references.h"
#include "account/session_cleanup/staging_database.h"
#include "account/session_cleanup/unbound_session_cleanup.h"
#include "fixtures/fake_account_service.h"
#include "workspace/receipts.h"

namespace orvel::testing {

// The same arguments give an equal session, so tests can compare whole secrets. For "displaced"
// the refresh token is "refresh-displaced", which the fake service has not issued.
inline AccountSessionSecret cleanup_session(std::int64_t account_id, std::string access_token) {
    return AccountSessionSecret{account_id, access_token, "refresh-" + access_token, "Bearer",
                                "2026-03-01T10:15:30Z", "2099-01-01T00:00:00Z"};
}

// A session the fake service issued for the account, as the client stores it.
inline AccountSessionSecret issued_session(FakeAccountService& service, std::int64_t account_id) {
    // The made-up refresh token is replaced by the issued one, so the service can recognise it
    // when an expired access token has to be refreshed.
    const FakeSession issued = service.issue_session(account_id);
    AccountSessionSecret session = cleanup_session(account_id, issued.access_token);
    session.refresh_token = issued.refresh_token;
    return session;
}

inline std::string bound_ref(std::int64_t account_id, const std::string& access_token) {
    return derive_account_session_cleanup_ref(account_id, access_token).value();
}

// Serves both status tables. The unbound one supplies no reason, so that field is empty for its
// rows.
struct CleanupRowView {
    std::string status;
    std::string reason;
    std::string detail;
    std::int64_t attempt_count = 0;
};

// Fails every write to one service, leaving the others to the store underneath.
class FailingServiceStore final : public platform::CredentialStore {
public:
    // Shares ownership of the wrapped store, so the store stays alive while the wrapper stands in
    // for it.
    FailingServiceStore(std::shared_ptr<platform::CredentialStore> inner, std::string service)
        : inner_(std::move(inner)), service_(std::move(service)) {}
    platform::CredentialStatus open() override { return inner_->open(); }
    platform::CredentialResult<std::string> load(std::string_view s, std::string_view u) override {
        return inner_->load(s, u);
    }
    platform::CredentialStatus store(std::string_view s, std::string_view u, std::string_view secret) override {
        // Refused before the inner store is reached, so an older entry under the same user stays
        // as it was. Loads and removals still go through, which lets the code under test undo its
        // other writes.
        if (s == service_)
            return std::unexpected(platform::CredentialError{platform::CredentialErrorKind::write_failed, "refused"});
        return inner_->store(s, u, secret);
    }
    platform::CredentialStatus remove(std::string_view s, std::string_view u) override { return inner_->remove(s, u); }

private:
    std::shared_ptr<platform::CredentialStore> inner_;
    std::string service_;
};

class CleanupWorkspace : public AccountWorkspace {
public:
    // The base class is constructed first, so root() is ready when the staging folder's path is
    // built from it.
    CleanupWorkspace() : staging_base_("LOCALAPPDATA", (root() / "local-app-data").string()) {}

    // Gives nullopt when the owner has no such row. Check has_value() where absence is possible,
    // because reading through an empty optional is undefined.
    std::optional<CleanupRowView> row(std::int64_t owner, const std::string& cleanup_ref) {
        return db()
            .query_optional(
                "SELECT status, reason, detail, attempt_count FROM account_session_cleanup_status "
                "WHERE owner_account_id = ?1 AND cleanup_ref = ?2",
                [](const db::Statement& r) {
                    return CleanupRowView{r.column_text(0), r.column_text(1), r.column_text(2), r.column_int64(3)};
                },
                owner, cleanup_ref)
            .value();
    }

    // The empty literal in the query fills the reason's place, which keeps the column numbers the
    // same as in the bound query.
    std::optional<CleanupRowView> unbound_row(const std::string& cleanup_ref) {
        return db()
            .query_optional(
                "SELECT status, '', detail, attempt_count FROM unbound_account_session_cleanup_status "
                "WHERE cleanup_ref = ?1",
                [](const db::Statement& r) {
                    return CleanupRowView{r.column_text(0), r.column_text(1), r.column_text(2), r.column_int64(3)};
                },
                cleanup_ref)
            .value();
    }

    // Matches the whole action, so "Account Session Revocation" does not bring in the "Retry"
    // receipts. Ordering by rowid gives the order of writing even when timestamps are equal.
    std::vector<Receipt> receipts(const std::string& action) {
        return db()
            .query_all("SELECT id, timestamp, action, target, result, proof FROM receipts WHERE action = ?1 "
                       "ORDER BY rowid",
                       [](const db::Statement& r) {
                           return Receipt{r.column_text(0), r.column_text(1), r.column_text(2),
                                          r.column_text(3), r.column_text(4), r.column_text(5)};
                       },
                       action)
            .value();
    }

    std::int64_t count_rows(const std::string& table) {
        // The table name is joined into the text because a bound parameter can stand for a value
        // but not for a table.
        return db().query_scalar<std::int64_t>("SELECT count(*) FROM " + table).value();
    }

    bool has_retry_secret(const std::string& ref) { return credentials().contains(kAccountSessionCleanupService, ref); }
    bool has_backup(const std::string& ref) { return credentials().contains(kAccountSessionPreparedService, ref); }

    // A bound row written as it stands, for the transitions that start from one.
    void insert_row(std::int64_t owner, const std::string& ref, const std::string& status, const std::string& detail,
                    const std::string& reason = "sign_out", std::int64_t attempts = 1) {
        // The statement names no columns, so the values must follow the table's own order, with
        // reason before detail. The function takes detail first. A failed ASSERT leaves just this
        // helper, and the calling test runs on.
        ASSERT_TRUE(db().run("INSERT INTO account_session_cleanup_status VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
                             "'2026-01-01T00:00:00Z')",
                             owner, ref, status, reason, detail, attempts)
                        .has_value());
    }
    void insert_unbound_row(const std::string& ref, const std::string& status, const std::string& detail,
                            std::int64_t attempts = 1) {
        // This table has no owner and no reason, hence four bound values and the fixed time.
        ASSERT_TRUE(db().run("INSERT INTO unbound_account_session_cleanup_status VALUES (?1, ?2, ?3, ?4, "
                             "'2026-01-01T00:00:00Z')",
                             ref, status, detail, attempts)
                        .has_value());
    }

private:
    ScopedEnvironment staging_base_;
};

}  // namespace orvel::testing
