/*
 * Pins down how one command argument is decoded from JSON text: which values each kind accepts,
 * what they become, and the exact wording of a refusal. Most tests hand a table of rows to check,
 * which runs each row through decode and compares either the decoded value's dump or the prefixed
 * reason. Parsing comes first and its outcome is handed to decode_argument, so a broken text and a
 * wrongly typed value both surface as a rejection of the same argument. Tests share only constants
 * and a record spec, so their order doesn't matter.
 */
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "commands/command_parameters.h"

namespace orvel {
namespace {

// decode looks the argument up under this name and prefix spells the same name out, so a new
// command name also has to go into the literal texts below.
constexpr std::string_view command = "sample_command";

// Decodes the argument `value` of `sample_command` from the given JSON arguments text.
Result<nlohmann::json> decode(const Kind& kind, std::string_view arguments) {
    // The outcome of parsing is passed on unchecked. A text such as `{"value":` therefore comes
    // back from decode_argument as a rejection, not as a failure here.
    auto parsed = CommandArguments::parse(CommandPayload::json(std::string(arguments)));
    return decode_argument(command, arg("value", kind), parsed);
}

// Wraps a reason the way decode_argument reports it. The missing-key reason is wrapped too, so
// that rejection names the command twice.
std::string prefix(std::string_view reason) {
    return "invalid args `value` for command `sample_command`: " + std::string(reason);
}

// For a refused row, check puts prefix in front of `expected`, so the row itself holds just the
// reason. The views point at string literals and constants that outlive the table.
struct Case {
    std::string_view arguments;
    std::string_view expected;  // the decoded value as compact JSON, or the whole rejection text
    bool accepted;
};

// Must return void because it uses ASSERT. A failed ASSERT leaves this function alone: the
// remaining rows of that table are skipped, while the calling test goes on to its next table.
void check(const Kind& kind, std::initializer_list<Case> cases) {
    for (const auto& c : cases) {
        auto decoded = decode(kind, c.arguments);
        if (c.accepted) {
            // GoogleTest evaluates the streamed message only when the assertion fails, so error()
            // is read just when there is no value. The refused branch relies on the same rule for
            // dump().
            ASSERT_TRUE(decoded.has_value()) << c.arguments << " -> " << decoded.error();
            // nlohmann::json keeps object keys sorted, so expected objects must be written in key
            // order (label, limit, x, y), not in the order of the input or the spec.
            EXPECT_EQ(decoded->dump(), c.expected) << c.arguments;
        } else {
            ASSERT_FALSE(decoded.has_value()) << c.arguments << " -> " << decoded->dump();
            EXPECT_EQ(decoded.error(), prefix(c.expected)) << c.arguments;
        }
    }
}

// An absent key has this reason of its own, while a key present with null is reported as a wrong
// type.
const std::string_view missing = "command sample_command missing required key value";

// Keys match by exact case, so "Value" leaves `value` absent. An empty string is a value like
// another.
TEST(CommandDecoding, Text) {
    check(kind::text(), {
        {R"({"value":"abc"})", R"("abc")", true},
        {R"({"value":""})", R"("")", true},
        {R"({})", missing, false},
        {R"({"Value":"abc"})", missing, false},
        {R"({"value":null})", "invalid type: null, expected a string", false},
        {R"({"value":5})", "invalid type: integer `5`, expected a string", false},
        {R"({"value":true})", "invalid type: boolean `true`, expected a string", false},
        {R"({"value":["a"]})", "invalid type: array, expected a string", false},
        {R"({"value":{}})", "invalid type: object, expected a string", false},
    });
}

// Absent and null both decode to null. A value of the wrong type is still refused, with the inner
// kind's reason, which doesn't mention that null is allowed.
TEST(CommandDecoding, OptionalText) {
    check(kind::optional(kind::text()), {
        {R"({"value":"abc"})", R"("abc")", true},
        {R"({})", "null", true},
        {R"({"value":null})", "null", true},
        {R"({"value":1.5})", "invalid type: floating point `1.5`, expected a string", false},
    });
}

// Nothing is coerced: the text "true" and the number 1 are both refused.
TEST(CommandDecoding, Boolean) {
    check(kind::boolean(), {
        {R"({"value":true})", "true", true},
        {R"({"value":false})", "false", true},
        {R"({})", missing, false},
        {R"({"value":"true"})", "invalid type: string \"true\", expected a boolean", false},
        {R"({"value":1})", "invalid type: integer `1`, expected a boolean", false},
        {R"({"value":null})", "invalid type: null, expected a boolean", false},
    });
    check(kind::optional(kind::boolean()), {
        {R"({})", "null", true},
        {R"({"value":null})", "null", true},
        {R"({"value":"yes"})", "invalid type: string \"yes\", expected a boolean", false},
    });
}

// 2^64-1 is the largest accepted value. One more no longer fits an integer, so the parser reads it
// as floating point and the reason becomes "invalid type", whereas -1 is an integer out of range
// and gives "invalid value". 1.0 is refused although it is whole, and is printed as `1`.
TEST(CommandDecoding, Unsigned64) {
    check(kind::u64(), {
        {R"({"value":0})", "0", true},
        {R"({"value":18446744073709551615})", "18446744073709551615", true},
        {R"({"value":-1})", "invalid value: integer `-1`, expected an unsigned 64-bit integer", false},
        {R"({"value":1.5})", "invalid type: floating point `1.5`, expected an unsigned 64-bit integer", false},
        {R"({"value":1.0})", "invalid type: floating point `1`, expected an unsigned 64-bit integer", false},
        {R"({"value":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e+19`, expected an unsigned 64-bit integer", false},
        {R"({"value":"5"})", "invalid type: string \"5\", expected an unsigned 64-bit integer", false},
        {R"({"value":null})", "invalid type: null, expected an unsigned 64-bit integer", false},
        {R"({})", missing, false},
    });
    // The optional wrapper adds null and nothing else; the range and type rules of the inner kind
    // stay in force.
    check(kind::optional(kind::u64()), {
        {R"({})", "null", true},
        {R"({"value":null})", "null", true},
        {R"({"value":20})", "20", true},
        {R"({"value":-1})", "invalid value: integer `-1`, expected an unsigned 64-bit integer", false},
        {R"({"value":2.5})", "invalid type: floating point `2.5`, expected an unsigned 64-bit integer", false},
    });
}

// 2^63 is one above the signed maximum but still fits an unsigned integer, so it is an "invalid
// value". One below the signed minimum fits no 64-bit integer, is read as floating point, and so
// is an "invalid type".
TEST(CommandDecoding, Signed64) {
    check(kind::i64(), {
        {R"({"value":-9223372036854775808})", "-9223372036854775808", true},
        {R"({"value":9223372036854775807})", "9223372036854775807", true},
        {R"({"value":5})", "5", true},
        {R"({"value":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected a signed 64-bit integer", false},
        {R"({"value":-9223372036854775809})",
         "invalid type: floating point `-9.223372036854776e+18`, expected a signed 64-bit integer", false},
        {R"({"value":5.5})", "invalid type: floating point `5.5`, expected a signed 64-bit integer", false},
        {R"({"value":"5"})", "invalid type: string \"5\", expected a signed 64-bit integer", false},
    });
}

// The decoded value is a JSON binary, which nlohmann::json dumps as an object with `bytes` and
// `subtype`. Each element must be an integer from 0 to 255, and a bad element is reported by
// itself, without its index. A text is refused whole, never decoded into bytes.
TEST(CommandDecoding, ByteList) {
    check(kind::bytes(), {
        {R"({"value":[]})", R"({"bytes":[],"subtype":null})", true},
        {R"({"value":[0,1,255]})", R"({"bytes":[0,1,255],"subtype":null})", true},
        {R"({"value":[0,256]})", "invalid value: integer `256`, expected a byte (a whole number from 0 to 255)", false},
        {R"({"value":[-1]})", "invalid value: integer `-1`, expected a byte (a whole number from 0 to 255)", false},
        {R"({"value":[1.5]})", "invalid type: floating point `1.5`, expected a byte (a whole number from 0 to 255)",
         false},
        {R"({"value":["a"]})", "invalid type: string \"a\", expected a byte (a whole number from 0 to 255)", false},
        {R"({"value":"AAEC"})", "invalid type: string \"AAEC\", expected an array of bytes", false},
        {R"({"value":null})", "invalid type: null, expected an array of bytes", false},
    });
}

// A list is refused at a bad element with the element kind's own reason: `["a",1]` complains about
// the integer 1, not about the array. Null does not stand for an empty list.
TEST(CommandDecoding, ListsAndJsonValues) {
    check(kind::list(kind::text()), {
        {R"({"value":["a","b"]})", R"(["a","b"])", true},
        {R"({"value":[]})", "[]", true},
        {R"({"value":["a",1]})", "invalid type: integer `1`, expected a string", false},
        {R"({"value":"a"})", "invalid type: string \"a\", expected an array", false},
        {R"({"value":null})", "invalid type: null, expected an array", false},
    });
    check(kind::optional(kind::list(kind::text())), {
        {R"({})", "null", true},
        {R"({"value":null})", "null", true},
    });
    // For this kind null is an ordinary value, yet the key itself must be there. That sets it
    // apart from an optional, where leaving the key out also gives null.
    check(kind::json(), {
        {R"({"value":null})", "null", true},
        {R"({"value":{"b":[1,{"c":2}]}})", R"({"b":[1,{"c":2}]})", true},
        {R"({})", missing, false},
    });
}

// Names match by exact case. An unknown name lists the choices in declared order, while a value
// that is no string names the type instead.
TEST(CommandDecoding, Variants) {
    check(kind::variant("ApprovalMode", {"allow", "ask", "deny"}), {
        {R"({"value":"ask"})", R"("ask")", true},
        {R"({"value":"Ask"})", "unknown variant `Ask`, expected one of `allow`, `ask`, `deny`", false},
        {R"({"value":1})", "invalid type: integer `1`, expected a string naming a `ApprovalMode`", false},
    });
}

// The order of the fields is the order of the array form: `[1,2,"a",7]` fills x, y, label and
// limit. The default of 20 applies both when limit is absent and when it is null, and f64 members
// come out as floating point, so 1 is dumped as 1.0.
const auto bounds = record_spec("Bounds", {field("x", kind::f64()), field("y", kind::f64()),
                                            field("label", kind::optional(kind::text())),
                                            defaulted("limit", kind::u64(), 20)});

// Present members are judged before absent ones are reported: `{"y":"b"}` complains about y's
// type, not about the missing x. Duplicate keys are refused at depth too, and `{"a":1,"a":2}`
// given as label is reported as a duplicate, not as a wrong type. The unknown key `extra` is
// ignored because Bounds does not refuse unknown fields.
TEST(CommandDecoding, RecordsInObjectAndArrayForm) {
    check(kind::record(bounds), {
        {R"({"value":{"x":1,"y":2.5}})", R"({"label":null,"limit":20,"x":1.0,"y":2.5})", true},
        {R"({"value":{"x":1,"y":2,"label":"a","limit":null,"extra":true}})",
         R"({"label":"a","limit":20,"x":1.0,"y":2.0})", true},
        {R"({"value":[1,2,"a",7]})", R"({"label":"a","limit":7,"x":1.0,"y":2.0})", true},
        {R"({"value":[1,2,null,null]})", R"({"label":null,"limit":20,"x":1.0,"y":2.0})", true},
        // A defaulted member may be left off the array's end; an optional one may not.
        {R"({"value":[1,2,null]})", R"({"label":null,"limit":20,"x":1.0,"y":2.0})", true},
        {R"({"value":[1,2]})", "invalid length 2, expected struct Bounds with 4 elements", false},
        {R"({"value":[1,2,null,null,5]})", "invalid length 5, expected fewer elements in array", false},
        {R"({"value":{"y":2}})", "missing field `x`", false},
        {R"({"value":{"x":"1","y":2}})", "invalid type: string \"1\", expected a number", false},
        // Members are met in byte order of their keys, whatever the text's order.
        {R"({"value":{"y":"b","x":"a"}})", "invalid type: string \"a\", expected a number", false},
        {R"({"value":{"y":"b","label":5}})", "invalid type: integer `5`, expected a string", false},
        {R"({"value":{"y":"b"}})", "invalid type: string \"b\", expected a number", false},
        {R"({"value":{"x":1,"x":2,"y":3}})", "duplicate field `x`", false},
        {R"({"value":{"x":1,"y":2,"label":{"a":1,"a":2}}})", "duplicate field `a`", false},
        {R"({"value":"x"})", "invalid type: string \"x\", expected struct Bounds", false},
        {R"({"value":null})", "invalid type: null, expected struct Bounds", false},
        {R"({})", missing, false},
    });
    check(kind::optional(kind::record(bounds)), {
        {R"({})", "null", true},
        {R"({"value":null})", "null", true},
    });
    // With unknown fields refused, `b` becomes an error where Bounds would pass over it.
    auto strict = record_spec("Strict", {field("a", kind::text())}, /*refuses_unknown_fields=*/true);
    check(kind::record(strict), {
        {R"({"value":{"a":"x"}})", R"({"a":"x"})", true},
        {R"({"value":{"a":"x","b":1}})", "unknown field `b`, expected one of `a`", false},
        // The wrong `a` sorts before the unknown `b`.
        {R"({"value":{"b":1,"a":5}})", "invalid type: integer `5`, expected a string", false},
    });
    // Object and array forms can be mixed within one list. The single field has no default, so
    // `[]` is too short, and a second element is too long.
    check(kind::list(kind::record(strict)), {
        {R"({"value":[{"a":"x"},["y"]]})", R"([{"a":"x"},{"a":"y"}])", true},
        {R"({"value":[{"a":"x"},[]]})", "invalid length 0, expected struct Strict with 1 element", false},
        {R"({"value":[["x","y"]]})", "invalid length 2, expected fewer elements in array", false},
    });
}

TEST(CommandDecoding, PayloadsThatAreNotAnArgumentsObject) {
    // A raw bytes payload has no keys to look up, so even an optional argument is rejected instead
    // of becoming null.
    auto bytes = CommandArguments::parse(CommandPayload::raw_bytes({1, 2, 3}));
    EXPECT_EQ(decode_argument(command, arg("value", kind::optional(kind::text())), bytes).error(),
              prefix("command sample_command expected a value for key value but the IPC call used a bytes payload"));

    // Not an object: every key is absent.
    check(kind::text(), {{R"(["abc"])", missing, false}, {R"("abc")", missing, false}, {"", missing, false}});
    // With every key absent, an optional argument is simply null, though the payload is an array.
    check(kind::optional(kind::text()), {{R"([1])", "null", true}});

    auto broken = decode(kind::text(), R"({"value":)");
    ASSERT_FALSE(broken.has_value());
    // Just the start is compared, since the rest of the message is the JSON parser's own wording.
    EXPECT_TRUE(broken.error().starts_with(prefix("parse error"))) << broken.error();

    // The argument's own key given twice.
    check(kind::text(), {{R"({"value":"a","value":"b"})", "duplicate field `value`", false}});
    // Another argument's duplicates are none of this one's business.
    check(kind::text(), {{R"({"value":"a","other":{"k":1,"k":2}})", R"("a")", true}});
}

// The reason quotes the first 80 of the 500 characters, then an ellipsis inside the closing quote.
// This keeps a huge argument from filling the error text.
TEST(CommandDecoding, LongTextsAreCutInReasons) {
    std::string long_text(500, 'x');
    auto decoded = decode(kind::u64(), R"({"value":")" + long_text + R"("})");
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(),
              prefix("invalid type: string \"" + std::string(80, 'x') + "…\", expected an unsigned 64-bit integer"));
}

TEST(CommandDecoding, DeepNestingIsRefused) {
    // The brackets balance, so the text is well-formed JSON, and the kind takes any shape. Depth
    // alone, 10000 arrays against a limit of 256, is what gets it refused.
    std::string deep = R"({"value":)" + std::string(10000, '[') + std::string(10000, ']') + "}";
    auto decoded = decode(kind::json(), deep);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), prefix("arguments nest deeper than 256 levels"));
}

}  // namespace
}  // namespace orvel
