/*
 * Checks how the app folder is turned into the active user's workspace folder, and how
 * users/registry.json is created, mended and claimed on the way. ActiveProfileResolver remembers
 * its first answer, so a new resolver object stands for a new process start. The adoption tests go
 * one level lower: they take the writers' lock themselves and call bootstrap_profile_registry
 * directly, which lets one of them pass in a failing move. Most tests use a fixed clock, so times
 * in the registry can be compared as literal text.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "core/time.h"
#include "fixtures/run_program.h"
#include "fixtures/temp_folder.h"
#include "user_profiles/active_profile_workspace.h"
#include "user_profiles/user_profile_registry.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Renders as 2026-01-02T03:04:05Z, the text that the checks on lastActiveAt expect.
const FixedClock kClock(sys_days(2026y / 1 / 2) + 3h + 4min + 5s);

std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Creates the parent folders first, so a test can plant a registry before any code under test has
// made the users folder.
void write_file(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// An older single workspace directly in A, its account row written by the sqlite3 CLI.
void make_legacy_install(const fs::path& app, std::string_view account_row_sql) {
    // The users folder exists beforehand, so adoption has to skip it while moving its neighbours;
    // otherwise it would be moving the target into itself.
    fs::create_directories(app / "system");
    fs::create_directories(app / "agents");
    fs::create_directories(app / "users");
    write_file(app / "agents" / "a.md", "agent");
    // account_id has no declared type, so SQLite keeps each value as it was inserted: 42 stays an
    // integer and '42' stays text. The adoption table depends on that difference.
    const std::string sql = "CREATE TABLE account_state (id TEXT PRIMARY KEY, account_id, email, display_name);" +
                            std::string(account_row_sql);
    ASSERT_EQ(testing::run_program({"sqlite3", (app / "system" / "orvel.db").string(), sql}), 0);
}

// An id is 1 to 64 ASCII letters, digits or hyphens. The 64 and 65 character strings sit on either
// side of the limit, and the dot names and the slash would change the path if they were joined to
// the users folder.
TEST(ProfileRegistry, IdCanonicalFormTable) {
    for (const auto& id : std::vector<std::string>{"default", "user-0123456789abcdef", std::string(64, 'a'), "A-9"})
        EXPECT_TRUE(check_user_profile_id(id)) << id;
    for (const auto& id : std::vector<std::string>{"", std::string(65, 'a'), "a_b", "a/b", "a.b", ".", "..", "\xc3\xa9"}) {
        auto checked = check_user_profile_id(id);
        ASSERT_FALSE(checked) << id;
        EXPECT_EQ(checked.error(), "user profile id is not canonical");
    }
}

TEST(ProfileRegistry, FreshFolderResolvesDefaultWithGoldenRegistry) {
    testing::TempFolder temp;
    const auto app = temp.path() / "A";
    ActiveProfileResolver resolver(kClock);
    auto folder = resolver.resolve(app);
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, app / "users" / "default");
    EXPECT_TRUE(fs::is_directory(*folder));
    // Pins the bytes of the file: two-space indentation, the key order, null for absent values and
    // a final newline.
    EXPECT_EQ(read_file(app / "users" / "registry.json"),
              "{\n  \"schemaVersion\": 1,\n  \"activeProfileId\": \"default\",\n  \"profiles\": [\n    {\n"
              "      \"id\": \"default\",\n      \"accountRef\": null,\n      \"accountId\": null,\n"
              "      \"label\": null,\n      \"createdAt\": \"2026-01-02T03:04:05Z\",\n"
              "      \"lastActiveAt\": \"2026-01-02T03:04:05Z\"\n    }\n  ]\n}\n");
    // The temporary file beside the registry must be gone once the save is complete.
    EXPECT_FALSE(fs::exists(app / "users" / "registry.json.tmp"));
    ASSERT_TRUE(resolver.resolved());
    EXPECT_EQ(resolver.resolved()->profile_id, "default");
}

// Launches started together each resolve the workspace in a process of their
// own, fresh and on a registry already there: every one finds the default.
TEST(ProfileRegistry, ProcessesResolvingAtOnceAllFindTheDefaultWorkspace) {
    // The folder outlives the 20 rounds, so in the fresh case just the first round starts without
    // a registry. The later rounds race on the one it left.
    for (const bool fresh : {true, false}) {
        testing::TempFolder temp;
        const auto app = temp.path() / "A";
        if (!fresh) {
            ASSERT_TRUE(ActiveProfileResolver(kClock).resolve(app));
        }
        for (int round = 0; round < 20; ++round) {
            std::vector<pid_t> children;
            for (int i = 0; i < 6; ++i) {
                const pid_t child = ::fork();
                ASSERT_GE(child, 0);
                // The child ends through _exit, which skips destructors and exit handlers.
                // Returning instead would unwind the copied TempFolder and run the rest of the
                // test a second time.
                if (child == 0) {
                    auto folder = ActiveProfileResolver(kClock).resolve(app);
                    ::_exit(folder && *folder == app / "users" / "default" ? 0 : 1);
                }
                children.push_back(child);
            }
            for (const pid_t child : children) {
                int status = 0;
                ASSERT_EQ(::waitpid(child, &status, 0), child);
                // A child killed by a signal fails this check too, not just one that exits with 1.
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << (fresh ? "fresh, " : "registered, ") << round;
            }
        }
    }
}

TEST(ProfileRegistry, AdoptionMovesTheOldWorkspaceAndTakesItsAccount) {
    struct Case {
        std::string row;
        std::optional<std::int64_t> account_id;
        std::optional<std::string> label;
    };
    // The label is the email, or the display name when the email is NULL; an empty email gives no
    // label and does not fall back. Account and label are taken only with a positive id stored as
    // an integer, so 0, NULL and the text '42' leave both unset.
    const std::vector<Case> cases = {
        {"INSERT INTO account_state VALUES ('default', 42, 'a@x', 'Ann');", 42, "a@x"},
        {"INSERT INTO account_state VALUES ('default', 42, NULL, 'Ann');", 42, "Ann"},
        {"INSERT INTO account_state VALUES ('default', 42, '', 'Ann');", 42, std::nullopt},
        {"INSERT INTO account_state VALUES ('default', 0, 'a@x', 'Ann');", std::nullopt, std::nullopt},
        {"INSERT INTO account_state VALUES ('default', NULL, 'a@x', 'Ann');", std::nullopt, std::nullopt},
        {"INSERT INTO account_state VALUES ('default', '42', 'a@x', 'Ann');", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        testing::TempFolder temp;
        const auto app = temp.path();
        make_legacy_install(app, c.row);
        auto lock = lock_profile_registry_writers();
        auto registry = bootstrap_profile_registry(app, kClock);
        ASSERT_TRUE(registry) << registry.error();
        EXPECT_TRUE(fs::exists(app / "users" / "default" / "system" / "orvel.db"));
        EXPECT_TRUE(fs::exists(app / "users" / "default" / "agents" / "a.md"));
        EXPECT_FALSE(fs::exists(app / "system"));
        // The old users folder must not end up nested inside the workspace it contains.
        EXPECT_FALSE(fs::exists(app / "users" / "default" / "users"));
        const auto& profile = registry->profiles.at(0);
        EXPECT_EQ(profile.account_id, c.account_id);
        // The reference follows from the id, so 42 gives "account.42", and without an id there is
        // none.
        EXPECT_EQ(profile.account_ref,
                  c.account_id ? std::optional<std::string>("account." + std::to_string(*c.account_id)) : std::nullopt);
        EXPECT_EQ(profile.label, c.label);
    }
}

// Four entries are due to move: system, agents, c.txt and d.txt. The third move fails, so two have
// to be put back and one is never tried.
TEST(ProfileRegistry, AdoptionUndoesEveryMoveWhenOneFails) {
    testing::TempFolder temp;
    const auto app = temp.path();
    make_legacy_install(app, "");
    write_file(app / "c.txt", "c");
    write_file(app / "d.txt", "d");
    // Records the sources that did move, because the order in which a folder is listed is not
    // specified.
    std::vector<fs::path> order;
    int calls = 0;
    auto move = [&](const fs::path& from, const fs::path& to) -> std::error_code {
        if (++calls == 3) return std::make_error_code(std::errc::permission_denied);
        order.push_back(from);
        return rename_install_entry(from, to);
    };
    auto lock = lock_profile_registry_writers();
    auto registry = bootstrap_profile_registry(app, kClock, move);
    ASSERT_FALSE(registry);
    // Still three after the undo, so putting entries back does not go through the injected move.
    EXPECT_EQ(calls, 3);
    ASSERT_EQ(order.size(), 2u);
    for (const auto& moved : order) EXPECT_TRUE(fs::exists(moved)) << moved;
    // The default folder itself stays behind, but with nothing in it.
    EXPECT_TRUE(fs::is_empty(app / "users" / "default"));
    EXPECT_FALSE(fs::exists(app / "users" / "registry.json"));
    // The entry named in the middle of the message depends on the listing order, so only the start
    // and the end are compared.
    EXPECT_TRUE(registry.error().starts_with("Unable to move ")) << registry.error();
    EXPECT_TRUE(registry.error().ends_with(" into the default user workspace: Permission denied")) << registry.error();
}

TEST(ProfileRegistry, ParseErrorsAndMending) {
    testing::TempFolder temp;
    const auto app = temp.path();
    write_file(app / "users" / "registry.json", R"({"schemaVersion":1})");
    auto loaded = load_profile_registry(app);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().starts_with(
        "Unable to parse the user profile registry: missing field `activeProfileId`"))
        << loaded.error();

    write_file(app / "users" / "registry.json",
               R"({"schemaVersion":1,"activeProfileId":"a/b","profiles":[]})");
    // A malformed active id is an error, while a well-formed id that is merely unknown gets mended
    // further down.
    EXPECT_EQ(load_profile_registry(app).error(), "user profile id is not canonical");

    // An unknown active id falls back to the first profile, written back.
    write_file(app / "users" / "registry.json",
               R"(["7","gone",[{"id":"p1","createdAt":"c","lastActiveAt":"l"},{"id":"p2","createdAt":"c","lastActiveAt":"l"}]])");
    EXPECT_FALSE(load_profile_registry(app));  // schemaVersion must be an integer
    // The positional array form is accepted as well: schema version, active id, profiles. The
    // profiles leave out the account fields and the label, so those are optional.
    write_file(app / "users" / "registry.json",
               R"([7,"gone",[{"id":"p1","createdAt":"c","lastActiveAt":"l"},{"id":"p2","createdAt":"c","lastActiveAt":"l"}]])");
    ActiveProfileResolver resolver(kClock);
    ASSERT_EQ(resolver.resolve(app).value(), app / "users" / "p1");
    auto mended = load_profile_registry(app).value().value();
    EXPECT_EQ(mended.active_profile_id, "p1");
    // Mending keeps the schema version it found instead of resetting it to 1.
    EXPECT_EQ(mended.schema_version, 7);
    EXPECT_EQ(mended.profiles[0].last_active_at, "2026-01-02T03:04:05Z");
    // Only the profile being opened is stamped; p2 keeps its "l", which also shows that stored
    // times are not parsed on load.
    EXPECT_EQ(mended.profiles[1].last_active_at, "l");
}

// With no first profile to fall back to, a "default" profile is added and made active in place of
// "x".
TEST(ProfileRegistry, EmptyProfileListGetsDefault) {
    testing::TempFolder temp;
    write_file(temp.path() / "users" / "registry.json", R"({"schemaVersion":1,"activeProfileId":"x","profiles":[]})");
    ActiveProfileResolver resolver(kClock);
    ASSERT_EQ(resolver.resolve(temp.path()).value(), temp.path() / "users" / "default");
    auto mended = load_profile_registry(temp.path()).value().value();
    ASSERT_EQ(mended.profiles.size(), 1u);
    EXPECT_EQ(mended.active_profile_id, "default");
}

TEST(ProfileRegistry, ResolutionIsCachedOncePerProcess) {
    testing::TempFolder temp;
    ActiveProfileResolver resolver(kClock);
    EXPECT_FALSE(resolver.resolved());
    const auto first = resolver.resolve(temp.path()).value();
    // Deleting the file shows whether the second call goes back to disk. It must answer from
    // memory and must not write the registry again.
    fs::remove(temp.path() / "users" / "registry.json");
    EXPECT_EQ(resolver.resolve(temp.path()).value(), first);
    EXPECT_FALSE(fs::exists(temp.path() / "users" / "registry.json"));
}

// Eight threads share one resolver, so the first resolution must happen once and the others must
// get its result. Each thread writes its own slot of folders, which is sized beforehand, so the
// slots need no lock.
TEST(ProfileRegistry, ConcurrentFirstResolutionsCreateOneProfile) {
    testing::TempFolder temp;
    ActiveProfileResolver resolver;
    std::vector<std::thread> threads;
    std::vector<std::string> folders(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { folders[i] = resolver.resolve(temp.path()).value().string(); });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(std::set<std::string>(folders.begin(), folders.end()).size(), 1u);
    auto registry = load_profile_registry(temp.path()).value().value();
    ASSERT_EQ(registry.profiles.size(), 1u);
    // A second process start leaves createdAt alone.
    const auto created = registry.profiles[0].created_at;
    // One hour ahead, so the new lastActiveAt cannot be mistaken for the one from the first start.
    FixedClock later(system_clock().now() + hours(1));
    ActiveProfileResolver next_start(later);
    ASSERT_TRUE(next_start.resolve(temp.path()));
    auto again = load_profile_registry(temp.path()).value().value();
    EXPECT_EQ(again.profiles[0].created_at, created);
    EXPECT_EQ(again.profiles[0].last_active_at, now_rfc3339_utc(later));
}

// A poisoned lock is reported as an error from resolve, and no result is remembered.
TEST(ProfileRegistry, PoisonedResolutionLock) {
    testing::TempFolder temp;
    ActiveProfileResolver resolver;
    resolver.lock().poison();
    EXPECT_EQ(resolver.resolve(temp.path()).error(), "user profile resolution lock is poisoned");
    EXPECT_FALSE(resolver.resolved());
}

// p2 already holds account 7 and the label "Old", while p1 is unclaimed. The refusals come first
// so that the file can be compared byte for byte before a claim succeeds.
TEST(ProfileRegistry, ClaimRules) {
    testing::TempFolder temp;
    const auto app = temp.path();
    ProfileRegistry registry;
    registry.active_profile_id = "p1";
    registry.profiles = {new_user_profile("p1", "t0"), new_user_profile("p2", "t0")};
    registry.profiles[1].account_id = 7;
    registry.profiles[1].account_ref = "account.7";
    registry.profiles[1].label = "Old";
    ASSERT_TRUE(save_profile_registry(app, registry));

    for (std::int64_t bad : {0, -5})
        EXPECT_EQ(claim_user_profile_for_account(app, "p1", bad, "x", kClock).error(),
                  "user profile claim requires a positive account id");
    const auto before = read_file(app / "users" / "registry.json");
    // The unknown target gets the same answer as p1, so the search for another holder of the
    // account comes before the lookup of the target.
    for (const std::string target : {"p1", "missing"})
        EXPECT_EQ(claim_user_profile_for_account(app, target, 7, "x", kClock).error(),
                  "This Vaskerune account already has a workspace on this computer. Open it from Users.");
    EXPECT_EQ(read_file(app / "users" / "registry.json"), before);

    // A profile may claim its own account again. That refreshes its time, and a blank label leaves
    // the stored one in place.
    ASSERT_TRUE(claim_user_profile_for_account(app, "p2", 7, "  ", kClock));
    auto kept = load_profile_registry(app).value().value();
    EXPECT_EQ(kept.profiles[1].label, "Old");
    EXPECT_EQ(kept.profiles[1].last_active_at, "2026-01-02T03:04:05Z");
    ASSERT_TRUE(claim_user_profile_for_account(app, "p1", 8, " Ann ", kClock));
    // A label that is not blank is stored as given, with its outer spaces.
    EXPECT_EQ(load_profile_registry(app).value().value().profiles[0].label, " Ann ");
}

// Two profiles with the same account can be saved, so the lookup needs a rule: the first in
// registry order wins, here p2 before p3.
TEST(ProfileRegistry, FindAnswersTheFirstHolder) {
    testing::TempFolder temp;
    ProfileRegistry registry;
    registry.active_profile_id = "p1";
    registry.profiles = {new_user_profile("p1", "t"), new_user_profile("p2", "t"), new_user_profile("p3", "t")};
    registry.profiles[1].account_id = 7;
    registry.profiles[2].account_id = 7;
    ASSERT_TRUE(save_profile_registry(temp.path(), registry));
    EXPECT_EQ(find_user_profile_for_account(temp.path(), 7).value()->id, "p2");
    // No holder is a successful answer with nothing in it, not an error.
    EXPECT_FALSE(find_user_profile_for_account(temp.path(), 8).value());
}

}  // namespace
}  // namespace orvel
