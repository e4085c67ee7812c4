/*
 * Seals texts, opens them again, and checks what is refused on the way. A binding of owner, entity
 * kind, entity id and field name goes into both sealing and opening, and a value opens only under
 * the binding it was sealed with. The stored form is a JSON envelope whose ciphertext is itself a
 * text envelope naming the data key, so the tests look at both layers. Most use the workspace's
 * shared cipher, which keeps its connection, its keys and remembered plaintexts; a fresh cipher
 * over the same database shows that a value opens without that state. The last tests cover the
 * rebinding done by a migration and the reading of payload records.
 */
#include "quarn/store/quarn_field_cipher.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "core/json.h"
#include "core/random.h"
#include "ombrel/crypto/field_at_rest.h"
#include "quarn/quarn_test_workspace.h"
#include "quarn/store/quarn_sealed_payloads.h"

namespace orvel {
namespace {

using testing::QuarnTestWorkspace;

// Every test gets its own workspace, with its own database and credential store.
class QuarnFieldCipherTest : public ::testing::Test {
protected:
    QuarnTestWorkspace workspace;
    // The cipher that the workspace's shared state owns, not a new one: repeated calls in a test
    // meet the same connection, keys and remembered texts.
    const QuarnFieldCipher& cipher() { return *workspace.shared().field_cipher; }
    // The defaults describe one message payload of account.42. A test overrides just the part it
    // wants to differ, so that a refusal can be traced to that part.
    QuarnFieldBinding binding(std::string_view kind = "message", std::string_view id = "quarn.message.1",
                              std::string_view field = "payload", std::string_view owner = "account.42") {
        return build_quarn_field_binding(owner, kind, id, field);
    }
};

// The empty text is included: it has to open as an empty text and not as an error.
TEST_F(QuarnFieldCipherTest, RoundTripsAnyText) {
    for (std::string_view text : {"", "plain", "with \"quotes\" and \\ backslash", "non-ASCII: \xc3\xa9\xe2\x82\xac \xf0\x9f\x99\x82",
                                  "{\"json\":[1,2]}"}) {
        auto sealed = seal_quarn_field(cipher(), binding(), text);
        ASSERT_TRUE(sealed) << sealed.error();
        auto opened = open_quarn_sealed_field(cipher(), binding(), *sealed);
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(*opened, text);
    }
}

// The cipher can look up a plaintext by binding and stored text. If the lookup compared only a
// part or a sample of a long text, two values could be confused and the wrong plaintext returned.
TEST_F(QuarnFieldCipherTest, RememberedTextsThatDifferInAnyByteAreKeptApart) {
    // Long stored texts alike but for one byte, wherever it is.
    const std::string base(2000, 'x');
    std::vector<std::string> stored;
    // The changed byte stands at the start, at the end, around the middle and in between, so that
    // a comparison skipping a stretch of the text is likely to be caught.
    for (std::size_t at : {0u, 100u, 300u, 700u, 999u, 1000u, 1500u, 1999u}) {
        stored.push_back(base);
        stored.back()[at] = 'y';
    }
    stored.push_back(base);
    // All nine texts are remembered before the first is looked up. Had two shared an entry, the
    // later one would have replaced the earlier, and the numbers would no longer match.
    for (std::size_t i = 0; i < stored.size(); ++i)
        cipher().remember_plaintext(binding(), stored[i], "plain " + std::to_string(i));
    for (std::size_t i = 0; i < stored.size(); ++i)
        EXPECT_EQ(cipher().remembered_plaintext(binding(), stored[i]), "plain " + std::to_string(i)) << i;
    // A text one byte longer is not found, nor is a known text under the binding of another
    // message.
    EXPECT_FALSE(cipher().remembered_plaintext(binding(), base + "x"));
    EXPECT_FALSE(cipher().remembered_plaintext(binding("message", "quarn.message.2"), base));
}

// The cipher keeps its connection and keys between calls; threads sharing it take
// turns, and what it sealed opens with a fresh cipher over the same database.
TEST_F(QuarnFieldCipherTest, ThreadsShareOneCipherAndAFreshCipherOpensTheirValues) {
    // Six threads seal and open 40 values each through one cipher.
    constexpr int kThreads = 6;
    constexpr int kRounds = 40;
    std::vector<std::vector<std::string>> sealed(kThreads);
    // Each thread writes only to its own element of these two vectors, which are sized before the
    // threads start, so no lock is needed.
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const std::string id = "quarn.message." + std::to_string(t) + "." + std::to_string(i);
                auto value = seal_quarn_field(cipher(), binding("message", id), "text " + id);
                // Ends the thread at its first failure and leaves the cause in its slot; the main
                // thread does the checking after the join.
                if (!value) return void(errors[t] = value.error());
                auto opened = open_quarn_sealed_field(cipher(), binding("message", id), *value);
                if (!opened || *opened != "text " + id) return void(errors[t] = opened ? *opened : opened.error());
                sealed[t].push_back(std::move(*value));
            }
        });
    // The results may be read only after every thread has ended.
    for (auto& thread : threads) thread.join();
    for (const auto& error : errors) EXPECT_EQ(error, "");

    // This cipher has not seen any of the values, so it has to get the key from the database and
    // the credential store and really decrypt.
    QuarnPlatformFieldCipher fresh(workspace.shared().database_path, workspace.credentials());
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(sealed[t].size(), static_cast<std::size_t>(kRounds));
        // A sample is enough here: rounds 0, 13, 26 and 39, which include the first and the last.
        for (int i = 0; i < kRounds; i += 13) {
            const std::string id = "quarn.message." + std::to_string(t) + "." + std::to_string(i);
            auto opened = open_quarn_sealed_field(fresh, binding("message", id), sealed[t][i]);
            ASSERT_TRUE(opened) << opened.error();
            EXPECT_EQ(*opened, "text " + id);
        }
    }
}

// The key id under which a stored envelope text was sealed.
std::string sealing_key_id(const std::string& stored) {
    // The key id in the outer JSON is a fixed label, so the real one is taken from the envelope
    // inside the ciphertext. A text that cannot be read gives an "unreadable" answer with its
    // cause, which then shows up in the failed comparison.
    auto field = read_quarn_sealed_field_json(stored);
    if (!field) return "unreadable: " + field.error();
    auto envelope = parse_field_at_rest_text(field->ciphertext);
    return envelope ? envelope->key_id : "unreadable: " + envelope.error();
}

// The cipher keeps its connection between seals; a key rotation committed by
// another process meanwhile is what the next seal uses, and what the old key
// sealed still opens while that key is decrypt-only.
TEST_F(QuarnFieldCipherTest, SealAfterARotationInAnotherProcessUsesTheNewKey) {
    // This seal comes first so that the cipher already holds a connection and a key when the
    // rotation happens. Without it the later seal could pass simply by reading the keys for the
    // first time.
    auto before = seal_quarn_field(cipher(), binding("message", "quarn.message.before"), "before");
    ASSERT_TRUE(before) << before.error();
    const std::string old_key = sealing_key_id(*before);
    ASSERT_TRUE(old_key.starts_with(kContinuityDataKeyIdPrefix)) << old_key;

    // The same digits end both the key id and the keyring account, each after its own prefix.
    const std::string digits = "0123456789abcdef0123456789abcdef";
    const std::string new_key = std::string(kContinuityDataKeyIdPrefix) + digits;
    const std::string account = std::string(kContinuityDataKeyringAccountPrefix) + digits;
    ContinuityDataKeyStore keys(workspace.credentials());
    // The secret is stored before the database names the key as active, so a cipher that sees the
    // new row can also load its key.
    ASSERT_TRUE(keys.write_key(account, StoredKey{random_array<32>()}));

    // A real second process is used because its commit reaches the cipher through the database
    // file alone, with no memory shared.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child opens its own connection; a SQLite connection must not be carried across a
        // fork.
        auto db = db::Connection::open(workspace.database_path());
        // The chain stops at the first step that fails, so COMMIT is reached only if the rest
        // succeeded. The old key is retired and the new one added in one transaction, and no
        // reader sees a moment with no active key or with two.
        const bool rotated =
            db && db->set_busy_timeout(5000) && db->execute("BEGIN IMMEDIATE") &&
            db->run("UPDATE ombrel_continuity_crypto_keys SET status = 'decrypt_only' WHERE status = 'active'") &&
            db->run("INSERT INTO ombrel_continuity_crypto_keys (key_id, keyring_service, keyring_account, algorithm, "
                    "status, created_at) VALUES (?1, ?2, ?3, 'AES-256-GCM', 'active', '2026-01-01T00:00:00Z')",
                    new_key, kContinuityDataKeyService, account) &&
            db->execute("COMMIT");
        // Leaves without running the exit handlers and destructors copied from the parent, which
        // would otherwise act on the test's workspace and report from the child as well.
        _exit(rotated ? 0 : 1);
    }
    int status = 0;
    // Waits for the child to end, so the rotation is committed before the next seal. The exit code
    // has a meaning only when the child exited normally, hence WIFEXITED first.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    auto after = seal_quarn_field(cipher(), binding("message", "quarn.message.after"), "after");
    ASSERT_TRUE(after) << after.error();
    // A cipher that trusted its kept key without looking at the database again would still name
    // the old key here.
    EXPECT_EQ(sealing_key_id(*after), new_key);
    // A cipher without remembered plaintexts opens both values, which needs the decrypt-only key
    // for the first and the active key for the second.
    QuarnPlatformFieldCipher fresh(workspace.shared().database_path, workspace.credentials());
    auto opened_before = open_quarn_sealed_field(fresh, binding("message", "quarn.message.before"), *before);
    auto opened_after = open_quarn_sealed_field(fresh, binding("message", "quarn.message.after"), *after);
    ASSERT_TRUE(opened_before && opened_after);
    EXPECT_EQ(*opened_before, "before");
    EXPECT_EQ(*opened_after, "after");
}

// One sealed value is opened under bindings that differ from its own in one part. Where the
// refusal happens depends on the part, and so does the message.
TEST_F(QuarnFieldCipherTest, ValueMovedElsewhereFailsClosed) {
    auto sealed = seal_quarn_field(cipher(), binding(), "secret text");
    ASSERT_TRUE(sealed) << sealed.error();
    struct Case {
        QuarnFieldBinding moved;
        std::string_view error;
    };
    // A changed id, field or kind is found by the authentication of the ciphertext. Another
    // account is refused for the envelope, which names its owner. An account number with a leading
    // zero and a blank kind are refused as bindings.
    const Case cases[] = {
        {binding("message", "quarn.message.2"), "Quarn field authentication failed closed"},
        {binding("message", "quarn.message.1", "title"), "Quarn field authentication failed closed"},
        {binding("receipt", "quarn.message.1"), "Quarn field authentication failed closed"},
        {binding("message", "quarn.message.1", "payload", "account.43"),
         "Quarn sealed field is not a supported production envelope"},
        {binding("message", "quarn.message.1", "payload", "account.042"), "Quarn field cipher context is invalid"},
        {binding(" ", "quarn.message.1"), "Quarn field cipher context is invalid"},
    };
    for (const auto& c : cases) {
        auto opened = open_quarn_sealed_field(cipher(), c.moved, *sealed);
        ASSERT_FALSE(opened) << c.moved.entity_kind << "/" << c.moved.entity_id;
        EXPECT_EQ(opened.error(), c.error) << c.moved.entity_kind << "/" << c.moved.entity_id;
        // The error text must not carry any of the plaintext.
        EXPECT_EQ(opened.error().find("secret"), std::string::npos);
    }
    // The builder sets the domain, so it is changed by hand here; sealing checks the binding too,
    // not just opening.
    auto wrong_domain = binding();
    wrong_domain.domain = "memory";
    EXPECT_EQ(seal_quarn_field(cipher(), wrong_domain, "x").error(), "Quarn field cipher context is invalid");
}

// Equal texts under one binding give different envelopes, so stored values do not show that two
// fields hold the same text.
TEST_F(QuarnFieldCipherTest, EnvelopeHasFixedKeyOrderAndFreshNonces) {
    auto first = seal_quarn_field(cipher(), binding(), "same");
    auto second = seal_quarn_field(cipher(), binding(), "same");
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    // The outer nonce is a fixed marker, because the nonce in use travels inside the ciphertext.
    // The whole beginning is compared, since the reader has a direct path for exactly this order
    // and spacing.
    const std::string prefix =
        "{\"accountRef\":\"account.42\",\"algorithm\":\"AES-256-GCM/orvel-field:v3\","
        "\"keyId\":\"platform-continuity-data\",\"nonce\":\"embedded-authenticated-envelope\","
        "\"ciphertext\":\"orvel-field:v3:";
    EXPECT_TRUE(first->starts_with(prefix)) << *first;
    // An absent owner is written as null and its key is kept.
    EXPECT_EQ(write_quarn_sealed_field_json({std::nullopt, "a", "k", "n", "c"}),
              "{\"accountRef\":null,\"algorithm\":\"a\",\"keyId\":\"k\",\"nonce\":\"n\",\"ciphertext\":\"c\"}");
}

// Texts in exactly the written form can be read directly, and others go through the JSON parser.
// Which way a text takes must not change the fields read from it or whether it is refused.
TEST_F(QuarnFieldCipherTest, EnvelopeTextsNearTheWrittenFormReadAsJsonReadsThem) {
    struct Case {
        std::string text;
        std::optional<QuarnSealedField> field;  // none: refused
    };
    const QuarnSealedField plain{"account.42", "a", "k", "n", "c"};
    const Case cases[] = {
        {R"({"accountRef":"account.42","algorithm":"a","keyId":"k","nonce":"n","ciphertext":"c"})", plain},
        {R"({"accountRef":null,"algorithm":"a","keyId":"k","nonce":"n","ciphertext":"c"})",
         QuarnSealedField{std::nullopt, "a", "k", "n", "c"}},
        // Escapes, other orders, spaces and extra keys go through the parser to the same fields.
        {R"({"accountRef":"account.42","algorithm":"\u0061","keyId":"k","nonce":"n","ciphertext":"c"})", plain},
        {R"({"algorithm":"a","accountRef":"account.42","keyId":"k","nonce":"n","ciphertext":"c"})", plain},
        {R"({"accountRef": "account.42","algorithm":"a","keyId":"k","nonce":"n","ciphertext":"c"})", plain},
        {R"({"accountRef":"account.42","algorithm":"a","keyId":"k","nonce":"n","ciphertext":"c","x":1})", plain},
        {R"({"accountRef":"account.42","algorithm":"a\"b","keyId":"k","nonce":"n","ciphertext":"c"})",
         QuarnSealedField{"account.42", "a\"b", "k", "n", "c"}},
        // And what the parser refuses stays refused.
        {R"({"accountRef":"account.42","algorithm":"a","keyId":"k","nonce":"n","ciphertext":"c"}x)", std::nullopt},
        {R"({"accountRef":"account.42","algorithm":"a","keyId":"k","nonce":"n","ciphertext":"c","nonce":"n"})",
         std::nullopt},
        {R"({"accountRef":"account.42","algorithm":"a","keyId":"k","nonce":"n"})", std::nullopt},
        {R"({"accountRef":"account.42","algorithm":"a","keyId":"k","nonce":"n","ciphertext":"c)", std::nullopt},
        {"{\"accountRef\":\"account.42\",\"algorithm\":\"a\",\"keyId\":\"k\",\"nonce\":\"n\",\"ciphertext\":\"c\xff\"}",
         std::nullopt},
    };
    for (const auto& c : cases) {
        auto read = read_quarn_sealed_field_json(c.text);
        // Checks first that the text was accepted or refused as expected; a refused one has no
        // fields to compare.
        ASSERT_EQ(read.has_value(), c.field.has_value()) << c.text;
        if (!read) continue;
        EXPECT_EQ(read->account_ref, c.field->account_ref) << c.text;
        EXPECT_EQ(read->algorithm, c.field->algorithm) << c.text;
        EXPECT_EQ(read->key_id, c.field->key_id) << c.text;
        EXPECT_EQ(read->nonce, c.field->nonce) << c.text;
        EXPECT_EQ(read->ciphertext, c.field->ciphertext) << c.text;
    }
}

// Eight inserts at ten places give 80 texts, compared with the same text built by hand.
TEST_F(QuarnFieldCipherTest, ALongCiphertextReadsTheSameWhereverABytePastThePlainOnesStands) {
    // The written form is checked eight bytes at a time: each kind of byte it
    // leaves to the parser, at each place in and around a word.
    const std::string plain(40, 'A');
    // The first member is what stands in the JSON text, the second what it must read as: a
    // backslash and an n, for example, become one line feed.
    struct Insert {
        std::string_view written, read;  // read empty: refused
    };
    // The first five must be accepted, two of them with bytes from 0x7f up and three as escapes.
    // The last three are refused: raw control characters are not allowed in a JSON string, and
    // 0xff is not valid UTF-8.
    const Insert inserts[] = {
        {"\x7f", "\x7f"}, {"\xc3\xa9", "\xc3\xa9"}, {"\\\"", "\""}, {"\\\\", "\\"}, {"\\n", "\n"},
        {"\t", ""}, {"\x1f", ""}, {"\xff", ""},
    };
    for (const auto& insert : inserts) {
        // The places are the start, both sides of multiples of eight, and the end. At 39 the
        // insert stands before the last A, at 40 after it, next to the closing quote.
        for (std::size_t at : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 31u, 39u, 40u}) {
            const std::string ciphertext = plain.substr(0, at) + std::string(insert.written) + plain.substr(at);
            const std::string text = R"({"accountRef":"account.42","algorithm":"a","keyId":"k","nonce":"n","ciphertext":")" +
                                     ciphertext + "\"}";
            auto read = read_quarn_sealed_field_json(text);
            // Some inserts are control characters or invalid UTF-8, so the text is printed in
            // escaped form.
            const std::string where = ::testing::PrintToString(text);
            // Empty can stand for refusal because no accepted insert reads as nothing.
            if (insert.read.empty()) {
                EXPECT_FALSE(read) << where;
                continue;
            }
            ASSERT_TRUE(read) << where << ": " << read.error();
            EXPECT_EQ(read->ciphertext, plain.substr(0, at) + std::string(insert.read) + plain.substr(at)) << where;
        }
    }
}

// Separates two refusals: a text that does not have the envelope's shape is invalid, while one
// with all its keys but a blank value is incomplete.
TEST_F(QuarnFieldCipherTest, StoredTextThatIsNoEnvelopeIsRefused) {
    auto sealed = seal_quarn_field(cipher(), binding(), "x");
    ASSERT_TRUE(sealed);
    // Starting from a real envelope makes the blank nonce its one difference, so the last case
    // cannot fail for another reason.
    auto blank_nonce = read_quarn_sealed_field_json(*sealed);
    ASSERT_TRUE(blank_nonce);
    blank_nonce->nonce = "   ";
    struct Case {
        std::string stored;
        std::string_view error;
    };
    // Besides an empty object and an array, text after the object and a repeated key are refused.
    const Case cases[] = {
        {"{}", "Quarn sealed field envelope is invalid"},
        {*sealed + " x", "Quarn sealed field envelope is invalid"},
        {"[1]", "Quarn sealed field envelope is invalid"},
        {"{\"algorithm\":\"a\",\"algorithm\":\"a\",\"keyId\":\"k\",\"nonce\":\"n\",\"ciphertext\":\"c\"}",
         "Quarn sealed field envelope is invalid"},
        {write_quarn_sealed_field_json(*blank_nonce), "Quarn sealed field envelope is incomplete"},
    };
    for (const auto& c : cases) {
        auto opened = open_quarn_sealed_field(cipher(), binding(), c.stored);
        ASSERT_FALSE(opened) << c.stored;
        EXPECT_EQ(opened.error(), c.error) << c.stored;
    }
    // White space around the object and unknown keys are accepted.
    auto padded = "  " + sealed->substr(0, sealed->size() - 1) + ",\"extra\":1}\n";
    auto opened = open_quarn_sealed_field(cipher(), binding(), padded);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, "x");
}

// The migration takes the row's owner as an argument of its own and compares it with the binding
// and the envelope. It may fill in an owner that is absent, but does not replace one that differs.
TEST_F(QuarnFieldCipherTest, MigrationRebindsOnlyWithinTheRowOwner) {
    auto db = workspace.connection();
    ContinuityDataKeyStore keys(workspace.credentials());
    auto sealed = seal_quarn_field(cipher(), binding(), "value");
    ASSERT_TRUE(sealed);
    auto field = *read_quarn_sealed_field_json(*sealed);

    // Already account-bound: returned byte for byte.
    auto same = open_quarn_sealed_field_for_migration(db, keys, "account.42", binding(), *sealed);
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ(*same, *sealed);

    // v3 without accountRef: bound to the row owner, and then it opens.
    auto unbound = field;
    // What remains is a valid ciphertext in an envelope that does not say whose it is.
    unbound.account_ref.reset();
    auto rebound = open_quarn_sealed_field_for_migration(db, keys, "account.42", binding(),
                                                         write_quarn_sealed_field_json(unbound));
    ASSERT_TRUE(rebound) << rebound.error();
    // Equal to the original byte for byte: the owner was added and the ciphertext kept. Sealing
    // anew would have used another nonce and given a different text.
    EXPECT_EQ(*rebound, *sealed);
    // An ordinary open does not accept the unbound form, so such a value has to be migrated before
    // it can be read.
    EXPECT_FALSE(open_quarn_sealed_field(cipher(), binding(), write_quarn_sealed_field_json(unbound)));

    struct Case {
        std::string owner;
        QuarnSealedField stored;
        std::string_view error;
    };
    // An absent owner is filled in under the v3 label, but not under v2: there it counts as an
    // owner that does not match.
    auto v2_unbound = unbound;
    v2_unbound.algorithm = "AES-256-GCM/orvel-field:v2";
    auto other_label = field;
    other_label.algorithm = "AES-256-GCM/orvel-field:v9";
    auto other_length = field;
    // The label without its format part is shorter than the known ones and is refused as well.
    other_length.algorithm = "AES-256-GCM";
    auto other_key = field;
    other_key.key_id = "another-key";
    auto other_owner = field;
    other_owner.account_ref = "account.43";
    // Each stored field departs from an accepted one in its owner, algorithm or key id. The last
    // case keeps the field intact and passes another row owner, account.43, while the binding and
    // the envelope say account.42.
    const Case cases[] = {
        {"account.42", v2_unbound, "Quarn migration sealed field owner does not match its row"},
        {"account.42", other_label, "Quarn migration sealed field algorithm is unsupported"},
        {"account.42", other_length, "Quarn migration sealed field algorithm is unsupported"},
        {"account.42", other_key, "Quarn migration sealed field metadata is unsupported"},
        {"account.42", other_owner, "Quarn migration sealed field owner does not match its row"},
        {"account.43", field, "Quarn migration account owner does not match its row"},
    };
    for (const auto& c : cases) {
        auto result = open_quarn_sealed_field_for_migration(db, keys, c.owner, binding(),
                                                            write_quarn_sealed_field_json(c.stored));
        ASSERT_FALSE(result) << c.error;
        EXPECT_EQ(result.error(), c.error);
    }
    // The argument and the binding agree here, so what is refused is the form of the account
    // number, with its leading zero.
    auto bad_owner = build_quarn_field_binding("account.042", "message", "quarn.message.1", "payload");
    EXPECT_EQ(open_quarn_sealed_field_for_migration(db, keys, "account.042", bad_owner, *sealed).error(),
              "Quarn migration row owner is not canonical");
    EXPECT_EQ(open_quarn_sealed_field_for_migration(db, keys, "account.42", binding(), "{}").error(),
              "Quarn migration sealed field envelope is invalid");
    // Moved to another row: the inner authentication fails.
    EXPECT_FALSE(open_quarn_sealed_field_for_migration(db, keys, "account.42", binding("message", "quarn.message.9"),
                                                       *sealed));
}

// The payload readers accept keys they do not know, but refuse a required key that is absent, a
// repeated key and text after the object.
TEST_F(QuarnFieldCipherTest, PayloadRecordsReadStrictly) {
    // Absent values are written as null, so the record has the same keys whether they are set or
    // not.
    EXPECT_EQ(write_payload_json(IdentityPayload{"Quarn", std::nullopt, std::nullopt, "calm"}),
              "{\"displayName\":\"Quarn\",\"avatarUri\":null,\"voice\":null,\"personality\":\"calm\"}");
    EXPECT_EQ(write_optional_text_json(std::nullopt), "null");
    EXPECT_EQ(write_optional_text_json("abc"), "\"abc\"");

    // Only the arguments are required: an absent output reads as JSON null and an absent error
    // message as none.
    auto only_arguments = read_tool_call_payload("{\"arguments\":{\"a\":1}}");
    ASSERT_TRUE(only_arguments);
    EXPECT_TRUE(only_arguments->output.is_null());
    EXPECT_FALSE(only_arguments->error_message);
    // A null is a value like any other for the arguments; leaving the key out is what is refused,
    // as the first case of the loop below shows.
    auto null_arguments = read_tool_call_payload("{\"arguments\":null}");
    ASSERT_TRUE(null_arguments);
    EXPECT_TRUE(null_arguments->arguments.is_null());
    auto extra = read_conversation_payload("{\"title\":\"t\",\"extra\":true}");
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->title, "t");

    for (std::string_view bad : {"{\"output\":1}", "[]", "{\"arguments\":1} x", "{\"arguments\":1,\"arguments\":2}"})
        EXPECT_EQ(read_tool_call_payload(bad).error(), kQuarnPayloadInvalid) << bad;
    // The proof may be null but its key must be there, as this line and the next show together.
    EXPECT_EQ(read_receipt_payload("{\"summary\":\"s\"}").error(), kQuarnPayloadInvalid);
    EXPECT_TRUE(read_receipt_payload("{\"summary\":\"s\",\"proof\":null}"));
    EXPECT_EQ(read_message_payload("[\"content\"]").error(), kQuarnPayloadInvalid);
    EXPECT_EQ(read_optional_text_payload("{}").error(), kQuarnPayloadInvalid);
    // A stored null is a successful read of no text, which differs from the error given for an
    // object.
    EXPECT_EQ(read_optional_text_payload("null").value(), std::nullopt);
}

}  // namespace
}  // namespace orvel
