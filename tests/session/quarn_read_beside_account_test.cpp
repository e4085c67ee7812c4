#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "artifacts/artifact_content_hash.h"
#include "artifacts/artifact_record.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "platform/credential_store.h"
#include "session/sign_in/sign_in_test_support.h"
#include "session/sign_out.h"

namespace orvel::testing {
namespace {

// The workspace's credential store, whose next read of a continuity data key,
// once armed, waits until let go: a Quarn read reads its key when its proof of
// the rows begins, so the read is held inside that proof.
class HeldDataKeyRead final : public platform::CredentialStore {
public:
    explicit HeldDataKeyRead(platform::CredentialStore& inner) : inner_(inner) {}

    platform::CredentialStatus open() override { return inner_.open(); }
    platform::CredentialResult<std::string> load(std::string_view service, std::string_view user) override {
        if (service == kContinuityDataKeyService) {
            std::unique_lock lock(mutex_);
            if (armed_) {
                armed_ = false;
                held_ = true;
                changed_.notify_all();
                changed_.wait(lock, [&] { return !held_; });
            }
        }
        return inner_.load(service, user);
    }
    platform::CredentialStatus store(std::string_view service, std::string_view user, std::string_view secret) override {
        return inner_.store(service, user, secret);
    }
    platform::CredentialStatus remove(std::string_view service, std::string_view user) override {
        return inner_.remove(service, user);
    }

    void arm() {
        std::lock_guard lock(mutex_);
        armed_ = true;
    }
    bool wait_until_held() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return held_; });
    }
    void let_go() {
        std::lock_guard lock(mutex_);
        armed_ = held_ = false;
        changed_.notify_all();
    }

private:
    platform::CredentialStore& inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool armed_ = false, held_ = false;
};

// Signed in as account 7 through the command, with a conversation of its own;
// each call goes through the dispatcher as the page makes it, on a thread of
// its own so that the test can see whether it answers while a read is held.
class QuarnReadBesideAccount : public SignInTest {
protected:
    void SetUp() override {
        ASSERT_FALSE(sign_in("seven@example.test", "pw-7").is_error);
        const auto made = harness.call("create_quarn_conversation", R"({"input":{"title":"Seven's garage"}})");
        ASSERT_FALSE(made.is_error) << made.json;
        // The first opening in this process does its upkeep alone; the next reads share.
        ASSERT_FALSE(harness.call("read_quarn_runtime_snapshot").is_error);
    }
    void TearDown() override { held.let_go(); }

    std::future<CommandReply> ask(std::string name, std::string arguments = "{}") {
        return std::async(std::launch::async, [this, name = std::move(name), arguments = std::move(arguments)] {
            std::promise<CommandReply> answered;
            auto reply = answered.get_future();
            harness.dispatcher.dispatch(name, arguments, "main",
                                        [&answered](CommandReply given) { answered.set_value(std::move(given)); });
            return reply.get();
        });
    }
    static bool answers(std::future<CommandReply>& reply) {
        return reply.wait_for(kPatience) == std::future_status::ready;
    }

    static std::string document_request() {
        artifacts::ArtifactRecord record;
        record.artifact_id = "doc.desk.beside";
        record.kind = artifacts::ArtifactKind::document;
        record.title = "Written beside a read";
        record.blocks = {{"block.1", "paragraph", "Ship on Friday.", false, {}}};
        record.provenance.source_kind = "user";
        record.revision = 1;
        record.created_at = record.updated_at = "2026-03-01T09:00:00.000Z";
        record.content_hash = artifacts::compute_artifact_content_hash(record).value();
        return nlohmann::json{{"request",
                               {{"record", artifacts::ArtifactRecord_to_json_value(record)},
                                {"expectedRevision", 0},
                                {"expectedContentHash", nullptr}}}}
            .dump();
    }

    HeldDataKeyRead held{ws.credentials()};
    platform::ScopedCredentialStoreForTesting holding{std::shared_ptr<platform::CredentialStore>(
        std::shared_ptr<void>(), &held)};
};

// The proof of every row is the long part of a Quarn read; an Overwatch append
// and a document save answer while a read is held inside it, and the read
// answers in full once let go.
TEST_F(QuarnReadBesideAccount, WritesAnswerWhileAReadIsInsideItsProof) {
    held.arm();
    auto read = ask("read_quarn_runtime_snapshot");
    ASSERT_TRUE(held.wait_until_held()) << "the read never reached its proof";

    auto append = ask("append_overwatch_work_event",
                      nlohmann::json{{"request",
                                      {{"workId", "work.beside"},
                                       {"idempotencyKey", "key.beside"},
                                       {"actorId", "agent.beside"},
                                       {"event", {{"type", "lifecycle_observed"}, {"state", "active"}}}}}}
                          .dump());
    auto save = ask("write_artifact_record", document_request());
    const bool appended = answers(append), saved = answers(save);
    held.let_go();
    ASSERT_TRUE(appended) << "the append waited for the read's proof";
    ASSERT_TRUE(saved) << "the save waited for the read's proof";
    EXPECT_FALSE(append.get().is_error);
    const auto written = save.get();
    ASSERT_FALSE(written.is_error) << written.json;
    EXPECT_EQ(nlohmann::json::parse(written.json)["applied"], true) << written.json;

    ASSERT_TRUE(answers(read));
    const auto snapshot = read.get();
    ASSERT_FALSE(snapshot.is_error) << snapshot.json;
    EXPECT_NE(snapshot.json.find("Seven's garage"), std::string::npos) << snapshot.json;
}

// A change of who is signed in no longer waits for a read held inside its
// proof, and the read then answers the change, never what it found of the
// account that left.
TEST_F(QuarnReadBesideAccount, AnAccountChangeDuringAReadRefusesTheRead) {
    struct Case {
        std::string_view change;
        std::string_view refusal;
    };
    const Case cases[] = {
        // Another account signs in through the page while the read goes on.
        {"another account signs in", kAccountAuthorityChangedRetry},
        // The sign-out itself, as a caller outside the page's call order makes it.
        {"the account signs out", kAccountAuthoritySignInRequired},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(std::string(each.change));
        if (each.refusal == kAccountAuthoritySignInRequired) {
            // Back as account 7 after the first case.
            ASSERT_FALSE(sign_in("seven@example.test", "pw-7").is_error);
            ASSERT_FALSE(harness.call("read_quarn_runtime_snapshot").is_error);
        }
        held.arm();
        auto read = ask("read_quarn_runtime_snapshot");
        ASSERT_TRUE(held.wait_until_held()) << "the read never reached its proof";

        auto change = std::async(std::launch::async, [&]() -> Status {
            if (each.refusal == kAccountAuthoritySignInRequired) {
                auto& states = harness.states;
                TRY(sign_out_account(*states.find<MemoryCommandState>(), *states.find<QuarnCommandState>(),
                                     *states.find<PellionRuntime>()));
                return {};
            }
            const auto reply = harness.call("sign_in_account", input("eight@example.test", "pw-8"));
            if (reply.is_error) return fail(reply.json);
            return {};
        });
        const bool changed = change.wait_for(kPatience) == std::future_status::ready;
        held.let_go();
        ASSERT_TRUE(changed) << "the change waited for the read's proof";
        const auto done = change.get();
        ASSERT_TRUE(done) << done.error();

        ASSERT_TRUE(answers(read));
        const auto refused = read.get();
        EXPECT_EQ(rejection_text(refused), each.refusal) << refused.json;
        EXPECT_EQ(refused.json.find("Seven's garage"), std::string::npos);
    }
}

}  // namespace
}  // namespace orvel::testing
