/*
 * Checks how an envelope record is read from JSON and from prefixed base64url text, and how it is
 * written back. The strict reader is held to exact errors, and the owning reader and the view
 * reader must agree on the same stored texts. Tests of the vector paths switch the path for the
 * whole process, compare the result with nlohmann's parser, and go back to the widest path when
 * done. The last test compares the record writer byte for byte with a general JSON writer.
 */
#include "ombrel/crypto/protected_envelope.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <tuple>

#include "core/base64url.h"
#include "core/vector_path.h"

namespace orvel {
namespace {

// An ordered JSON value keeps the members as they are listed here. The tests compare its dump
// directly with the writer's output, so this order must be the writer's order.
const nlohmann::ordered_json kRecord = nlohmann::ordered_json::parse(
    R"({"version":3,"accountRef":"account.42","scope":"continuity","keyId":"key.continuity.1","nonce":"AAAAAAAAAAAAAAAA",)"
    R"("ciphertext":"c2VhbGVk","recordId":"message.1","domain":"messages","revision":4,"deviceId":"device.desk","field":"text"})");

std::string without(nlohmann::ordered_json record, std::initializer_list<const char*> names) {
    for (const char* name : names) record.erase(name);
    return record.dump();
}

// Takes the record by value, so kRecord stays unchanged. A name already there keeps its place,
// while a new one such as "note" goes to the end, after the known members.
std::string with(nlohmann::ordered_json record, const char* name, nlohmann::ordered_json value) {
    record[name] = std::move(value);
    return record.dump();
}

// Turns a read into one string, either the error or the record written back, so one table can hold
// both kinds of case.
std::string outcome(const Result<ProtectedEnvelope>& read) {
    if (!read) return read.error();
    return ProtectedEnvelope_to_json_bytes(*read);
}

TEST(ProtectedEnvelopeRecord, ReadsTheElevenMembersStrictly) {
    const std::string record = kRecord.dump();
    const std::string no_account = with(kRecord, "accountRef", nullptr);
    struct Case {
        const char* name;
        std::string json;
        std::string expected;  // the record written back, or the start of the error
    };
    // A record without a scope reads as "continuity", and one without an account reads as null,
    // but a null scope is refused. A revision of 1.0 is refused although its value is whole, and
    // 9223372036854775808 is one more than an i64 can hold. An array gives the members by position
    // and must have all eleven.
    const Case cases[] = {
        {"whole", record, record},
        {"blanks around", " \n" + record + "\t", record},
        {"no scope", without(kRecord, {"scope"}), record},
        {"null account", no_account, no_account},
        {"no account", without(kRecord, {"accountRef"}), no_account},
        {"negative revision", with(kRecord, "revision", -1), with(kRecord, "revision", -1)},
        {"as an array", R"([3,"account.42","continuity","key.continuity.1","AAAAAAAAAAAAAAAA","c2VhbGVk","message.1",)"
                        R"("messages",4,"device.desk","text"])",
         record},
        {"extra member", with(kRecord, "note", "x"), "unknown field `note`, expected one of `version`, `accountRef`, "
                                                     "`scope`, `keyId`, `nonce`, `ciphertext`, `recordId`, `domain`, "
                                                     "`revision`, `deviceId`, `field` at line 1 column "},
        {"member in another case", with(kRecord, "KeyId", "x"), "unknown field `KeyId`"},
        {"repeated member", R"({"keyId":"a","keyId":"a"})", "duplicate field `keyId`"},
        {"fractional revision", with(kRecord, "revision", 1.0), "invalid type: floating point `1.0`, expected i64"},
        {"revision beyond i64", R"({"revision":9223372036854775808})", "invalid value: integer `9223372036854775808`"},
        {"text version", with(kRecord, "version", "3"), "invalid type: string \"3\", expected i64"},
        {"numeric field", with(kRecord, "field", 1), "invalid type: integer `1`, expected a string"},
        {"null scope", with(kRecord, "scope", nullptr), "invalid type: null, expected a string"},
        {"ten elements", R"([3,null,"continuity","k","n","c","r","d",4,"dev"])",
         "invalid length 10, expected struct ProtectedEnvelope with 11 elements"},
        {"twelve elements", R"([3,null,"continuity","k","n","c","r","d",4,"dev","f","x"])", "trailing characters"},
        {"text after", record + "x", "trailing characters"},
        {"a number", "42", "invalid type: integer `42`, expected struct ProtectedEnvelope"},
    };
    for (const auto& c : cases) {
        const auto read = outcome(ProtectedEnvelope_deserialize_for_testing(c.json));
        // Only the start is compared, since an error may go on with the line and column where
        // reading stopped.
        EXPECT_TRUE(read.starts_with(c.expected)) << c.name << ": " << read;
    }

    // Missing members are named in a fixed order, whatever order they were left out in.
    const char* required[] = {"version", "keyId", "nonce", "ciphertext", "recordId", "domain", "revision", "deviceId",
                              "field"};
    // Round i leaves out member i and all that follow it in the list. With i = 2, the record lacks
    // "nonce" through "field", and the error must name "nonce". The account and scope aren't
    // listed, because a record may lack them.
    for (std::size_t i = 0; i < std::size(required); ++i) {
        auto partial = kRecord;
        for (std::size_t j = i; j < std::size(required); ++j) partial.erase(required[j]);
        EXPECT_TRUE(outcome(ProtectedEnvelope_deserialize_for_testing(partial.dump()))
                        .starts_with(std::string("missing field `") + required[i] + "`"))
            << required[i];
    }
}

TEST(ProtectedEnvelopeRecord, StoredTextNamesItsVersionInItsPrefix) {
    const auto encode = [](const nlohmann::ordered_json& record) { return base64url_encode(record.dump()); };
    const auto v2 = with(kRecord, "version", 2);
    struct Case {
        const char* name;
        std::string stored;
        std::int64_t version;  // 0: refused
    };
    // The version in the prefix and the one in the record must agree, so a version 2 record behind
    // the v3 prefix is refused. The base64url must have no padding and no "+" or "/". The case
    // with the short field follows longer ones in the same room, so bytes left over from an
    // earlier text would show.
    const Case cases[] = {
        {"v3", "orvel-field:v3:" + encode(kRecord), 3},
        {"v2", "orvel-field:v2:" + encode(nlohmann::ordered_json::parse(v2)), 2},
        {"v1", "orvel-continuity:v1:" + encode(nlohmann::ordered_json::parse(with(kRecord, "version", 1))), 1},
        {"v2 record behind the v3 prefix", "orvel-field:v3:" + encode(nlohmann::ordered_json::parse(v2)), 0},
        {"unknown prefix", "orvel-field:v4:" + encode(kRecord), 0},
        {"no prefix", encode(kRecord), 0},
        {"padded", "orvel-field:v3:" + base64url_encode(kRecord.dump() + " ") + "=", 0},
        {"standard alphabet", "orvel-field:v3:" + encode(kRecord) + "+/", 0},
        {"extra member", "orvel-field:v3:" + encode(nlohmann::ordered_json::parse(with(kRecord, "note", "x"))), 0},
        // Not the writer's form: read by the strict reader.
        {"blanks around", "orvel-field:v3:" + base64url_encode(" " + kRecord.dump() + "\n"), 3},
        {"as an array", "orvel-field:v3:" + base64url_encode(std::string_view(
                                                 R"([3,"account.42","continuity","key.continuity.1","AAAAAAAAAAAAAAAA",)"
                                                 R"("c2VhbGVk","message.1","messages",4,"device.desk","text"])")),
         3},
        {"short after long", "orvel-field:v3:" + encode(nlohmann::ordered_json::parse(with(kRecord, "field", "f"))), 3},
        {"bad length", "orvel-field:v3:" + encode(kRecord) + "A", 0},
    };
    // One room for every text, as a proof's thread reuses it.
    ProtectedEnvelopeRoom room;
    // Both readers get the same text and must agree on whether it is accepted, on the error, and
    // on the members. Each view is compared before the next round uses the room again.
    for (const auto& c : cases) {
        const auto read = read_protected_envelope_text(c.stored);
        EXPECT_EQ(read ? read->version : 0, c.version) << c.name;
        const auto view = read_protected_envelope_view(c.stored, room);
        ASSERT_EQ(view.has_value(), read.has_value()) << c.name;
        if (!view) {
            EXPECT_EQ(view.error(), read.error()) << c.name;
            continue;
        }
        const ProtectedEnvelopeView owned = view_of(*read);
        // Compares the eleven members of the record. The decoded ciphertext bytes that a view may
        // also carry are left out, as they are no member of the record.
        const auto members = [](const ProtectedEnvelopeView& e) {
            return std::tuple{e.version, e.account_ref, e.scope, e.key_id, e.nonce, e.ciphertext,
                              e.record_id, e.domain, e.revision, e.device_id, e.field};
        };
        EXPECT_EQ(members(*view), members(owned)) << c.name;
    }

    // The writer's text reads back as the same record, "accountRef":null included.
    ProtectedEnvelope envelope = ProtectedEnvelope_deserialize_for_testing(kRecord.dump()).value();
    // The version set here decides the prefix of the written text, and an account that isn't set
    // is written as null, not left out.
    envelope.version = 2;
    envelope.account_ref.reset();
    const auto stored = write_protected_envelope_text(envelope);
    EXPECT_TRUE(stored.starts_with("orvel-field:v2:"));
    EXPECT_EQ(ProtectedEnvelope_to_json_bytes(envelope),
              R"({"version":2,"accountRef":null,"scope":"continuity","keyId":"key.continuity.1","nonce":"AAAAAAAAAAAAAAAA",)"
              R"("ciphertext":"c2VhbGVk","recordId":"message.1","domain":"messages","revision":4,"deviceId":"device.desk",)"
              R"("field":"text"})");
    EXPECT_EQ(read_protected_envelope_text(stored).value(), envelope);
}

// A long text is skimmed many bytes at a time for what the writer never writes
// (a quote, an escape, a control, DEL, a byte of 0x80 or above): wherever one
// stands, the record reads as a JSON parser reads it, or is refused.
TEST(ProtectedEnvelopeRecord, ReadsALongTextAsAJsonParserWhereverAnUnwrittenByteStands) {
    const std::string plain(100, 'Q');
    // A bare quote ends the string early, and a raw 0x1F or a lone 0xFF is not valid JSON, so
    // those are refused. The two escapes, DEL, the two-byte letter and the blank are valid and
    // must come through decoded.
    const std::string_view inserts[] = {"\\u0041", "\\\"", "\"", "\x1f", "\x7f", "\xc3\xa9", "\xff", " "};
    for (const auto insert : inserts)
        for (std::size_t at = 0; at <= plain.size(); ++at) {
            const std::string ciphertext = plain.substr(0, at) + std::string(insert) + plain.substr(at);
            const std::string json = with(kRecord, "ciphertext", "@");
            // The insert is spliced in as raw bytes, since a JSON writer would escape it. The +1
            // keeps the opening quote of "@" and the +2 starts again at its closing quote, so just
            // the @ is replaced.
            const std::string text = json.substr(0, json.find("\"@\"") + 1) + ciphertext + json.substr(json.find("\"@\"") + 2);
            // With exceptions turned off, a text that doesn't parse gives a discarded value, which
            // serves as the expected refusal.
            const auto parsed = nlohmann::json::parse(text, nullptr, false);
            const auto read = ProtectedEnvelope_deserialize_for_testing(text);
            if (parsed.is_discarded()) {
                EXPECT_FALSE(read.has_value()) << ::testing::PrintToString(ciphertext);
                continue;
            }
            ASSERT_TRUE(read.has_value()) << ::testing::PrintToString(ciphertext) << ": " << read.error();
            EXPECT_EQ(read->ciphertext, parsed["ciphertext"].get<std::string>()) << ::testing::PrintToString(ciphertext);
        }
}

// The skim takes 64, 32, 16 or 8 bytes at a time as the processor allows: on
// every way this machine has, and around each of those blocks' edges, an
// unwritten byte anywhere in a text is found, and a text without one reads
// whole.
TEST(ProtectedEnvelopeRecord, EveryVectorPathFindsAnUnwrittenByteWhereverItStands) {
    // The zero byte needs its length given, because a view made from the bare literal would stop
    // at it and be empty.
    const std::string_view inserts[] = {"\\u0041", "\"", "\x1f", "\x7f", "\x80", "\xff", std::string_view("\0", 1)};
    const std::string json = with(kRecord, "ciphertext", "@");
    const auto record_with = [&json](const std::string& ciphertext) {
        return json.substr(0, json.find("\"@\"") + 1) + ciphertext + json.substr(json.find("\"@\"") + 2);
    };
    int paths = 0;
    for (const auto path : {VectorPath::avx512vbmi, VectorPath::avx512bw, VectorPath::avx2, VectorPath::ssse3,
                            VectorPath::scalar}) {
        // A path this machine lacks is skipped. The count of paths is checked at the end, so the
        // test can't pass by skipping them all.
        if (!use_vector_path_for_testing(path)) continue;
        ++paths;
        // The sizes lie on and beside the block edges: 63, 64 and 65 around one block of 64, and
        // 130 for two such blocks with 2 bytes left over.
        for (const std::size_t size : {0u, 1u, 7u, 15u, 31u, 32u, 33u, 63u, 64u, 65u, 127u, 130u}) {
            const std::string plain(size, 'Q');
            const auto whole = ProtectedEnvelope_deserialize_for_testing(record_with(plain));
            ASSERT_TRUE(whole.has_value()) << static_cast<int>(path) << " " << size;
            EXPECT_EQ(whole->ciphertext, plain);
            for (const auto insert : inserts)
                for (std::size_t at = 0; at <= size; ++at) {
                    const std::string ciphertext = plain.substr(0, at) + std::string(insert) + plain.substr(at);
                    const auto parsed = nlohmann::json::parse(record_with(ciphertext), nullptr, false);
                    const auto read = ProtectedEnvelope_deserialize_for_testing(record_with(ciphertext));
                    ASSERT_EQ(read.has_value(), !parsed.is_discarded())
                        << static_cast<int>(path) << " " << ::testing::PrintToString(ciphertext);
                    if (read) {
                        EXPECT_EQ(read->ciphertext, parsed["ciphertext"].get<std::string>());
                    }
                }
        }
    }
    // The chosen path outlives this test, so the widest one is put back for those that run after
    // it.
    EXPECT_TRUE(use_vector_path_for_testing(widest_vector_path()));
    EXPECT_GE(paths, 1);
}

// A stored text's reader decodes the ciphertext as it scans the record: on
// every vector path, the ciphertext it reads is the JSON parser's, and the
// bytes it hands over with it are that text's decoded bytes, there whenever
// the text is written plainly and decodes.
TEST(ProtectedEnvelopeRecord, TheCiphertextIsDecodedAsItIsReadOnEveryVectorPath) {
    const std::string json = with(kRecord, "ciphertext", "@");
    const auto stored_with = [&json](const std::string& ciphertext) {
        return std::string(kProtectedEnvelopeV3Prefix) +
               base64url_encode(json.substr(0, json.find("\"@\"") + 1) + ciphertext + json.substr(json.find("\"@\"") + 2));
    };
    std::vector<std::string> ciphertexts;
    // The sizes cover all four remainders by 4. Remainders 2 and 3 end in a partial group, as 22
    // characters do for 16 bytes, and remainder 1, as in 65, is no valid base64url length.
    for (const std::size_t size : {0u, 1u, 2u, 3u, 4u, 15u, 16u, 22u, 63u, 64u, 65u, 66u, 67u, 128u, 130u, 1366u}) {
        std::string text(size, 'A');
        // Steps of 7 through 12 characters reach each of them before repeating, "-" and "_"
        // included. Positions 0 to 3 take indexes 0, 7, 2 and 9, so a text begins with "Zy9_".
        for (std::size_t at = 0; at < size; ++at) text[at] = "Zm9vYmFy-_0x"[(at * 7) % 12];
        ciphertexts.push_back(text);
        // Trailing bits, a stray character, an escape and a quote at the end and in the middle.
        for (const std::string_view change : {"B", "+", "=", "\\u0041", "\\\"", "\xc3\xa9", " "})
            for (const std::size_t at : {std::size_t{0}, size / 2, size})
                ciphertexts.push_back(text.substr(0, at) + std::string(change) + text.substr(at));
    }
    for (const auto path : {VectorPath::avx512vbmi, VectorPath::avx512bw, VectorPath::avx2, VectorPath::ssse3,
                            VectorPath::scalar}) {
        if (!use_vector_path_for_testing(path)) continue;
        ProtectedEnvelopeRoom room;
        for (const auto& ciphertext : ciphertexts) {
            const std::string stored = stored_with(ciphertext);
            // 15 is the length of "orvel-field:v3:", so this parses the JSON behind the prefix.
            const auto parsed = nlohmann::json::parse(base64url_decode(stored.substr(15)).value(), nullptr, false);
            const auto read = read_protected_envelope_view(stored, room);
            ASSERT_EQ(read.has_value(), !parsed.is_discarded()) << static_cast<int>(path) << " " << ciphertext;
            if (!read) continue;
            const std::string expected = parsed["ciphertext"].get<std::string>();
            EXPECT_EQ(read->ciphertext, expected) << static_cast<int>(path) << " " << ciphertext;
            const auto bytes = base64url_decode(expected);
            if (read->ciphertext_bytes) {
                ASSERT_TRUE(bytes.has_value()) << ciphertext;
                EXPECT_EQ(std::vector<std::uint8_t>(read->ciphertext_bytes->begin(), read->ciphertext_bytes->end()), *bytes)
                    << static_cast<int>(path) << " " << ciphertext;
            } else {
                EXPECT_FALSE(bytes.has_value() && expected == ciphertext) << static_cast<int>(path) << " " << ciphertext;
            }
        }
    }
    EXPECT_TRUE(use_vector_path_for_testing(widest_vector_path()));
}

// The stored bytes are what the general JSON writer gave before the record writer
// took over: member order, escapes, integers and null alike.
TEST(ProtectedEnvelopeRecord, WritesTheBytesTheGeneralWriterWrote) {
    // Sets the members one by one in the record's order, which ordered_json keeps; plain
    // nlohmann::json would sort them by name.
    auto general = [](const ProtectedEnvelope& e) {
        nlohmann::ordered_json json = nlohmann::ordered_json::object();
        json["version"] = e.version;
        json["accountRef"] = e.account_ref ? nlohmann::ordered_json(*e.account_ref) : nullptr;
        json["scope"] = e.scope;
        json["keyId"] = e.key_id;
        json["nonce"] = e.nonce;
        json["ciphertext"] = e.ciphertext;
        json["recordId"] = e.record_id;
        json["domain"] = e.domain;
        json["revision"] = e.revision;
        json["deviceId"] = e.device_id;
        json["field"] = e.field;
        return json.dump();
    };
    const ProtectedEnvelope base = ProtectedEnvelope_deserialize_for_testing(kRecord.dump()).value();
    // The second text holds a zero byte, so its length of 11 is given: 3 letters, the zero, "and"
    // with its blank, and 3 more bytes.
    const std::string odd_texts[] = {"quote \" and back\\slash", std::string("nul\0and \x01\x1f\x7f", 11),
                                     "tab\tline\nfeed\rform\fback\b", "slash / é 中 😀", ""};
    for (const auto& text : odd_texts) {
        ProtectedEnvelope e = base;
        // The same text goes into three members, the last one among them, so an escape is also
        // tested right before the closing brace.
        e.record_id = text;
        e.field = text;
        e.scope = text;
        EXPECT_EQ(ProtectedEnvelope_to_json_bytes(e), general(e)) << text;
    }
    ProtectedEnvelope e = base;
    e.account_ref.reset();
    e.version = 1;
    // This is one past 2 to the 53rd, below zero. A double can't hold it, so a writer that went
    // through floating point would give a number ending in 992.
    e.revision = -9007199254740993;
    EXPECT_EQ(ProtectedEnvelope_to_json_bytes(e), general(e));
}

}  // namespace
}  // namespace orvel
