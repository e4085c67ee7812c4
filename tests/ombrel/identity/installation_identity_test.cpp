/*
 * Checks that an installation gets one lasting identity: a database row of ids built on a shared
 * token, matched by an Ed25519 key in a credential store. The fixture tests create an identity
 * through ensure_installation_identity, then disturb the row, the key or the store and check both
 * the error text and what is left on either side. Others race two threads, scan thread stacks for
 * the signing seed, or fork processes that share a folder. The last tests need no database and
 * cover signing over canonical JSON, the public key record and the desktop descriptors.
 */
#include "ombrel/identity/installation_identity.h"

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "account/account_test_support.h"
#include "account/session_cleanup/file_credential_store.h"
#include "core/base64url.h"
#include "core/hex.h"
#include "core/sha256.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"
#include "ombrel/identity/installation_signing_key.h"
#include "ombrel/identity/ombrel_device_identity.h"
#include "fixtures/legacy_companion_store/legacy_companion_store.h"

namespace orvel {
namespace {

using platform::CredentialError;
using platform::CredentialErrorKind;
using platform::CredentialOperation;

// keys_ is built on store_, so store_ must be declared first. Tests change store_ directly to
// alter what keys_ will find.
class InstallationIdentity : public ::testing::Test {
protected:
    testing::AccountWorkspace workspace_;
    platform::MemoryCredentialStore store_;
    InstallationSigningKeyStore keys_{store_};
    WorkspaceDatabase& db() { return workspace_.db(); }
};

TEST_F(InstallationIdentity, FirstCallCreatesOneTokenAndLaterCallsReturnTheSameRow) {
    const auto identity = ensure_installation_identity(db(), true, keys_).value();
    // The token is cut from the installation id, and the other ids must end in the same 32 hex
    // digits, so one token ties the row and the keyring entry together.
    const std::string token = identity.installation_id.substr(std::string("installation.orvel.").size());
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
    EXPECT_EQ(identity.device_id, "device.orvel.desktop." + token);
    EXPECT_EQ(identity.runtime_id, "runtime.orvel.node." + token);
    EXPECT_EQ(identity.service_id, "service.orvel.continuity." + token);
    EXPECT_EQ(identity.public_key.key_id, "key.orvel.desktop." + token);
    EXPECT_EQ(identity.keyring_account, "continuity-signing-" + token);
    EXPECT_EQ(identity.created_at, identity.updated_at);
    // Twenty characters is the length of a UTC time in whole seconds, such as
    // 2026-01-02T03:04:05Z.
    EXPECT_EQ(identity.created_at.size(), 20u);
    const auto public_key = base64url_decode(identity.public_key.value).value();
    // 32 bytes are 256 bits, which at 6 bits a character take 43 characters of base64url without
    // padding. The thumbprint is taken over the decoded bytes, not over this text.
    EXPECT_EQ(identity.public_key.value.size(), 43u);
    EXPECT_EQ(identity.public_key.thumbprint, sha256_hex(std::span<const std::uint8_t>(public_key)));
    const auto secret = store_.load(kInstallationSigningKeyService, identity.keyring_account).value();
    EXPECT_EQ(secret.size(), 43u);
    // The name is written out instead of using the constant, so a change to what new rows store
    // fails here.
    EXPECT_EQ(db().query_scalar<std::string>("SELECT keyring_service FROM ombrel_installation_identity").value(),
              "ORVEL_OS_CONTINUITY_IDENTITY");

    // Equality covers the whole record, timestamps included, and the single store entry shows that
    // the second call made no further key.
    EXPECT_EQ(ensure_installation_identity(db(), true, keys_).value(), identity);
    EXPECT_EQ(store_.entry_count(), 1u);
}

TEST_F(InstallationIdentity, ReadsNothingOnAnEmptyTableAndRefusesANullColumn) {
    EXPECT_FALSE(read_installation_identity(db()).value().has_value());
    EXPECT_EQ(ensure_installation_identity(db(), false, keys_).error(),
              "identity_repair_required: unable to persist installation identity: creation is not allowed");
    // The replacement table has no NOT NULL constraints, so a row can be inserted with just two
    // columns filled. Reading it must give an error, which callers can tell apart from the empty
    // result of a table without rows.
    ASSERT_TRUE(db().execute("CREATE TABLE t AS SELECT * FROM ombrel_installation_identity; "
                             "DROP TABLE ombrel_installation_identity; "
                             "CREATE TABLE ombrel_installation_identity (id TEXT, installation_id TEXT, device_id TEXT, "
                             "runtime_id TEXT, service_id TEXT, public_key_algorithm TEXT, public_key_id TEXT, "
                             "public_key_value TEXT, public_key_thumbprint TEXT, keyring_service TEXT, "
                             "keyring_account TEXT, created_at TEXT, updated_at TEXT); "
                             "INSERT INTO ombrel_installation_identity (id, installation_id) VALUES ('default', 'x')")
                    .has_value());
    EXPECT_TRUE(read_installation_identity(db()).error().starts_with("identity_repair_required: unable to read identity: "));
}

TEST_F(InstallationIdentity, KeyRefusalsLeaveRowAndStoreAsTheyWere) {
    const auto identity = ensure_installation_identity(db(), true, keys_).value();
    const auto stored = store_.load(kInstallationSigningKeyService, identity.keyring_account).value();
    struct Case {
        const char* name;
        std::optional<std::string> secret;  // nothing: the entry is gone
        std::string error;
    };
    // Well formed and of the right length, so it passes the encoding and length checks and fails
    // only on the comparison with the public key in the row.
    const std::string other_key = base64url_encode(std::string(32, 'k'));
    // Plus and slash belong to the standard base64 alphabet but not to base64url. The 31 and 33
    // byte secrets are validly encoded, so their errors come from the decoded length.
    const Case cases[] = {
        {"missing", std::nullopt,
         "identity_repair_required: installation signing key is missing from the OS keyring; re-pair devices after "
         "identity repair"},
        {"padded", stored + "=", "identity_repair_required: signing key encoding is invalid"},
        {"plus", "+" + stored.substr(1), "identity_repair_required: signing key encoding is invalid"},
        {"slash", "/" + stored.substr(1), "identity_repair_required: signing key encoding is invalid"},
        {"31 bytes", base64url_encode(std::string(31, 'k')), "identity_repair_required: signing key has an invalid length"},
        {"33 bytes", base64url_encode(std::string(33, 'k')), "identity_repair_required: signing key has an invalid length"},
        {"other key", other_key,
         "identity_repair_required: OS keyring key does not match the persisted public identity; do not rotate "
         "silently"},
    };
    for (const auto& c : cases) {
        // Each case overwrites or removes the entry itself, so it does not depend on what the case
        // before it left there.
        if (c.secret) ASSERT_TRUE(store_.store(kInstallationSigningKeyService, identity.keyring_account, *c.secret));
        else ASSERT_TRUE(store_.remove(kInstallationSigningKeyService, identity.keyring_account));
        // Creation is allowed here, yet an existing row must not be given a new key: paired
        // devices know the old public key, and a silent change would break their trust in it.
        EXPECT_EQ(ensure_installation_identity(db(), true, keys_).error(), c.error) << c.name;
        // The row is unchanged, and the store still holds exactly what the case put there, so a
        // refusal repairs nothing on either side.
        EXPECT_EQ(read_installation_identity(db()).value(), identity) << c.name;
        if (c.secret) EXPECT_EQ(store_.load(kInstallationSigningKeyService, identity.keyring_account).value(), *c.secret);
        else EXPECT_EQ(store_.entry_count(), 0u);
    }
}

TEST_F(InstallationIdentity, StoreFailuresCarryTheirOwnTexts) {
    struct Case {
        CredentialOperation operation;
        CredentialErrorKind kind;
        std::string error;
    };
    const Case cases[] = {
        {CredentialOperation::store, CredentialErrorKind::store_unavailable, "identity_repair_required: OS keyring unavailable: e"},
        {CredentialOperation::store, CredentialErrorKind::entry_invalid, "identity_repair_required: OS keyring entry failed: e"},
        {CredentialOperation::store, CredentialErrorKind::write_failed, "identity_repair_required: OS keyring write failed: e"},
    };
    // With no row yet, the call has to write a key, and that is where the injected failure
    // strikes. The check for an absent row shows that a failed key write leaves no identity
    // behind, so the next case starts from the same state.
    for (const auto& c : cases) {
        store_.inject_failure(c.operation, CredentialError{c.kind, "e"});
        EXPECT_EQ(ensure_installation_identity(db(), true, keys_).error(), c.error);
        EXPECT_FALSE(read_installation_identity(db()).value().has_value());
        store_.clear_failures();
    }
    // An identity has to exist first, so that the next call reads its key back instead of writing
    // a new one.
    const auto identity = ensure_installation_identity(db(), true, keys_).value();
    store_.inject_failure(CredentialOperation::load, CredentialError{CredentialErrorKind::read_failed, "e"});
    EXPECT_EQ(ensure_installation_identity(db(), true, keys_).error(), "identity_repair_required: OS keyring read failed: e");
    store_.clear_failures();
    store_.inject_failure(CredentialOperation::remove, CredentialError{CredentialErrorKind::delete_failed, "e"});
    EXPECT_EQ(keys_.delete_key(identity.keyring_account).error(), "identity_repair_required: OS keyring cleanup failed: e");
    store_.clear_failures();
    // Deleting an account that has no entry counts as success, so cleanup can be repeated.
    EXPECT_TRUE(keys_.delete_key("continuity-signing-absent").has_value());
}

TEST_F(InstallationIdentity, AFailedInsertDeletesTheKeyItJustWrote) {
    // The trigger makes the database refuse the row while the credential store still works. SQLite
    // passes on the text given to RAISE, which is how boom reaches the end of the error.
    ASSERT_TRUE(db().execute("CREATE TRIGGER refuse BEFORE INSERT ON ombrel_installation_identity "
                             "BEGIN SELECT RAISE(ABORT, 'boom'); END")
                    .has_value());
    EXPECT_EQ(ensure_installation_identity(db(), true, keys_).error(),
              "identity_repair_required: unable to persist installation identity: boom");
    // A key left here would belong to no row, and nothing would name the account it is stored
    // under.
    EXPECT_EQ(store_.entry_count(), 0u);
}

TEST_F(InstallationIdentity, CreationDropsTheKeyAnEarlierBuildStoredWithoutAnIdentity) {
    // This entry sits under a fixed account name without a token. The call below is given the
    // credential store itself instead of keys_, and must remove this entry while adding its own.
    ASSERT_TRUE(store_.store(kInstallationSigningKeyService, "installation-signing-key", base64url_encode(std::string(32, 'o'))));
    const auto identity = ensure_installation_identity(db(), true, store_).value();
    EXPECT_FALSE(store_.contains(kInstallationSigningKeyService, "installation-signing-key"));
    EXPECT_TRUE(store_.contains(kInstallationSigningKeyService, identity.keyring_account));
}

// Two connections racing on a fresh workspace: both get the one row that won.
TEST_F(InstallationIdentity, RacingCallersBothGetTheOneRow) {
    // Thread timing differs from run to run, so several rounds give the race more chances to
    // interleave.
    for (int round = 0; round < 5; ++round) {
        ASSERT_TRUE(db().execute("DELETE FROM ombrel_installation_identity").has_value());
        // Both start as failures, so a thread that never wrote its result shows up as unset in the
        // assertions below.
        std::array<Result<OmbrelInstallationIdentity>, 2> results{fail("unset"), fail("unset")};
        std::vector<std::thread> threads;
        for (auto& result : results)
            threads.emplace_back([&] {
                // Each thread opens its own connection, so the two meet in the database file and
                // not in a shared handle; the key store is shared.
                auto connection = open_workspace_db(workspace_.root()).value();
                result = ensure_installation_identity(connection, true, keys_);
            });
        for (auto& thread : threads) thread.join();
        ASSERT_TRUE(results[0].has_value()) << results[0].error();
        ASSERT_TRUE(results[1].has_value()) << results[1].error();
        // The caller that loses the race must return the winner's row, not the ids it made for
        // itself. The next check confirms that this row is the one in the database.
        EXPECT_EQ(*results[0], *results[1]);
        EXPECT_EQ(*results[0], read_installation_identity(db()).value());
    }
}

// The ids survive the process: two separate runs read back the same identity.
// Runs the body on a thread whose whole stack is `stack`, so what the body's frames
// left behind can be read once it is done.
bool run_on_stack(std::vector<std::uint8_t>& stack, void (*body)(void*), void* argument) {
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) return false;
    // The caller owns this memory and must keep it until the thread has been joined. If the system
    // refuses the buffer, no thread is started and the result is false.
    const bool set = ::pthread_attr_setstack(&attributes, stack.data(), stack.size()) == 0;
    // Lives in this frame while the new thread reads it through a pointer, which holds because a
    // started thread is joined before the function returns.
    struct Call {
        void (*body)(void*);
        void* argument;
    } call{body, argument};
    pthread_t thread;
    const bool started = set && ::pthread_create(
                                    &thread, &attributes,
                                    [](void* given) -> void* {
                                        auto* c = static_cast<Call*>(given);
                                        c->body(c->argument);
                                        return nullptr;
                                    },
                                    &call) == 0;
    ::pthread_attr_destroy(&attributes);
    // The join also orders the thread's last writes before the caller's reading of the stack.
    return started && ::pthread_join(thread, nullptr) == 0;
}

TEST_F(InstallationIdentity, NoCopyOfTheSigningSeedStaysOnTheStackOfTheCallsThatHeldIt) {
    // The bodies are plain function pointers and cannot capture, so inputs and results travel
    // through this one struct. Errors are kept as text and asserted on the test's own thread after
    // the join.
    struct Run {
        WorkspaceDatabase& db;
        platform::CredentialStore& credentials;
        OsKeyringKeyStore& keys;
        std::optional<OmbrelInstallationIdentity> identity;
        std::string failure;
    } run{db(), store_, keys_, std::nullopt, ""};
    // Each call on a fresh stack, page-aligned and far larger than it needs; what its
    // frames leave behind is read once it is done.
    std::vector<std::uint8_t> creating(1 << 20, 0), signing(1 << 20, 0);
    ASSERT_TRUE(run_on_stack(
        creating,
        [](void* given) {
            auto& r = *static_cast<Run*>(given);
            auto identity = ensure_installation_identity(r.db, true, r.credentials);
            if (identity) r.identity = *identity;
            else r.failure = identity.error();
        },
        &run));
    ASSERT_EQ(run.failure, "");
    // The second run signs with the identity left by the first, so the check for an empty failure
    // has to stand between them.
    ASSERT_TRUE(run_on_stack(
        signing,
        [](void* given) {
            auto& r = *static_cast<Run*>(given);
            auto key = with_installation_signing_key(*r.identity, r.keys);
            if (!key) return void(r.failure = key.error());
            auto signature = sign_canonical_json_ed25519(nlohmann::json{{"a", 1}}, *key, r.identity->public_key.key_id);
            if (!signature) r.failure = signature.error();
        },
        &run));
    ASSERT_EQ(run.failure, "");
    // The seed is fetched after both threads have ended and on the test's own stack, so this copy
    // cannot land in the scanned buffers.
    const auto seed = base64url_decode(store_.load(kInstallationSigningKeyService, run.identity->keyring_account).value()).value();
    // std::search finds an empty pattern at the very beginning, so the length is settled before
    // the search.
    ASSERT_EQ(seed.size(), 32u);
    for (const auto* stack : {&creating, &signing}) {
        // Looks for the 32 raw bytes as one unbroken run; reaching the end of the buffer means
        // there is no such copy.
        const auto found = std::search(stack->begin(), stack->end(), seed.begin(), seed.end());
        EXPECT_EQ(found, stack->end()) << (stack == &creating ? "creating" : "signing") << " left the seed at offset "
                                       << found - stack->begin();
    }
}

TEST(InstallationIdentityAcrossRuns, TwoChildProcessesGetTheSameIds) {
    testing::TempFolder folder;
    std::filesystem::create_directories(folder.path() / "system");
    std::vector<std::string> ids;
    // The runs follow one another, since the parent waits for each child. They share nothing but
    // the folder, so equal ids must have come from disk.
    for (int run = 0; run < 2; ++run) {
        const auto out = folder.path() / ("run" + std::to_string(run));
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child leaves through _exit, which skips destructors and exit handlers, so its copy
        // of the test state is not torn down a second time. Exit codes 2 and 3 tell a database
        // failure from an identity failure.
        if (child == 0) {
            auto db = open_workspace_db(folder.path());
            testing::FileCredentialStore store(folder.path() / "keyring");
            if (!db || !ensure_companion_store_tables(*db)) _exit(2);
            auto identity = ensure_installation_identity(*db, true, store);
            if (!identity) _exit(3);
            // The stream is a temporary that closes at the end of this statement. That flush is
            // needed, because _exit would drop whatever was still buffered.
            std::ofstream(out) << identity->installation_id << ' ' << identity->device_id << ' ' << identity->public_key.key_id;
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        std::ifstream in(out);
        ids.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Two empty files would compare equal, so this check keeps the next one meaningful.
    EXPECT_FALSE(ids[0].empty());
    EXPECT_EQ(ids[0], ids[1]);
}

TEST(InstallationSigning, SignsCanonicalBytesWithTheRfc8032Key) {
    // RFC 8032 section 7.1, test 1.
    const auto seed = hex_decode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60").value();
    ed25519::PrivateKey private_key{};
    std::copy(seed.begin(), seed.end(), private_key.begin());
    const auto public_key = ed25519::public_key_from_private(private_key).value();
    const auto record = build_installation_public_key("key.orvel.desktop.x", public_key);
    EXPECT_EQ(record.value, "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo");
    EXPECT_EQ(record.thumbprint, "21fe31dfa154a261626bf854046fd2271b7bed4b6abe45aa58877ef47f9721b9");
    const InstallationSigningKey key(private_key, public_key);
    // The first two inputs differ only in member order and must sign alike. The third has 1.0 in
    // place of 1 and must give another signature, so the canonical form keeps integers and
    // floating-point numbers apart.
    const auto a = sign_canonical_json_ed25519(nlohmann::json::parse(R"({"b":1,"a":2})"), key, "kid").value();
    const auto b = sign_canonical_json_ed25519(nlohmann::json::parse(R"({"a":2,"b":1})"), key, "kid").value();
    const auto c = sign_canonical_json_ed25519(nlohmann::json::parse(R"({"a":2,"b":1.0})"), key, "kid").value();
    EXPECT_EQ(a.dump(), b.dump());
    EXPECT_NE(a["value"], c["value"]);
    EXPECT_EQ(a.begin().key(), "algorithm");
    EXPECT_EQ(a["keyId"], "kid");
    // A signature is 64 bytes, or 512 bits, which take 86 characters of base64url without padding.
    EXPECT_EQ(a["value"].get<std::string>().size(), 86u);
    const auto signature = base64url_decode(a["value"].get<std::string>()).value();
    // Verifying against literal bytes pins the canonical form itself: members sorted by name, with
    // no spaces.
    EXPECT_TRUE(ed25519::verify(public_key, std::string_view(R"({"a":2,"b":1})"), signature));
}

TEST(OmbrelPublicKeyRecord, ReadsOnlyTheFourStringMembers) {
    struct Case {
        const char* json;
        bool valid;
    };
    // An object must have the four members and no others, each a string. The array form gives the
    // same values by position, so one with three elements is refused.
    const Case cases[] = {
        {R"({"algorithm":"Ed25519","keyId":"k","value":"v","thumbprint":"t"})", true},
        {R"(["Ed25519","k","v","t"])", true},
        {R"({"algorithm":"Ed25519","keyId":"k","value":"v","thumbprint":"t","note":"x"})", false},
        {R"({"algorithm":"Ed25519","keyId":"k","value":"v","thumbprint":5})", false},
        {R"({"algorithm":"Ed25519","keyId":"k","value":"v"})", false},
        {R"(["Ed25519","k","v"])", false},
        {R"("Ed25519")", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OmbrelPublicKey_deserialize_value(nlohmann::json::parse(c.json)).has_value(), c.valid) << c.json;
}

TEST(DesktopDescriptors, NameRuntimeAndEndpoints) {
    struct Case {
        std::optional<std::string> computer_name, host_name;
        std::string expected;
    };
    // A set but blank COMPUTERNAME gives the plain name and does not fall back to HOSTNAME. An
    // unset one does fall back, and so does one holding the byte 0xff, which is not valid UTF-8.
    // Names are trimmed, so "  WS-42 " becomes WS-42.
    const Case cases[] = {
        {"  WS-42 ", std::nullopt, "ORVEL OS on WS-42"},
        {"   ", "other", "ORVEL Desktop"},
        {std::nullopt, " box ", "ORVEL OS on box"},
        {std::string("\xff"), "box", "ORVEL OS on box"},
    };
    for (const auto& c : cases) {
        testing::ScopedEnvironment computer("COMPUTERNAME", c.computer_name);
        testing::ScopedEnvironment host("HOSTNAME", c.host_name);
        EXPECT_EQ(desktop_display_name(), c.expected);
    }
    {
        // With neither variable the kernel's host name is used.
        testing::ScopedEnvironment computer("COMPUTERNAME", std::nullopt);
        testing::ScopedEnvironment host("HOSTNAME", std::nullopt);
        // The zero fill leaves a short name terminated.
        char name[256] = {};
        gethostname(name, sizeof name);
        EXPECT_EQ(desktop_display_name(), "ORVEL OS on " + std::string(name));
    }
    OmbrelInstallationIdentity identity;
    identity.device_id = "device.orvel.desktop.x";
    identity.runtime_id = "runtime.orvel.node.x";
    identity.public_key = {"Ed25519", "key.orvel.desktop.x", "v", "t"};
    const auto device = OmbrelDeviceIdentity_serialize(build_desktop_device_identity(identity));
    EXPECT_EQ(device["platform"], "linux");
    EXPECT_EQ(device["kind"], "desktop");
    EXPECT_EQ(device["product"], "orvel");
    // Comparing the dumped text pins the order of the members as well as their values.
    EXPECT_EQ(OmbrelRuntimeIdentity_serialize(build_desktop_runtime_identity(identity)).dump(),
              R"({"runtimeId":"runtime.orvel.node.x","runtimeKind":"orvel-node","version":"0.2.7","agentIds":["quarn"],)"
              R"("capabilities":["pairing.consume","pairing.trust","sync.push","sync.pull","sync.ack"]})");
    // The names in braces, such as {blobId}, must come through as literal text: these paths are
    // templates and are not filled in here.
    EXPECT_EQ(OmbrelContinuityEndpoints_serialize(build_continuity_endpoints()).dump(),
              R"({"bootstrap":"/v1/continuity/pairing/bootstrap","consume":"/v1/continuity/pairing/consume",)"
              R"("trust":"/v1/continuity/pairing/trust","syncPush":"/v1/continuity/sync/push",)"
              R"("syncPull":"/v1/continuity/sync/pull","syncAck":"/v1/continuity/sync/ack",)"
              R"("assetAvatar":"/v1/continuity/asset/avatar/{ref}","blobManifest":"/v1/continuity/sync/blob/manifest",)"
              R"("blobChunkTemplate":"/v1/continuity/sync/blob/{blobId}/chunks/{index}"})");
}

}  // namespace
}  // namespace orvel
