/*
 * Seals, opens and re-seals single field values and checks the associated data that ties each to
 * its place. Version 3 is bound to an account; the legacy versions 1 and 2 are accepted only under
 * a binding without one, and re-sealing leads from them to version 3. Most tests seal under the
 * binding from ledger_payload_binding, then open with that binding or an altered copy, sharing the
 * fixture's connection and keys. Refusals are compared by error code, which keeps a lost key and
 * content that is not JSON apart from a value that does not match.
 */
#include "ombrel/crypto/field_at_rest.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "continuity_crypto_fixture.h"
#include "core/base64url.h"
#include "ombrel/phone_client.h"

namespace orvel {
namespace {

using testing::ContinuityCryptoTest;
using testing::is_continuity_crypto_error;
using testing::ledger_payload_binding;
using testing::without_account;

using FieldAtRest = ContinuityCryptoTest;

// Fills only the members that identify the value and leaves key id, nonce and ciphertext for the
// caller. The envelope holds a plain revision and device, so an unset one becomes 0 or the empty
// string; the account stays optional.
ProtectedEnvelope envelope_of(const ProtectedFieldBinding& binding, std::int64_t version) {
    ProtectedEnvelope envelope;
    envelope.version = version;
    envelope.account_ref = binding.account_ref;
    envelope.scope = binding.scope;
    envelope.record_id = binding.record_id;
    envelope.domain = binding.domain;
    envelope.revision = binding.revision.value_or(0);
    envelope.device_id = binding.device_id.value_or("");
    envelope.field = binding.field;
    return envelope;
}

// A text that does not parse fails the test but still returns an empty envelope, so a caller can
// go on without touching a missing value.
ProtectedEnvelope parsed(std::string_view text) {
    auto envelope = parse_field_at_rest_text(text);
    EXPECT_TRUE(envelope) << text;
    return envelope.value_or(ProtectedEnvelope{});
}

// Puts any prefix before any envelope, so that the two can disagree. write_protected_envelope_text
// is no use for that, as its prefix follows the envelope's version.
std::string with_prefix(std::string_view prefix, const ProtectedEnvelope& envelope) {
    return std::string(prefix) + base64url_encode(ProtectedEnvelope_to_json_bytes(envelope));
}

TEST(FieldAtRestAssociatedData, JoinsTheBoundMembersPerVersion) {
    // The s suffix below keeps the zero bytes, where a plain C string would end at the first. In
    // these literals "\0" must not be followed by an octal digit: "\0-3" is a zero byte and "-3",
    // but "\03" would be a single byte.
    const auto envelope = envelope_of(ledger_payload_binding(), 3);
    using namespace std::string_literals;
    // One zero byte stands between members and none at the end. Version 3 starts with its label
    // and the account; version 2 has its own label and no account; version 1 has another label and
    // neither account nor scope.
    EXPECT_EQ(field_at_rest_v3_associated_data(envelope).value_or(""),
              "vaskerune.orvel.field-at-rest.v3\0account.7\0continuity\0evt.a\0memory\0-3\0device.x\0payload"s);
    // The envelope itself says version 3, so the layout is chosen by the argument and not by the
    // member.
    EXPECT_EQ(legacy_field_at_rest_associated_data(envelope, 2).value_or(""),
              "vaskerune.orvel.field-at-rest.v2\0continuity\0evt.a\0memory\0-3\0device.x\0payload"s);
    EXPECT_EQ(legacy_field_at_rest_associated_data(envelope, 1).value_or(""),
              "vaskerune.continuity.at-rest.v1\0evt.a\0memory\0-3\0device.x\0payload"s);
    // Only 1 and 2 are legacy layouts. Version 3 is refused here too, which keeps an account-bound
    // envelope from being given associated data that lacks its account.
    for (std::int64_t version : {0, 3, 4}) {
        auto refused = legacy_field_at_rest_associated_data(envelope, version);
        ASSERT_FALSE(refused) << version;
        EXPECT_EQ(refused.error(), kContinuityAuthenticationFailed);
    }
}

TEST(FieldAtRestPrefix, ComparesBytesExactly) {
    struct Case {
        std::string_view text;
        bool has_prefix;
    };
    // The final colon belongs to the prefix, so "orvel-continuity:v1" does not count while
    // "orvel-field:v3:" with nothing behind it does. A match therefore says nothing about whether
    // the text opens: the refusal test below rejects that same bare prefix.
    constexpr Case cases[] = {
        {"orvel-field:v3:", true},        {"orvel-field:v2:x", true},      {"orvel-continuity:v1:", true},
        {"orvel-continuity:v1", false},   {"orvel-field", false},          {"ORVEL-FIELD:V3:abc", false},
        {"orvel-field:v4:abcd", false},   {"", false},                     {" orvel-field:v3:", false},
    };
    for (const auto& c : cases) EXPECT_EQ(has_field_at_rest_prefix(c.text), c.has_prefix) << c.text;
}

TEST_F(FieldAtRest, SealsTheWrittenFormThatAnIndependentPeerOpens) {
    const std::string plaintext = R"({"note":"secret marker","n":1})";
    auto sealed = seal_field_at_rest(connection_, keys_, ledger_payload_binding(), plaintext);
    ASSERT_TRUE(sealed) << sealed.error();
    ASSERT_TRUE(sealed->starts_with("orvel-field:v3:"));
    // Skips the 15 characters of "orvel-field:v3:"; what remains is base64url of the JSON
    // envelope.
    auto body = base64url_decode(std::string_view(*sealed).substr(15));
    ASSERT_TRUE(body);
    // ordered_json keeps the members as written. The default json type sorts them by name and
    // would hide a change in the written order.
    const auto json = nlohmann::ordered_json::parse(std::string(body->begin(), body->end()));
    std::vector<std::string> names;
    for (auto member = json.begin(); member != json.end(); ++member) names.push_back(member.key());
    EXPECT_EQ(names, (std::vector<std::string>{"version", "accountRef", "scope", "keyId", "nonce", "ciphertext",
                                               "recordId", "domain", "revision", "deviceId", "field"}));
    EXPECT_EQ(json.at("version"), 3);
    EXPECT_EQ(json.at("revision"), -3);
    // The nonce has 12 bytes, and base64url without padding turns each 3 bytes into 4 characters,
    // which makes 16.
    EXPECT_EQ(json.at("nonce").get<std::string>().size(), 16u);
    EXPECT_EQ(std::string(body->begin(), body->end()).find(' '), std::string::npos);
    EXPECT_EQ(sealed->find("secret marker"), std::string::npos);

    // The seal above already needed an active key, so this call must return that one and not
    // create another; the comparison of key ids confirms it.
    auto key = get_or_create_active_data_key(connection_, keys_);
    ASSERT_TRUE(key);
    EXPECT_EQ(json.at("keyId"), key->key_id);
    // The peer is given the raw key and the sealed text but not the binding, so it has to rebuild
    // the associated data from the envelope's own members. Comparing its aad as well as the
    // plaintext shows that both sides join the members alike.
    const auto peer = testing::phone(
        "open-field", {{"key", base64url_encode(std::span<const std::uint8_t>(key->key))}, {"text", *sealed}});
    ASSERT_TRUE(peer.is_object());
    EXPECT_EQ(peer.at("plaintext"), plaintext);
    EXPECT_EQ(peer.at("aad"), base64url_encode(field_at_rest_v3_associated_data(parsed(*sealed)).value_or("")));

    // A fresh nonce each time; both open.
    auto again = seal_field_at_rest(connection_, keys_, ledger_payload_binding(), plaintext);
    ASSERT_TRUE(again);
    // Key, binding and plaintext are the same, so the difference comes from the nonce. Repeating a
    // nonce under one GCM key would expose how the plaintexts relate and weaken the tag.
    EXPECT_NE(*again, *sealed);
    for (const auto& text : {*sealed, *again})
        EXPECT_EQ(open_field_at_rest(connection_, keys_, ledger_payload_binding(), text).value_or(""), plaintext);
}

TEST_F(FieldAtRest, RefusesEveryTextThatDoesNotMatchItsBinding) {
    const auto binding = ledger_payload_binding();
    auto sealed = seal_field_at_rest(connection_, keys_, binding, "{}");
    ASSERT_TRUE(sealed);
    auto legacy = seal_legacy_field_at_rest(connection_, keys_, without_account(binding), "{}");
    ASSERT_TRUE(legacy) << legacy.error();
    const ProtectedEnvelope envelope = parsed(*sealed);

    // Changes a member but keeps the old ciphertext and tag, then writes a well-formed text again.
    // The refusal must then come from the checks on the members or from the tag, not from a broken
    // encoding.
    auto edited = [&](auto change) {
        ProtectedEnvelope copy = envelope;
        change(copy);
        return write_protected_envelope_text(copy);
    };
    auto nonce_of = [](std::size_t size) { return base64url_encode(std::string(size, 'n')); };
    auto rebound = [&](auto change) {
        ProtectedFieldBinding copy = binding;
        change(copy);
        return copy;
    };
    // The tag lies at the end of the decoded ciphertext, so the last byte belongs to it. Flipping
    // the bit in the bytes and encoding again leaves valid base64url with only the tag wrong.
    const std::string tag_flipped = edited([](ProtectedEnvelope& e) {
        auto bytes = *base64url_decode(e.ciphertext);
        bytes.back() ^= 1;
        e.ciphertext = base64url_encode(std::span<const std::uint8_t>(bytes));
    });

    struct Case {
        const char* name;
        std::string text;
        ProtectedFieldBinding binding;
    };
    // Where the stored revision or device is edited, the binding drops that member, so comparing
    // cannot notice it; the associated data now holds 4 instead of -3 and the tag fails. The other
    // rebound cases keep a sound text and change what is expected of it. "account.07" is refused
    // for its form, and the NUL case passes a length of 6 because the string would otherwise end
    // before the zero byte.
    const Case cases[] = {
        {"prefix alone", "orvel-field:v3:", binding},
        {"too short", "orvel-field:v3", binding},
        {"v3 prefix over version 2", with_prefix(kProtectedEnvelopeV3Prefix, [&] {
             auto e = envelope;
             e.version = 2;
             return e;
         }()),
         binding},
        {"v2 prefix over version 3", with_prefix(kProtectedEnvelopeV2Prefix, envelope), binding},
        {"padded body", *sealed + "=", binding},
        {"a character more", *sealed + "B", binding},
        {"nonce of 11 bytes", edited([&](ProtectedEnvelope& e) { e.nonce = nonce_of(11); }), binding},
        {"nonce of 13 bytes", edited([&](ProtectedEnvelope& e) { e.nonce = nonce_of(13); }), binding},
        {"flipped tag bit", tag_flipped, binding},
        {"stored revision edited", edited([](ProtectedEnvelope& e) { e.revision = 4; }),
         rebound([](auto& b) { b.revision.reset(); })},
        {"stored device edited", edited([](ProtectedEnvelope& e) { e.device_id = "device.y"; }),
         rebound([](auto& b) { b.device_id.reset(); })},
        {"null account", edited([](ProtectedEnvelope& e) { e.account_ref.reset(); }), binding},
        {"another record", *sealed, rebound([](auto& b) { b.record_id = "evt.b"; })},
        {"another scope", *sealed, rebound([](auto& b) { b.scope = "quarn"; })},
        {"another domain", *sealed, rebound([](auto& b) { b.domain = "projects"; })},
        {"another field", *sealed, rebound([](auto& b) { b.field = "envelope"; })},
        {"another account", *sealed, rebound([](auto& b) { b.account_ref = "account.8"; })},
        {"account not canonical", *sealed, rebound([](auto& b) { b.account_ref = "account.07"; })},
        {"no account", *sealed, without_account(binding)},
        {"another revision", *sealed, rebound([](auto& b) { b.revision = 3; })},
        {"another device", *sealed, rebound([](auto& b) { b.device_id = "device.y"; })},
        {"a sound version 2", *legacy, binding},
        {"a binding member holding NUL", *sealed, rebound([](auto& b) { b.record_id = std::string("evt.a\0", 6); })},
    };
    // All cases give the same code, so a caller learns that the value does not belong here but not
    // which check refused it.
    for (const auto& c : cases) {
        auto opened = open_field_at_rest(connection_, keys_, c.binding, c.text);
        ASSERT_FALSE(opened) << c.name;
        EXPECT_EQ(opened.error(), kContinuityAuthenticationFailed) << c.name;
    }

    // The legacy open refuses a binding with an account before reading, and a version 3 text.
    for (const auto& text : {*legacy, *sealed}) {
        auto opened = open_legacy_field_at_rest(connection_, keys_, binding, text);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), kContinuityAuthenticationFailed);
    }
    // With the account gone from the binding, the version of the text is the only reason left to
    // refuse it.
    auto v3_as_legacy = open_legacy_field_at_rest(connection_, keys_, without_account(binding), *sealed);
    ASSERT_FALSE(v3_as_legacy);
    EXPECT_EQ(v3_as_legacy.error(), kContinuityAuthenticationFailed);
}

TEST_F(FieldAtRest, RefusesMembersThatWouldShareAssociatedData) {
    // Joined with zero bytes, ("a\0b", "c") and ("a", "b\0c") would bind alike.
    auto first = ledger_payload_binding();
    // The explicit length keeps the zero byte; without it the string would be just "a" and the
    // test would seal an ordinary record.
    first.record_id = std::string("a\0b", 3);
    first.domain = "c";
    auto sealed = seal_field_at_rest(connection_, keys_, first, "{}");
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error(), kContinuityAuthenticationFailed);
    auto legacy = seal_legacy_field_at_rest(connection_, keys_, without_account(first), "{}");
    ASSERT_FALSE(legacy);
    EXPECT_EQ(legacy.error(), kContinuityAuthenticationFailed);

    auto envelope = envelope_of(ledger_payload_binding(), 3);
    // The functions that join the members refuse a zero byte themselves, so the rule also holds
    // for an envelope that did not come from a checked binding.
    envelope.device_id = std::string("x\0y", 3);
    EXPECT_FALSE(field_at_rest_v3_associated_data(envelope));
    EXPECT_FALSE(legacy_field_at_rest_associated_data(envelope, 2));
}

TEST_F(FieldAtRest, OpensWhatTheBindingLeavesOpen) {
    const auto binding = ledger_payload_binding();
    auto sealed = seal_field_at_rest(connection_, keys_, binding, "plain words");
    ASSERT_TRUE(sealed);
    // A revision or device left unset in the binding is not compared, but the value stored in the
    // envelope still goes into the associated data, so it is not open to change.
    auto loose = binding;
    loose.revision.reset();
    loose.device_id.reset();
    EXPECT_EQ(open_field_at_rest(connection_, keys_, loose, *sealed).value_or(""), "plain words");

    // A record written without its scope reads as "continuity".
    auto body = base64url_decode(std::string_view(*sealed).substr(15));
    auto json = nlohmann::ordered_json::parse(std::string(body->begin(), body->end()));
    // Only the written member goes; the ciphertext and tag were made with the scope "continuity"
    // and open only if the reader puts that same scope back into the associated data.
    json.erase("scope");
    const std::string scopeless = "orvel-field:v3:" + base64url_encode(json.dump());
    EXPECT_EQ(open_field_at_rest(connection_, keys_, binding, scopeless).value_or(""), "plain words");
    auto other_scope = binding;
    // A missing scope is not a wildcard: it stands for "continuity" and does not match any other
    // scope asked for.
    other_scope.scope = "quarn";
    EXPECT_FALSE(open_field_at_rest(connection_, keys_, other_scope, scopeless));

    // A missing entry keeps its own code.
    ASSERT_TRUE(credentials_->remove(kContinuityDataKeyService, active_account()));
    auto missing = open_field_at_rest(connection_, keys_, binding, *sealed);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), kContinuityKeyMissing);
}

TEST_F(FieldAtRest, LegacyVersionsOpenOnlyAccountFree) {
    const auto binding = without_account(ledger_payload_binding());
    auto v2 = seal_legacy_field_at_rest(connection_, keys_, binding, "{\"a\":1}");
    ASSERT_TRUE(v2) << v2.error();
    EXPECT_TRUE(v2->starts_with("orvel-field:v2:"));
    EXPECT_FALSE(parsed(*v2).account_ref);
    EXPECT_EQ(open_legacy_field_at_rest(connection_, keys_, binding, *v2).value_or(""), "{\"a\":1}");

    // Version 1, as older installations wrote it: no scope in its associated data.
    auto key = get_or_create_active_data_key(connection_, keys_);
    ASSERT_TRUE(key);
    // Built by hand because seal_legacy_field_at_rest writes version 2 only.
    auto envelope = envelope_of(binding, 1);
    envelope.key_id = key->key_id;
    // The associated data covers neither the nonce nor the ciphertext, so it can be computed
    // before the two are filled in.
    const std::string aad = *legacy_field_at_rest_associated_data(envelope, 1);
    auto box = aes256gcm::seal_with_random_nonce(key->key, as_bytes_view("{\"v\":1}"), as_bytes_view(aad));
    ASSERT_TRUE(box);
    envelope.nonce = base64url_encode(std::span<const std::uint8_t>(box->nonce));
    envelope.ciphertext = base64url_encode(std::span<const std::uint8_t>(box->ciphertext_and_tag));
    const std::string v1 = write_protected_envelope_text(envelope);
    ASSERT_TRUE(v1.starts_with("orvel-continuity:v1:"));
    EXPECT_EQ(open_legacy_field_at_rest(connection_, keys_, binding, v1).value_or(""), "{\"v\":1}");
    // The scope is compared even though version 1 does not authenticate it.
    auto other_scope = binding;
    other_scope.scope = "quarn";
    EXPECT_FALSE(open_legacy_field_at_rest(connection_, keys_, other_scope, v1));
    // A version 3 open refuses both.
    for (const auto& text : {*v2, v1}) {
        auto opened = open_field_at_rest(connection_, keys_, ledger_payload_binding(), text);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), kContinuityAuthenticationFailed);
    }

    // Sealing only what is not protected yet.
    const std::string v1_text = "orvel-continuity:v1:whatever-follows";
    EXPECT_EQ(seal_legacy_field_unless_protected(connection_, keys_, binding, v1_text).value_or(""), v1_text);
    // The first two lack the closing colon or the version and so count as plain text. Once sealed
    // they carry the version 2 prefix, so a second call would return them as they are and not seal
    // them twice.
    for (std::string_view plain : {"orvel-field", "orvel-continuity:v1", "{}"}) {
        auto sealed = seal_legacy_field_unless_protected(connection_, keys_, binding, plain);
        ASSERT_TRUE(sealed) << plain;
        EXPECT_TRUE(sealed->starts_with("orvel-field:v2:")) << plain;
        EXPECT_EQ(open_legacy_field_at_rest(connection_, keys_, binding, *sealed).value_or(""), plain);
    }
    // Sealing refuses an account just as opening does, so no legacy text is written under a
    // binding whose account it could not hold.
    auto with_account = seal_legacy_field_at_rest(connection_, keys_, ledger_payload_binding(), "{}");
    ASSERT_FALSE(with_account);
    EXPECT_EQ(with_account.error(), kContinuityAuthenticationFailed);
}

TEST_F(FieldAtRest, VerifiesLegacyJsonAndCountsIt) {
    const auto binding = without_account(ledger_payload_binding());
    // The counts are passed by reference and add up over the calls, so the numbers below are
    // running totals.
    ProtectedFieldCounts counts;
    // A missing value and an unsealed "{}" both pass and each adds one to the plaintext count.
    // Plain text is thus counted here and not refused; a caller that wants none has to look at the
    // count.
    EXPECT_TRUE(verify_legacy_protected_json(connection_, keys_, binding, std::nullopt, counts));
    EXPECT_TRUE(verify_legacy_protected_json(connection_, keys_, binding, std::string("{}"), counts));
    EXPECT_EQ(counts.plaintext_count, 2);
    auto sealed = seal_legacy_field_at_rest(connection_, keys_, binding, "{}");
    ASSERT_TRUE(sealed);
    EXPECT_TRUE(verify_legacy_protected_json(connection_, keys_, binding, *sealed, counts));
    EXPECT_EQ(counts.protected_count, 1);

    // This value opens correctly but its content is not JSON, hence the verification code. The
    // binding with an account below fails at opening instead and gives the authentication code.
    auto not_json = seal_legacy_field_at_rest(connection_, keys_, binding, "not json");
    ASSERT_TRUE(not_json);
    auto refused = verify_legacy_protected_json(connection_, keys_, binding, *not_json, counts);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kContinuityVerificationFailed);
    auto foreign = verify_legacy_protected_json(connection_, keys_, ledger_payload_binding(), *sealed, counts);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), kContinuityAuthenticationFailed);
    // Neither refusal has moved the totals: a sealed value is counted only after it has opened and
    // parsed, and a failed one is not counted as plain text either.
    EXPECT_EQ(counts.protected_count, 1);
    EXPECT_EQ(counts.plaintext_count, 2);
}

TEST_F(FieldAtRest, ReSealsOneValueForItsAccount) {
    const auto binding = ledger_payload_binding();
    auto legacy = seal_legacy_field_at_rest(connection_, keys_, without_account(binding), "{\"k\":true}");
    ASSERT_TRUE(legacy);
    // The same call serves both forms. A legacy value is opened without its account and sealed
    // again as version 3, while a version 3 value is returned as it stands. A new seal would carry
    // a fresh nonce and differ, so the byte-for-byte comparison below shows that none was made.
    auto resealed = reseal_field_at_rest_for_account(connection_, keys_, binding, *legacy);
    ASSERT_TRUE(resealed) << resealed.error();
    EXPECT_TRUE(resealed->starts_with("orvel-field:v3:"));
    EXPECT_EQ(open_field_at_rest(connection_, keys_, binding, *resealed).value_or(""), "{\"k\":true}");
    // An account-bound value comes back byte for byte.
    EXPECT_EQ(reseal_field_at_rest_for_account(connection_, keys_, binding, *resealed).value_or(""), *resealed);

    auto other_record = binding;
    other_record.record_id = "evt.b";
    auto other_account = binding;
    other_account.account_ref = "account.8";
    // open_field_at_rest accepts a binding without a revision, but re-sealing a legacy value does
    // not.
    auto no_revision = binding;
    no_revision.revision.reset();
    struct Case {
        const char* name;
        ProtectedFieldBinding binding;
        std::string text;
    };
    // Re-sealing does not move a value between accounts: the text made for account.7 is refused
    // for account.8. Nor does it seal plain text, unlike seal_legacy_field_unless_protected, so a
    // caller cannot protect an unsealed value by this path.
    const Case cases[] = {
        {"no account", without_account(binding), *legacy},
        {"legacy for another record", other_record, *legacy},
        {"legacy without a revision to compare", no_revision, *legacy},
        {"bound to another account", other_account, *resealed},
        {"not sealed", binding, "{\"k\":true}"},
    };
    for (const auto& c : cases) {
        auto refused = reseal_field_at_rest_for_account(connection_, keys_, c.binding, c.text);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_TRUE(is_continuity_crypto_error(refused.error())) << c.name << ": " << refused.error();
        EXPECT_EQ(refused.error(), kContinuityAuthenticationFailed) << c.name;
    }
}

}  // namespace
}  // namespace orvel
