// The sync answers' protocol members, and the artifact stream rule every push,
// pull cursor and acknowledgement goes through.
#include <gtest/gtest.h>

#include <limits>

#include "ombrel/device_server/continuity_streams.h"
#include "ombrel/device_server/pushed_event_application.h"

namespace orvel {
namespace {

// The adopted sequence is left unset on purpose, since the first test checks how its absence is
// written.
ContinuityAppendReceipt a_receipt() {
    ContinuityAppendReceipt r;
    r.account_ref = "account.42";
    r.receipt_id = "receipt.one";
    r.request_id = "push.one";
    r.trusted_device_id = "device.phone.one";
    r.stream_id = "stream.continuity.primary.device.phone.one";
    r.status = "accepted";
    r.accepted_event_ids = {"evt.one"};
    r.created_at = "2026-03-01T08:00:00Z";
    return r;
}

TEST(SyncAnswerShaping, APushReceiptCarriesTheProtocolMembersAmongItsOwn) {
    const auto shaped = shape_append_receipt(a_receipt());
    ASSERT_TRUE(shaped) << shaped.error();
    EXPECT_EQ((*shaped)["protocolId"], "vaskerune.continuity.sync.v1");
    EXPECT_EQ((*shaped)["version"], 1);
    EXPECT_EQ((*shaped)["messageType"], "pushReceipt");
    EXPECT_EQ((*shaped)["receiptId"], "receipt.one");
    EXPECT_EQ((*shaped)["acceptedEventIds"], nlohmann::json::array({"evt.one"}));
    // An unset value stays in the answer as an explicit null; the key is not dropped.
    EXPECT_TRUE((*shaped)["adoptedSequence"].is_null());
    // Written in ascending key order, the three fall among the record's members.
    const auto text = shaped->dump();
    EXPECT_LT(text.find("\"messageType\""), text.find("\"protocolId\""));
    EXPECT_LT(text.find("\"protocolId\""), text.find("\"receiptId\""));
}

TEST(SyncAnswerShaping, ARecordThatDoesNotWriteIsAnErrorNeverANullBody) {
    auto unwritable = a_receipt();
    ContinuityConflictReceipt conflict;
    // JSON has no notation for NaN, so one such number in a conflict's detail makes the whole
    // record unwritable.
    conflict.detail = {{"score", std::numeric_limits<double>::quiet_NaN()}};
    unwritable.conflicts.push_back(conflict);
    EXPECT_EQ(shape_append_receipt(unwritable).error(), "continuity_response_error: unable to serialize response");

    ContinuityPullResponse pull;
    pull.account_ref = "account.42";
    pull.request_id = "pull.one";
    pull.responder_device_id = "device.desktop";
    pull.sync_state = "current";
    // The same response is shaped first without the conflict and then with it, so the later error
    // can only come from the added detail.
    const auto shaped = shape_pull_response(pull);
    ASSERT_TRUE(shaped) << shaped.error();
    EXPECT_EQ((*shaped)["messageType"], "pullResponse");
    EXPECT_EQ((*shaped)["version"], 1);
    pull.conflicts.push_back(conflict);
    EXPECT_EQ(shape_pull_response(pull).error(), "continuity_response_error: unable to serialize response");
}

TEST(ArtifactStreamAccess, OnlyTheActiveAccountsOwnArtifactStream) {
    struct Case {
        std::string_view stream;
        std::string_view outcome;  // empty: passes
    };
    constexpr std::string_view kForbidden = "artifact_continuity_stream_forbidden: artifact stream belongs to another account";
    // Account 420 begins with the digits 42, so a comparison by prefix would let it in. The name
    // ending in artifactsX shares the prefix but has no dot after it, so it is an ordinary stream
    // and passes.
    const Case cases[] = {
        {"stream.orvel.artifacts", "artifact_continuity_legacy_stream: legacy artifact stream is quarantined"},
        {"stream.orvel.artifacts.account.42", ""},
        {"stream.orvel.artifacts.account.43", kForbidden},
        {"stream.orvel.artifacts.account.420", kForbidden},
        {"stream.continuity.primary.device.phone.one", ""},
        {"stream.orvel.artifactsX", ""},
    };
    for (const auto& c : cases) {
        const auto checked = check_artifact_stream_access(c.stream, "account.42");
        // A pass becomes an empty string, which equals the empty outcome of the passing rows, so
        // one comparison serves both kinds.
        EXPECT_EQ(checked ? std::string() : checked.error(), c.outcome) << c.stream;
    }
    // The rest must be an owner reference before it is compared.
    for (const char* malformed : {"stream.orvel.artifacts.account.042", "stream.orvel.artifacts.me"}) {
        // The first has a leading zero and the second names no account number. They must not be
        // reported as another account's stream, because they name no account at all.
        const auto checked = check_artifact_stream_access(malformed, "account.42");
        ASSERT_FALSE(checked) << malformed;
        EXPECT_NE(checked.error(), kForbidden) << malformed;
    }
}

}  // namespace
}  // namespace orvel
