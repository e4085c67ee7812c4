/*
 * Keeps the one durable row that says which account is active and at which revision, and lets
 * callers act only while that row agrees with the account state. The sync function derives the row
 * from the account state, and the reading functions compare the two and answer with a repair error
 * when they differ. A caller takes an authority or a capture, does its work, then has it compared
 * with a new read; a moved revision gives the retry error. One process-wide lock offers exclusive
 * and shared guards, which callers take for themselves. Errors are plain text whose leading code,
 * up to the colon, tells their kind.
 */
#include "account/account_authority.h"

#include <limits>

#include "account/account_state.h"
#include "account/checked_account.h"
#include "core/column_types.h"
#include "core/text.h"
#include "core/time.h"

namespace orvel {

namespace {

constexpr std::int64_t kRevisionMax = std::numeric_limits<std::int64_t>::max();
// The part before the colon is the code that callers classify by, and the rest is for people.
// Rewording the code would change how the error is handled.
constexpr std::string_view kRecordMissing = "account_authority_repair_required: durable authority record is missing";
constexpr std::string_view kNoDurableId = "account_authority_repair_required: signed-in account has no durable id";
constexpr std::string_view kDisagree =
    "account_authority_repair_required: account state and durable authority disagree";

std::unexpected<std::string> repair_required(std::string_view cause) {
    return fail("account_authority_repair_required: " + std::string(cause));
}

// Two combinations count as consistent: a reference with 'active', and no reference with
// 'signed_out'.
struct AuthorityRow {
    std::optional<std::string> active_account_ref;
    std::int64_t authority_revision = 0;
    std::string transition_state;
};

// The 'default' row, or nothing when it is missing; errors are the database's text.
Result<std::optional<AuthorityRow>> select_authority_row(WorkspaceDatabase& db) {
    return db.query_optional(
        "SELECT active_account_ref, authority_revision, transition_state FROM ombrel_account_authority "
        "WHERE id = 'default'",
        [](const db::Statement& row) -> Result<AuthorityRow> {
            AuthorityRow authority;
            authority.active_account_ref = TRY(account_columns::optional_text(row, 0));
            authority.authority_revision = TRY(account_columns::integer(row, 1));
            authority.transition_state = TRY(account_columns::text(row, 2));
            return authority;
        });
}

// The row for a gate read: a missing row or any database error is repair-required.
Result<AuthorityRow> read_authority_row_for_gate(WorkspaceDatabase& db) {
    auto row = select_authority_row(db);
    // There are two layers to open: the outer one fails when the query fails, and the inner one is
    // empty when the row is missing.
    if (!row) return repair_required(row.error());
    if (!*row) return fail(std::string(kRecordMissing));
    return std::move(**row);
}

// Unlike the gate read, this passes database errors on unchanged and leaves it to the caller to
// decide what a missing row means.
Result<std::optional<std::int64_t>> select_authority_revision(WorkspaceDatabase& db) {
    return db.query_optional("SELECT authority_revision FROM ombrel_account_authority WHERE id = 'default'",
                             [](const db::Statement& row) { return account_columns::integer(row, 0); });
}

// The reference the account state calls for; nothing when it says signed out.
Result<std::optional<std::string>> expected_reference(const AccountState& state) {
    if (!state.signed_in) return std::optional<std::string>();
    // Being signed in without a positive id is an error, not a signed-out state. With id 42 the
    // reference is the prefix followed by "42".
    if (!state.account_id || *state.account_id <= 0) return fail(std::string(kNoDurableId));
    return std::optional<std::string>(std::string(kAccountReferencePrefix) + std::to_string(*state.account_id));
}

// At the maximum the value stays put, since signed overflow is undefined.
std::int64_t saturating_increment(std::int64_t value) { return value == kRevisionMax ? value : value + 1; }

// Phone-requested turns queued for an account that is no longer active must not run
// under the next one.
Status void_queued_remote_turns(WorkspaceDatabase& db, const std::string& previous_ref, const std::string& now) {
    // A workspace without the table has nothing queued, so this counts as success. Where it
    // exists, only turns still in 'queued' are touched.
    if (!TRY(db.has_table("pellion_remote_turns"))) return {};
    return db.run(
        "UPDATE pellion_remote_turns SET state = 'voided_by_revocation', terminal_at = ?, updated_at = ?, "
        "error_summary = 'Voided when the active ORVEL account changed' "
        "WHERE owner_account_ref = ? AND state = 'queued'",
        now, now, previous_ref);
}

// The colon must follow the prefix directly, so a longer code that starts alike does not match.
// With the prefix "abc", "abc: why" matches, while "abc" and "abcd: why" do not. The size test
// comes first so that the index stays in range.
bool has_prefix(std::string_view error, std::string_view prefix) {
    return error.size() > prefix.size() && error.starts_with(prefix) && error[prefix.size()] == ':';
}

}  // namespace

namespace {

// Built on first use and shared by the whole process, so both kinds of guard and the waiter count
// refer to the same lock.
PoisonableMutex& transition_lock() {
    static PoisonableMutex lock("account authority transition");
    return lock;
}

}  // namespace

// The exclusive side. None of the functions below takes this lock, so a caller that needs several
// of them to see one state has to hold a guard across the calls.
Result<AccountAuthorityTransitionGuard> lock_account_authority_transition() { return transition_lock().lock(); }

Result<AccountAuthorityReadGuard> lock_account_authority_for_reading() { return transition_lock().lock_shared(); }

std::uint64_t account_authority_lock_waiters() { return transition_lock().waiting(); }

// There are three outcomes: an authority when state and row name the same active account, an empty
// optional when both say signed out, and an error otherwise. Signed in as 42 with an active row
// for 41, or with a 'signed_out' row, is a disagreement.
Result<std::optional<AccountAuthority>> read_current_account_authority(WorkspaceDatabase& db) {
    const AccountState state = TRY(read_account_state(db));
    const std::optional<std::string> expected = TRY(expected_reference(state));
    const AuthorityRow row = TRY(read_authority_row_for_gate(db));

    if (!expected) {
        if (!row.active_account_ref && row.transition_state == "signed_out") {
            // Signed out is checked too, with no account as the one found, so the empty answer is
            // also subject to this check.
            TRY(require_found_account_is_checked(std::nullopt));
            return std::optional<AccountAuthority>();
        }
        return fail(std::string(kDisagree));
    }
    if (row.active_account_ref && row.transition_state == "active" && *row.active_account_ref == *expected) {
        const std::int64_t account_id = TRY(parse_account_authority_ref(*row.active_account_ref));
        // Every capture of the authority passes here: a call checked for another account
        // gets nothing of this one to write under.
        TRY(require_found_account_is_checked(row.active_account_ref));
        return std::optional<AccountAuthority>(AccountAuthority{*row.active_account_ref, account_id, row.authority_revision});
    }
    return fail(std::string(kDisagree));
}

Result<AccountAuthority> require_account_authority(WorkspaceDatabase& db) {
    auto authority = TRY(read_current_account_authority(db));
    // Turns the empty, consistently signed-out answer into an error, for callers that cannot work
    // without an account.
    if (!authority) return fail(std::string(kAccountAuthoritySignInRequired));
    return std::move(*authority);
}

Status require_unchanged_account_authority(WorkspaceDatabase& db, const AccountAuthority& expected) {
    const AccountAuthority current = TRY(require_account_authority(db));
    // The account alone is not enough. If 42 is active at revision 5, a synced sign-out makes it 6
    // and a synced return of 42 makes it 7: id and reference match again, and only the revision
    // shows the change.
    if (current.account_id != expected.account_id || current.authority_revision != expected.authority_revision ||
        current.active_account_ref != expected.active_account_ref)
        return fail(std::string(kAccountAuthorityChangedRetry));
    return {};
}

Status AccountAuthorityWatch::require_unchanged(WorkspaceDatabase& db) {
    // Read before the rows: a commit landing between the two moves the version
    // again, so the next check reads the rows anew.
    auto version = db.query_scalar<std::int64_t>("PRAGMA data_version");
    if (!version) return repair_required(version.error());
    // SQLite moves data_version when another connection commits, so an equal number lets the row
    // reads be skipped. The numbers compare only within one connection, so a watch has to be used
    // with the same db throughout.
    if (found_unchanged_at_ == *version) return {};
    TRY(require_unchanged_account_authority(db, expected_));
    // Stored only after the check passed, so a failed check is made again on the next call.
    found_unchanged_at_ = *version;
    return {};
}

Status check_request_account_ref(const AccountAuthority& authority, std::string_view request_account_ref) {
    // A request that names no account is told so, not that its reference is malformed.
    if (trim_unicode_whitespace(request_account_ref).empty()) return fail(kAccountAuthorityRequestAccountRefRequired);
    // Parsing comes before comparing, so a malformed reference gets the parser's error and only a
    // well-formed one for another account is denied.
    TRY(parse_account_authority_ref(request_account_ref));
    if (request_account_ref != authority.active_account_ref)
        return fail("account_authority_denied: request belongs to another account");
    return {};
}

// Reads just two columns of the account state. When they say signed out, it answers without
// looking at the authority row, so a disagreement there goes unreported, unlike in
// read_current_account_authority.
Result<AccountAuthority> read_signed_in_account_authority(WorkspaceDatabase& db) {
    struct SignedIn {
        std::optional<std::int64_t> account_id;
        std::int64_t signed_in = 0;
    };
    auto state = db.query_optional("SELECT account_id, signed_in FROM account_state WHERE id = 'default'",
                                   [](const db::Statement& row) -> Result<SignedIn> {
                                       return SignedIn{TRY(account_columns::optional_integer(row, 0)),
                                                       TRY(account_columns::integer(row, 1))};
                                   });
    if (!state) return repair_required(state.error());
    // A missing state row and any signed_in value other than 1 both count as signed out.
    if (!*state || (*state)->signed_in != 1) {
        TRY(require_found_account_is_checked(std::nullopt));
        return fail(std::string(kAccountAuthoritySignInRequired));
    }
    const auto account_id = (*state)->account_id;
    if (!account_id || *account_id <= 0) return fail(std::string(kNoDurableId));

    const AuthorityRow row = TRY(read_authority_row_for_gate(db));
    const std::string expected = std::string(kAccountReferencePrefix) + std::to_string(*account_id);
    if (row.active_account_ref && row.transition_state == "active" && *row.active_account_ref == expected) {
        TRY(require_found_account_is_checked(expected));
        return AccountAuthority{expected, *account_id, row.authority_revision};
    }
    return fail(std::string(kDisagree));
}

// The revision is captured even when nobody is signed in, which gives a signed-out capture
// something to be compared by.
Result<CapturedAccountAuthority> capture_account_authority(WorkspaceDatabase& db) {
    auto authority = TRY(read_current_account_authority(db));
    const auto revision = TRY(select_authority_revision(db));
    if (!revision) return fail(std::string(kRecordMissing));
    // The revision comes from a second query, so a commit between the two reads could pair an
    // authority with a newer number. Such a mix is refused.
    if (authority && authority->authority_revision != *revision)
        return fail("account_authority_repair_required: durable authority revision changed during capture");
    return CapturedAccountAuthority{std::move(authority), *revision};
}

Status ensure_account_authority_unchanged(WorkspaceDatabase& db, const CapturedAccountAuthority& captured) {
    const CapturedAccountAuthority current = TRY(capture_account_authority(db));
    // Two signed-out captures count as the same authority, and one signed-out against one
    // signed-in does not.
    bool same_authority = !current.authority && !captured.authority;
    if (current.authority && captured.authority)
        same_authority = current.authority->account_id == captured.authority->account_id &&
                         current.authority->authority_revision == captured.authority->authority_revision &&
                         current.authority->active_account_ref == captured.authority->active_account_ref;
    // The durable revision catches what two empty authorities hide: signed out at 6, then a synced
    // sign-in and sign-out, is signed out again but at 8.
    if (!same_authority || current.durable_revision != captured.durable_revision)
        return fail(std::string(kAccountAuthorityChangedRetry));
    return {};
}

// Moves the revision while the account stays the same, so authorities taken earlier no longer pass
// as unchanged. It needs an existing row, whereas the sync below creates one.
Result<std::int64_t> advance_account_authority_revision(WorkspaceDatabase& db) {
    end_checked_account_on_this_thread();
    const auto revision = TRY(select_authority_revision(db));
    if (!revision) return fail(std::string(kRecordMissing));
    // Staying at the maximum would leave earlier authorities looking current, so this fails where
    // the sync would keep the number.
    if (*revision == kRevisionMax)
        return fail("account_authority_repair_required: durable authority revision is exhausted");
    const std::int64_t next = *revision + 1;
    // The update names the revision just read: having read 7, it writes 8 only where 7 still
    // stands. If another writer came first, no row changes and the caller is told to retry.
    TRY(db.run("UPDATE ombrel_account_authority SET authority_revision = ?, updated_at = ? "
               "WHERE id = 'default' AND authority_revision = ?",
               next, now_rfc3339_utc(), *revision));
    if (db.changes() != 1) return fail(std::string(kAccountAuthorityChangedRetry));
    return next;
}

// Makes the authority row follow the account state. The revision rises only when the reference
// changes: from 42 to 43 at revision 5 gives 6, while a repeat for 42 keeps 5 and just rewrites
// the row.
Result<std::int64_t> sync_account_authority_from_state(WorkspaceDatabase& db) {
    end_checked_account_on_this_thread();
    const AccountState state = TRY(read_account_state(db));
    const std::optional<std::string> expected = TRY(expected_reference(state));

    struct Previous {
        std::optional<std::string> reference;
        std::int64_t revision = 0;
    };
    const auto row = TRY(db.query_optional(
        "SELECT active_account_ref, authority_revision FROM ombrel_account_authority WHERE id = 'default'",
        [](const db::Statement& row) -> Result<Previous> {
            return Previous{TRY(account_columns::optional_text(row, 0)), TRY(account_columns::integer(row, 1))};
        }));
    // A missing row is treated as no reference at revision 0.
    const Previous previous = row.value_or(Previous{});

    const bool reference_changed = previous.reference != expected;
    std::int64_t revision = reference_changed ? saturating_increment(previous.revision) : previous.revision;
    // A first sync while signed out changes no reference and would store 0, so it is raised to 1.
    // A first sync while signed in reaches 1 by the increment.
    if (revision < 1) revision = 1;

    const std::string now = now_rfc3339_utc();
    // The old reference is known only from the row read above, and the turns are voided under it.
    // This covers signing out as well as switching accounts; a first sign-in has no earlier owner.
    if (previous.reference && reference_changed) TRY(void_queued_remote_turns(db, *previous.reference, now));

    // Reference and transition state both come from expected, so the row is written in one of the
    // two combinations that the gate reads accept.
    TRY(db.run("INSERT INTO ombrel_account_authority (id, active_account_ref, authority_revision, transition_state, "
               "updated_at) VALUES ('default', ?, ?, ?, ?) "
               "ON CONFLICT(id) DO UPDATE SET active_account_ref = excluded.active_account_ref, "
               "authority_revision = excluded.authority_revision, transition_state = excluded.transition_state, "
               "updated_at = excluded.updated_at",
               expected, revision, expected ? "active" : "signed_out", now));
    return revision;
}

bool is_account_authority_repair_required(std::string_view error) {
    return has_prefix(error, kAccountAuthorityRepairRequired);
}
bool is_account_authority_denied(std::string_view error) { return has_prefix(error, kAccountAuthorityDenied); }
bool is_account_authority_changed(std::string_view error) { return has_prefix(error, kAccountAuthorityChanged); }

}  // namespace orvel
