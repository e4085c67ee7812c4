/*
 * Checks one JSON value against a declared Kind and gives back its decoded form or a worded
 * refusal. decode_value switches on the kind's tag and calls itself for list elements and, through
 * decode_record, for record members, so nested shapes need no code of their own. The first failure
 * ends the whole decode. The builders at the end fill in the pointers that the switch later
 * dereferences.
 */
#include "commands/argument_kinds.h"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "core/json_text_reader.h"
#include "core/text.h"

namespace orvel {

namespace {

// Found values are echoed in reasons; a long text is cut so a stray upload never comes back whole.
constexpr std::size_t echoed_text_scalars = 80;

// For a value of the wrong JSON type: the string x read as u64 gives: invalid type: string "x",
// expected an unsigned 64-bit integer.
std::string invalid_type(const nlohmann::json& found, const Kind& kind) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(found), kind.expected());
}

// For a value of the right JSON type but outside the range: -1 read as u64 is an invalid value,
// while 1.5 read as u64 is an invalid type.
std::string invalid_value(const nlohmann::json& found, const Kind& kind) {
    return fmt::format("invalid value: {}, expected {}", describe_json_value(found), kind.expected());
}

std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += ", ";
        out += fmt::format("`{}`", name);
    }
    return out;
}

// 255 passes, 256 and -1 are invalid values, and 1.5 or a string is an invalid type.
Result<std::uint8_t> decode_byte(const nlohmann::json& value, const Kind& kind) {
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > 255) return fail(invalid_value(value, kind));
        return static_cast<std::uint8_t>(number);
    }
    // nlohmann's is_number_integer is also true for unsigned numbers, so the unsigned test has to
    // come first. Its parser stores non-negative integers as unsigned, which leaves the negative
    // ones for this line.
    if (value.is_number_integer()) return fail(invalid_value(value, kind));
    return fail(invalid_type(value, kind));
}

// On the one record reader: members met in byte order of their keys, missing ones
// looked for after the last, an array's trailing defaulted members may be left off.
// Repeated keys never reach it: the arguments refuse them before decoding.
Result<nlohmann::json> decode_record(const RecordSpec& spec, const Kind& kind, const nlohmann::json& value) {
    if (!value.is_object() && !value.is_array()) return fail(invalid_type(value, kind));
    // The shape test above still applies to an opaque record; its members go through unchecked and
    // unchanged.
    if (spec.is_opaque) return value;

    nlohmann::json out = nlohmann::json::object();
    std::vector<ValueField> fields;
    fields.reserve(spec.fields.size());
    // The callbacks hold references to `out` and to the elements of `spec.fields`, not to the
    // growing `fields` vector, so they stay valid until the reader below has run them.
    for (const auto& field : spec.fields) {
        // A default wins over the optional flag. With a required u64 `a` and a text `b` defaulted
        // to "x", both {"a":5} and {"a":5,"b":null} decode to {"a":5,"b":"x"}.
        const auto presence = field.default_value ? FieldPresence::defaulted
                              : field.kind.optional ? FieldPresence::optional
                                                    : FieldPresence::required;
        fields.push_back(ValueField{field.name, presence,
                                    [&out, &field](const nlohmann::json& member) -> Status {
                                        // Tested before decoding, because a defaulted field's kind
                                        // need not be optional and decode_value would then refuse
                                        // the null.
                                        if (member.is_null() && field.default_value)
                                            out[field.name] = *field.default_value;
                                        else
                                            out[field.name] = TRY(decode_value(field.kind, member));
                                        return {};
                                    },
                                    [&out, &field] {
                                        out[field.name] = field.default_value ? *field.default_value : nullptr;
                                    }});
    }
    TRY(read_value_record(value, spec.name, fields, spec.refuses_unknown_fields));
    return out;
}

}  // namespace

// The record and read_by cases dereference their pointers, so a Kind with one of those tags must
// have its pointer set. For bytes the words describe one element; the array itself is refused with
// separate wording in decode_value.
std::string Kind::expected() const {
    switch (tag) {
        case KindTag::text: return "a string";
        case KindTag::boolean: return "a boolean";
        case KindTag::u64: return "an unsigned 64-bit integer";
        case KindTag::i64: return "a signed 64-bit integer";
        case KindTag::f64: return "a number";
        case KindTag::bytes: return "a byte (a whole number from 0 to 255)";
        case KindTag::json: return "any JSON value";
        case KindTag::list: return "an array";
        case KindTag::record: return fmt::format("struct {}", record->name);
        case KindTag::variant: return fmt::format("a string naming a `{}`", variant_name);
        case KindTag::read_by: return fmt::format("struct {}", reader->name);
    }
    return "a value";
}

std::string describe_json_value(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
        case nlohmann::json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            // The cut counts Unicode scalars, not bytes, so a multi-byte character is not split. A
            // string of 100 ASCII letters shows its first 80 followed by an ellipsis; one of
            // exactly 80 is shown whole, without it.
            auto shown = utf8_prefix_scalars(text, echoed_text_scalars);
            return fmt::format("string \"{}{}\"", shown, shown.size() < text.size() ? "…" : "");
        }
        case nlohmann::json::value_t::array: return "array";
        case nlohmann::json::value_t::object: return "object";
        case nlohmann::json::value_t::binary: return "bytes";
        case nlohmann::json::value_t::discarded: break;
    }
    return "value";
}

Result<nlohmann::json> decode_value(const Kind& kind, const nlohmann::json& value) {
    // Comes before the switch, so an optional kind of any tag accepts null without its own type
    // test running.
    if (value.is_null() && kind.optional) return nullptr;
    switch (kind.tag) {
        case KindTag::text:
            if (!value.is_string()) return fail(invalid_type(value, kind));
            return value;
        case KindTag::boolean:
            if (!value.is_boolean()) return fail(invalid_type(value, kind));
            return value;
        case KindTag::u64:
            // Whole numbers written as floats, such as 5.0, are not unsigned integers to nlohmann
            // and end as an invalid type.
            if (value.is_number_unsigned()) return value;
            if (value.is_number_integer()) return fail(invalid_value(value, kind));
            return fail(invalid_type(value, kind));
        case KindTag::i64:
            // The unsigned case is excluded here because is_number_integer covers it too, and
            // those values still need the upper limit test.
            if (value.is_number_integer() && !value.is_number_unsigned()) return value;
            if (value.is_number_unsigned()) {
                auto number = value.get<std::uint64_t>();
                // 9223372036854775807 passes and 9223372036854775808 is refused; without this test
                // the cast below would turn the latter into a negative number.
                if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    return fail(invalid_value(value, kind));
                // Stored again as signed, so a decoded i64 has one JSON number type whatever its
                // sign was on the wire.
                return nlohmann::json(static_cast<std::int64_t>(number));
            }
            return fail(invalid_type(value, kind));
        case KindTag::f64:
            if (!value.is_number()) return fail(invalid_type(value, kind));
            // Integers become doubles, so 3 comes out as 3.0, and whole numbers beyond 2^53 may
            // lose precision.
            return nlohmann::json(value.get<double>());
        case KindTag::bytes: {
            if (!value.is_array())
                return fail(fmt::format("invalid type: {}, expected an array of bytes", describe_json_value(value)));
            nlohmann::json::binary_t bytes;
            bytes.reserve(value.size());
            // [0,255] becomes two bytes, while [0,256] fails as a whole; the reason names the
            // value 256 but not its position. An empty array gives an empty binary value.
            for (const auto& element : value) bytes.push_back(TRY(decode_byte(element, kind)));
            return nlohmann::json::binary(std::move(bytes));
        }
        case KindTag::json: return value;
        case KindTag::list: {
            if (!value.is_array()) return fail(invalid_type(value, kind));
            nlohmann::json out = nlohmann::json::array();
            // A null element passes only where the element's own kind is optional or json; an
            // optional list does not make its elements optional.
            for (const auto& element : value) out.push_back(TRY(decode_value(*kind.element, element)));
            return out;
        }
        case KindTag::record: return decode_record(*kind.record, kind, value);
        case KindTag::variant: {
            if (!value.is_string()) return fail(invalid_type(value, kind));
            const auto& text = value.get_ref<const std::string&>();
            // An exact, case-sensitive match: with `draft` allowed, "Draft" is refused and the
            // reason lists the allowed names.
            for (const auto& allowed : *kind.variants)
                if (allowed == text) return value;
            return fail(fmt::format("unknown variant `{}`, expected one of {}",
                                    utf8_prefix_scalars(text, echoed_text_scalars), quoted_list(*kind.variants)));
        }
        case KindTag::read_by: {
            // Checked here; the dispatcher keeps the typed record of a parameter.
            TRY(kind.reader->read(value));
            // The typed record built by the reader is dropped here and the raw JSON goes back, so
            // a read_by kind nested in a list or record yields unconverted JSON.
            return value;
        }
    }
    // Reached only by a tag outside the enumeration, since each listed case returns.
    return fail("invalid type: unsupported kind");
}

namespace kind {
// These builders set a tag together with the pointers that tag needs. A Kind put together by hand
// with, say, the list tag and no `element` would make decode_value dereference null.
Kind text() { return Kind{.tag = KindTag::text}; }
Kind boolean() { return Kind{.tag = KindTag::boolean}; }
Kind u64() { return Kind{.tag = KindTag::u64}; }
Kind i64() { return Kind{.tag = KindTag::i64}; }
Kind f64() { return Kind{.tag = KindTag::f64}; }
Kind bytes() { return Kind{.tag = KindTag::bytes}; }
Kind json() { return Kind{.tag = KindTag::json}; }
// The element sits behind a shared pointer because a Kind cannot contain itself by value; copies
// of the list kind share the one constant element.
Kind list(Kind element) {
    return Kind{.tag = KindTag::list, .element = std::make_shared<const Kind>(std::move(element))};
}
Kind record(std::shared_ptr<const RecordSpec> spec) { return Kind{.tag = KindTag::record, .record = std::move(spec)}; }
// `enumeration` shows up when the value is not a string at all; an unknown string is answered with
// the list of `values` instead.
Kind variant(std::string enumeration, std::vector<std::string> values) {
    return Kind{.tag = KindTag::variant,
                .variants = std::make_shared<const std::vector<std::string>>(std::move(values)),
                .variant_name = std::move(enumeration)};
}
Kind read_by(std::shared_ptr<const RecordReader> reader) {
    return Kind{.tag = KindTag::read_by, .reader = std::move(reader)};
}
// Sets the flag on its own copy, so a Kind the caller keeps and passes by copy stays required.
Kind optional(Kind inner) {
    inner.optional = true;
    return inner;
}
}  // namespace kind

FieldSpec field(std::string name, Kind kind) { return FieldSpec{std::move(name), std::move(kind), std::nullopt}; }

// The default is copied into the record as given and is not decoded against `kind`, so it must
// already have the decoded form.
FieldSpec defaulted(std::string name, Kind kind, nlohmann::json value) {
    return FieldSpec{std::move(name), std::move(kind), std::move(value)};
}

std::shared_ptr<const RecordSpec> record_spec(std::string name, std::vector<FieldSpec> fields,
                                              bool refuses_unknown_fields) {
    return std::make_shared<const RecordSpec>(
        RecordSpec{std::move(name), std::move(fields), false, refuses_unknown_fields});
}

// decode_record returns before it looks at the fields or the unknown-field flag, so neither has an
// effect here.
std::shared_ptr<const RecordSpec> opaque_record(std::string name) {
    return std::make_shared<const RecordSpec>(RecordSpec{std::move(name), {}, true, false});
}

}  // namespace orvel
