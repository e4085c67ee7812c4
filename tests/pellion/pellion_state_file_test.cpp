/*
 * Exercises opening, loading and saving the state file against real files in a temporary folder.
 * Start-up opens the file, settles any staged copy beside it and returns a store; the first load
 * for an account then upgrades an older schema to version 7, and a save passes through stage,
 * write, sync and replace. Errors are compared as exact text, and the bytes on disk are compared
 * before and after a refusal, so a change of wording or of member order shows up here. The save
 * fault hook is set through a free function and outlives the store it was set for, so the fixture
 * clears it.
 */
#include "pellion/pellion_state_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "fixtures/temp_folder.h"
#include "pellion/pellion_test_files.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The id and owner are pasted in without escaping, so pass text with no quotes or backslashes.
// `extra` lands inside the session object after `updatedAt` and must bring its own leading comma,
// as in `,"modelPolicy":"adaptive"`. An empty owner gives an unowned session.
std::string session_json(std::string_view id, std::string_view owner, std::string_view extra = "") {
    return std::string(R"({"ownerAccountRef":")") + std::string(owner) + R"(","session":{"id":")" + std::string(id) +
           R"(","title":"t","projectPath":"/p","runtime":"claude-code","modelId":"claude-fable-5","status":"idle",)"
           R"("createdAt":1,"updatedAt":1)" + std::string(extra) + "}}";
}

class PellionStateFile : public ::testing::Test {
protected:
    testing::TempFolder root{"pellion-state"};
    // Built from `root`, so it has to stay declared after it: members are initialised in
    // declaration order.
    PellionStatePaths paths = pellion_state_paths(root.path());
    // Runs even when an ASSERT leaves a test early; without it a fault set by that test would go
    // on failing the saves of the next one.
    void TearDown() override { set_pellion_save_fault_for_testing(nullptr); }
};

TEST_F(PellionStateFile, StartWithNeitherFileWritesTheEmptyStoreAtOnce) {
    auto store = open_pellion_state_at_startup(paths);
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(*store, PellionStore{});
    // The whole text is compared, so the member order, the explicit nulls and the absence of
    // whitespace all belong to the saved form.
    EXPECT_EQ(read_file(paths.state_file),
              R"({"schemaVersion":7,"legacySessionsOwnerAccountRef":null,"activeModelId":"claude-fable-5",)"
              R"("pendingModelId":null,"accountModels":{},"accountSkills":{},"sessions":{}})");
    EXPECT_TRUE(fs::is_directory(paths.history_folder));
    EXPECT_TRUE(fs::is_directory(paths.stream_journal_folder));
    EXPECT_FALSE(fs::exists(paths.staged_file));
}

TEST_F(PellionStateFile, SavingAnUnchangedStoreLeavesTheFileAlone) {
    auto store = open_pellion_state_at_startup(paths);
    ASSERT_TRUE(store) << store.error();
    // The inode tells a replaced file from an untouched one, which the bytes can't: a rewrite with
    // equal content reads the same. A staged file exists beside the old one until it takes its
    // place, so the two numbers differ.
    auto inode = [&] {
        struct stat info {};
        ::stat(paths.state_file.c_str(), &info);
        return info.st_ino;
    };
    const auto first = inode();
    ASSERT_TRUE(save_pellion_state(paths.state_file, *store));
    EXPECT_EQ(inode(), first);
    // One changed field is enough to make the store differ from the file, so this save has to
    // replace it and the inode moves.
    store->active_model_id = "changed";
    ASSERT_TRUE(save_pellion_state(paths.state_file, *store));
    EXPECT_NE(inode(), first);
    EXPECT_EQ(PellionStore_deserialize(read_file(paths.state_file))->active_model_id, "changed");
    EXPECT_FALSE(fs::exists(paths.staged_file));
}

// A start leaves a file already in the saved form as it is, and writes one
// that is not in that form in it.
TEST_F(PellionStateFile, AStartRewritesOnlyAFileNotInTheSavedForm) {
    auto inode = [&] {
        struct stat info {};
        ::stat(paths.state_file.c_str(), &info);
        return info.st_ino;
    };
    // Valid version 7, but most members are left out. They load as defaults, and the full encoding
    // then differs from these bytes, which is what makes the start rewrite the file.
    write_file(paths.state_file, R"({"schemaVersion":7,"activeModelId":"kept"})");
    const auto short_form = inode();
    auto first = open_pellion_state_at_startup(paths);
    ASSERT_TRUE(first) << first.error();
    EXPECT_NE(inode(), short_form);
    const std::string saved = read_file(paths.state_file);
    EXPECT_EQ(saved, encode_pellion_state(*first));
    const auto saved_form = inode();
    // The file now equals the encoding of its own store, so this second start has nothing to write
    // and the inode stays.
    auto second = open_pellion_state_at_startup(paths);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(inode(), saved_form);
    EXPECT_EQ(read_file(paths.state_file), saved);
}

TEST_F(PellionStateFile, StartUpRecoveryOfAnInterruptedSave) {
    const std::string valid_old = R"({"schemaVersion":7,"activeModelId":"old"})";
    const std::string valid_new = R"({"schemaVersion":7,"activeModelId":"new"})";
    struct Case {
        // nullopt means the file isn't created at all, which differs from a file that exists and
        // can't be parsed.
        std::optional<std::string> staged, committed;
        std::string expected_error;     // empty: starts
        std::string expected_model;     // the model of the loaded store
        bool staged_left;
    };
    // A readable staged copy wins over the committed file, with or without one. A cut-off staged
    // copy is dropped when the committed file loads, but kept when it is the sole copy left. The
    // last two cases have no staged file and fail on the committed one: a repeated member and a
    // negative version are errors, not something to default.
    const Case cases[] = {
        {valid_new, valid_old, "", "new", false},
        {valid_new, std::nullopt, "", "new", false},
        {"{\"schemaVersion\":7", valid_old, "", "old", false},
        {"{\"schemaVersion\":7", std::nullopt, "Pellion staged state is invalid and no committed state is recoverable.", "",
         true},
        {std::nullopt, "{\"schemaVersion\":7,\"activeModelId\":\"a\",\"activeModelId\":\"b\"}",
         "Pellion state is invalid: duplicate field `activeModelId`", "", false},
        {std::nullopt, R"({"schemaVersion":-7})", "Pellion state is invalid: invalid value: integer `-7`, expected u64 for `schemaVersion`", "", false},
    };
    for (const auto& c : cases) {
        // Clears both files, so nothing staged or committed by the previous case can decide this
        // one.
        fs::remove_all(paths.folder);
        if (c.staged) write_file(paths.staged_file, *c.staged);
        if (c.committed) write_file(paths.state_file, *c.committed);
        const auto committed_before = c.committed ? read_file(paths.state_file) : "";
        auto store = open_pellion_state_at_startup(paths);
        SCOPED_TRACE(c.staged.value_or("-") + " | " + c.committed.value_or("-"));
        if (c.expected_error.empty()) {
            ASSERT_TRUE(store) << store.error();
            EXPECT_EQ(store->active_model_id, c.expected_model);
            // Read back from disk as well, because a staged copy that was loaded but not moved
            // into place would pass the check on the store alone.
            EXPECT_EQ(nlohmann::json::parse(read_file(paths.state_file))["activeModelId"], c.expected_model);
        } else {
            ASSERT_FALSE(store);
            EXPECT_EQ(store.error(), c.expected_error);
            // The file is never replaced by an empty store.
            if (c.committed) {
                EXPECT_EQ(read_file(paths.state_file), committed_before);
            }
        }
        EXPECT_EQ(fs::exists(paths.staged_file), c.staged_left);
    }
}

TEST_F(PellionStateFile, ANewerVersionLoadsButIsNeverRewritten) {
    // One version above the 7 this code writes, with a member it doesn't know. The text isn't in
    // the saved form either, yet the open must leave it as it is: the newer version outranks the
    // rewrite that a short version 7 file gets.
    const std::string newer = R"({"schemaVersion":8,"futureMember":{"kept":true},"sessions":{}})";
    write_file(paths.state_file, newer);
    auto store = open_pellion_state_at_startup(paths);
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(read_file(paths.state_file), newer);
    const auto before = *store;
    // Opening succeeds and the refusal comes from the load, which must also hand the store back
    // unchanged.
    auto loaded = load_pellion_state(paths.state_file, *store, "account.1");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "Pellion state was written by a newer ORVEL OS version.");
    EXPECT_EQ(*store, before);
    EXPECT_EQ(read_file(paths.state_file), newer);
    // A caller that saves such a store without loading it first is told nothing was written.
    store->active_model_id = "changed";
    auto saved = save_pellion_state(paths.state_file, *store);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Pellion state was written by a newer ORVEL OS version.");
    EXPECT_EQ(read_file(paths.state_file), newer);
    EXPECT_FALSE(fs::exists(paths.staged_file));
}

// One older file and the account whose first load upgrades it. `file` is the raw JSON put on disk,
// and `account` matters because unowned sessions and seeded settings can end up under it.
struct MigrationCase {
    std::string name;
    std::string file;
    std::string account;
    // Checks on the upgraded store.
    std::function<void(const PellionStore&)> check;
};

TEST_F(PellionStateFile, EveryEarlierVersionUpgradesToSevenOnFirstUse) {
    // The first file has no `schemaVersion` at all and still counts as older than 7. In the v3
    // case the file claims a `queuedCount` of 9 but holds one pending turn, so its check expects
    // 1.
    const std::vector<MigrationCase> cases = {
        {"v1 without legacy owner",
         R"({"sessions":{"s-a":)" + session_json("s-a", "account.A") + R"(,"s-u":)" + session_json("s-u", "") + "}}",
         "account.B",
         [](const PellionStore& s) {
             // With no legacy owner on record, the account making the first load becomes it. `s-u`
             // has an empty owner and goes to account.B, while `s-a` already belongs to account.A
             // and stays there.
             EXPECT_EQ(s.legacy_sessions_owner_account_ref, "account.B");
             EXPECT_EQ(s.sessions.at("s-u").owner_account_ref, "account.B");
             EXPECT_EQ(s.sessions.at("s-a").owner_account_ref, "account.A");
             // The file names no model, so the account is seeded with the same default that an
             // empty store carries.
             EXPECT_EQ(s.account_models.at("account.B").active_model_id, "claude-fable-5");
             EXPECT_TRUE(s.account_skills.at("account.B").delegate_enabled);
         }},
        {"v1 with legacy owner",
         R"({"schemaVersion":1,"legacySessionsOwnerAccountRef":"account.A","sessions":{"s-u":)" + session_json("s-u", "") + "}}",
         "account.B",
         [](const PellionStore& s) { EXPECT_EQ(s.sessions.at("s-u").owner_account_ref, "account.A"); }},
        {"v2 account model copy",
         R"({"schemaVersion":2,"activeModelId":"claude-opus-5","pendingModelId":"gpt-5.6-sol"})", "account.C",
         [](const PellionStore& s) {
             // Just the active model is copied to the account. The pending gpt-5.6-sol is dropped
             // in both places: the account starts with none and the store's own is cleared.
             EXPECT_EQ(s.account_models.at("account.C"), (AccountModelState{"claude-opus-5", std::nullopt}));
             EXPECT_EQ(s.pending_model_id, std::nullopt);
             EXPECT_EQ(s.active_model_id, "claude-opus-5");
         }},
        {"v2 keeps an existing account model",
         R"({"schemaVersion":2,"activeModelId":"claude-opus-5","accountModels":{"account.C":{"activeModelId":"grok-4.5"}}})",
         "account.C",
         [](const PellionStore& s) { EXPECT_EQ(s.account_models.at("account.C").active_model_id, "grok-4.5"); }},
        {"v3 queued count",
         R"({"schemaVersion":3,"sessions":{"s":{"ownerAccountRef":"account.A","session":{"id":"s","title":"t",)"
         R"("projectPath":"/p","runtime":"codex","modelId":"m","status":"idle","createdAt":1,"updatedAt":1,)"
         R"("queuedCount":9},"pendingTurns":[{"requestId":"r","text":"t","attachments":[],"queuedAt":1}]}}})",
         "account.A",
         [](const PellionStore& s) { EXPECT_EQ(s.sessions.at("s").session.queued_count, 1u); }},
        {"v4 skills default true, existing false kept",
         R"({"schemaVersion":4,"accountSkills":{"account.D":{"delegateEnabled":false}}})", "account.E",
         [](const PellionStore& s) {
             // account.E isn't in the file and gets the default, true. account.D's stored false
             // survives, although another account triggered the upgrade.
             EXPECT_TRUE(s.account_skills.at("account.E").delegate_enabled);
             EXPECT_FALSE(s.account_skills.at("account.D").delegate_enabled);
         }},
        {"v4 existing false kept for the account",
         R"({"schemaVersion":4,"accountSkills":{"account.D":{"delegateEnabled":false}}})", "account.D",
         [](const PellionStore& s) { EXPECT_FALSE(s.account_skills.at("account.D").delegate_enabled); }},
        {"v6 adaptive becomes fixed and pending cleared",
         R"({"schemaVersion":6,"sessions":{"s":)" +
             session_json("s", "account.A", R"(,"modelPolicy":"adaptive","pendingModelId":"gpt-5.6-luna")") + "}}",
         "account.A",
         [](const PellionStore& s) {
             // The pending gpt-5.6-luna goes away together with the adaptive policy, so the
             // session stays on the model it has.
             EXPECT_EQ(s.sessions.at("s").session.model_policy, "fixed");
             EXPECT_EQ(s.sessions.at("s").session.pending_model_id, std::nullopt);
             EXPECT_FALSE(s.account_models.contains("account.A")) << "only versions before 3 seed the model";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(paths.folder);
        write_file(paths.state_file, c.file);
        auto store = open_pellion_state_at_startup(paths);
        // Records the failure and moves on rather than asserting, so one file that doesn't open
        // doesn't hide the results of the cases after it.
        if (!store) {
            ADD_FAILURE() << store.error();
            continue;
        }
        // The open takes no account, and the upgrade needs one to hand unowned sessions and
        // settings to, so the old version number has to survive until the load.
        EXPECT_LT(store->schema_version, 7u) << "start-up does not upgrade";
        ASSERT_TRUE(load_pellion_state(paths.state_file, *store, c.account));
        EXPECT_EQ(store->schema_version, 7u);
        c.check(*store);
        // Parsed again from disk, since the store in memory would look the same if the upgrade had
        // not been saved.
        auto saved = PellionStore_deserialize(read_file(paths.state_file));
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->schema_version, 7u);
        // What was saved is the upgrade, before the in-memory recount.
        EXPECT_EQ(saved->legacy_sessions_owner_account_ref, store->legacy_sessions_owner_account_ref);
        // Sessions are left out of this comparison because the recount can make their counters in
        // memory differ from the saved ones.
        EXPECT_EQ(saved->account_models, store->account_models);
        EXPECT_EQ(saved->account_skills, store->account_skills);
    }
}

TEST_F(PellionStateFile, AFailedUpgradeSaveKeepsTheOldStoreAndALaterCallUpgrades) {
    write_file(paths.state_file, R"({"schemaVersion":4})");
    auto store = open_pellion_state_at_startup(paths);
    ASSERT_TRUE(store);
    // Taken after the open, which may itself rewrite a file that isn't in the saved form. The
    // failing load is measured against what the open left behind.
    const auto before_bytes = read_file(paths.state_file);
    const auto before = *store;
    set_pellion_save_fault_for_testing([](PellionSaveStep step) -> std::optional<std::string> {
        // Failing at the replace lets the steps before it run, so there is a staged file to clean
        // up and the check for its absence below means something.
        if (step == PellionSaveStep::replace) return "Read-only file system";
        return std::nullopt;
    });
    auto failed = load_pellion_state(paths.state_file, *store, "account.1");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Pellion could not atomically replace its state: Read-only file system");
    EXPECT_EQ(*store, before);
    EXPECT_EQ(read_file(paths.state_file), before_bytes);
    EXPECT_FALSE(fs::exists(paths.staged_file));
    set_pellion_save_fault_for_testing(nullptr);
    // The same store object is used again: a failed upgrade must leave it at version 4, or this
    // call would see nothing to do.
    ASSERT_TRUE(load_pellion_state(paths.state_file, *store, "account.1"));
    EXPECT_EQ(store->schema_version, 7u);
}

TEST_F(PellionStateFile, UnownedSessionsFailEveryCallAndCountersAreRecountedInMemoryOnly) {
    // Already version 7, so no upgrade step will give the session an owner, and the load has to
    // refuse it instead of adopting it for account.1.
    write_file(paths.state_file, R"({"schemaVersion":7,"sessions":{"s":)" + session_json("s", "") + "}}");
    auto store = open_pellion_state_at_startup(paths);
    ASSERT_TRUE(store);
    EXPECT_EQ(load_pellion_state(paths.state_file, *store, "account.1").error(),
              "Pellion state contains an unowned session after migration.");

    // Both counters are wrong, in opposite directions: `queuedCount` says 0 with three pending
    // turns, and `workOrderCount` says 5 with no work orders. The load must arrive at 3 and 0.
    const auto counted = R"({"schemaVersion":7,"sessions":{"s":{"ownerAccountRef":"account.1","session":{"id":"s","title":"t",)"
                         R"("projectPath":"/p","runtime":"codex","modelId":"m","status":"idle","createdAt":1,"updatedAt":1,)"
                         R"("queuedCount":0,"workOrderCount":5},"pendingTurns":[)"
                         R"({"requestId":"a","text":"","attachments":[],"queuedAt":1},)"
                         R"({"requestId":"b","text":"","attachments":[],"queuedAt":1},)"
                         R"({"requestId":"c","text":"","attachments":[],"queuedAt":1}]}}})";
    write_file(paths.state_file, counted);
    store = open_pellion_state_at_startup(paths);
    ASSERT_TRUE(store);
    // Read after the open for the same reason as in the upgrade test: a rewrite at start-up is
    // allowed, a rewrite caused by the recount is not.
    const auto on_disk = read_file(paths.state_file);
    ASSERT_TRUE(load_pellion_state(paths.state_file, *store, "account.1"));
    EXPECT_EQ(store->sessions.at("s").session.queued_count, 3u);
    EXPECT_EQ(store->sessions.at("s").session.work_order_count, 0u);
    EXPECT_EQ(read_file(paths.state_file), on_disk);
}

TEST_F(PellionStateFile, AFailureAtEveryStepLeavesTheCommittedFileByteIdentical) {
    // The open writes the empty store, which gives the failures below a committed file to
    // preserve.
    auto store = open_pellion_state_at_startup(paths);
    ASSERT_TRUE(store);
    const auto before = read_file(paths.state_file);
    // The store must differ from the file, because saving an unchanged store leaves the file alone
    // and might not reach the faulty step.
    store->active_model_id = "changed";
    struct Case {
        PellionSaveStep step;
        std::string expected;
    };
    // Write and sync report the same text, so four steps give three different messages.
    const Case cases[] = {
        {PellionSaveStep::stage, "Pellion could not stage its state: Disk quota exceeded"},
        {PellionSaveStep::write, "Pellion could not sync its staged state: Disk quota exceeded"},
        {PellionSaveStep::sync, "Pellion could not sync its staged state: Disk quota exceeded"},
        {PellionSaveStep::replace, "Pellion could not atomically replace its state: Disk quota exceeded"},
    };
    // A static can be read by the lambda below without a capture, which lets the loop pick the
    // failing step while the hook is set just once.
    static PellionSaveStep failing;
    set_pellion_save_fault_for_testing([](PellionSaveStep step) -> std::optional<std::string> {
        if (step == failing) return "Disk quota exceeded";
        return std::nullopt;
    });
    for (const auto& c : cases) {
        failing = c.step;
        auto saved = save_pellion_state(paths.state_file, *store);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), c.expected);
        EXPECT_EQ(read_file(paths.state_file), before);
        // A staged file would be promoted by the next start, undoing the reported failure.
        EXPECT_FALSE(fs::exists(paths.staged_file));
    }
    set_pellion_save_fault_for_testing(nullptr);
    // After four failed attempts the same store still saves, so a failure leaves nothing behind
    // that blocks a later try.
    ASSERT_TRUE(save_pellion_state(paths.state_file, *store));
    EXPECT_EQ(PellionStore_deserialize(read_file(paths.state_file))->active_model_id, "changed");
}

TEST(PellionStreamJournal, NamedByAHashOfTheSessionId) {
    // Used directly as a file name, this id would climb out of the journal folder. A name made of
    // hex digits has no separators or dots to do that with.
    const auto path = pellion_stream_journal_path("/w/coding/pellion/runtime", "../ses-1");
    EXPECT_EQ(path.parent_path(), fs::path("/w/coding/pellion/runtime/stream-journal"));
    // SHA-256("pellion-stream:../ses-1"), first 24 hex digits.
    EXPECT_EQ(path.filename(), "b2738b50aead3db719a6bcca.jsonl");
    EXPECT_EQ(path.filename().string().find("ses"), std::string::npos);
    // The path depends on nothing but the folder and the id, so a journal written earlier can be
    // found again by computing its name.
    EXPECT_EQ(path, pellion_stream_journal_path("/w/coding/pellion/runtime", "../ses-1"));
    EXPECT_NE(path, pellion_stream_journal_path("/w/coding/pellion/runtime", "../ses-2"));
}

TEST_F(PellionStateFile, ARoundTripIsByteExact) {
    // Called for the folders it creates. The store it returns is dropped, and the one built below
    // is saved over its file.
    ASSERT_TRUE(open_pellion_state_at_startup(paths));
    PellionStore store;
    store.account_models["account.2"] = {"gpt-5.6-sol", "grok-4.6"};
    // Empty braces give the defaults, claude-fable-5 with nothing pending. Keys are ordered as
    // text, so account.10 is expected before account.2 although it is added after it.
    store.account_models["account.10"] = {};
    store.account_skills["account.2"] = {false};
    SessionRecord record;
    record.owner_account_ref = "account.2";
    // The accented letter and the quotes here, and the line break in the pending turn's text
    // below, are the characters most likely to be lost or escaped differently on the way through.
    record.session = {.id = "ses-x", .title = "T\u00e9\"x\"", .project_path = "/p", .source_host = "h",
                      .runtime = "codex", .model_id = "gpt-5.6-sol", .status = "working", .created_at = 1,
                      .updated_at = 2, .last_line = "l"};
    record.events.push_back(nlohmann::json{{"seq", 1}, {"kind", "user_message"}, {"at", 3}, {"sessionId", "ses-x"}});
    record.next_seq = 1;
    // Listed with codex first but expected with claude-code first. The event's members are
    // likewise given in another order than the sorted one that nlohmann::json writes.
    record.native_sessions = {{"codex", "t-1"}, {"claude-code", "c-1"}};
    record.pending_turns.push_back({"r", "text\nline", {{"a", "n", "/f", "file", "image/png", 4}}, 9, {}, {}, {}});
    record.work_orders.push_back({"w", "ses-x", "velmix", "queued", "i", "m", "p", 1, 1, {}, {}});
    // The exit code of -1 has to keep its sign, so it can't pass through an unsigned type.
    record.background_jobs.push_back({"job-1", "l", "c", "/p", "error", 1, 2, -1, 90, "/l", false, "r"});
    store.sessions["ses-x"] = record;

    ASSERT_TRUE(save_pellion_state(paths.state_file, store));
    const auto text = read_file(paths.state_file);
    // The pending turn's line break must appear as an escape, which leaves the whole file on a
    // single line.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_NE(text.find(R"("accountModels":{"account.10":{"activeModelId":"claude-fable-5","pendingModelId":null},)"
                        R"("account.2":{"activeModelId":"gpt-5.6-sol","pendingModelId":"grok-4.6"}})"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("nativeSessions":{"claude-code":"c-1","codex":"t-1"})"), std::string::npos);
    EXPECT_NE(text.find(R"("events":[{"at":3,"kind":"user_message","seq":1,"sessionId":"ses-x"}])"), std::string::npos);
    EXPECT_NE(text.find(R"("exitCode":-1,)"), std::string::npos);
    auto read_back = PellionStore_deserialize(text);
    ASSERT_TRUE(read_back) << read_back.error();
    EXPECT_EQ(*read_back, store);
    // Encoding the parsed store must give the same bytes again. Without that, a start would take
    // its own saved file for one not in the saved form and rewrite it each time.
    EXPECT_EQ(encode_pellion_state(*read_back), text);
}

}  // namespace
}  // namespace orvel
