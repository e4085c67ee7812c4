#pragma once
// The kinds a command parameter or record field can have, and the reader that
// turns one JSON value into its checked form. Records are declared as tables of
// fields, so a command declares what it reads instead of writing code for it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace orvel {

struct RecordSpec;
struct RecordReader;

enum class KindTag {
    text,      // a string
    boolean,   // true or false
    u64,       // whole number 0 .. 2^64-1
    i64,       // whole number in the signed 64-bit range
    f64,       // any JSON number
    bytes,     // array of whole numbers 0..255, decoded to a binary value
    json,      // any JSON value, taken unchanged (null included)
    list,      // array whose every element is of `element`
    record,    // object keyed by field names, or an array of the fields in order
    variant,   // a string that is one of `variants`
    read_by,   // a record its owner reads (`reader`)
};

// One kind, possibly optional (absent or null means "not given").
struct Kind {
    KindTag tag = KindTag::json;
    bool optional = false;
    std::shared_ptr<const Kind> element;          // list
    std::shared_ptr<const RecordSpec> record;     // record
    std::shared_ptr<const std::vector<std::string>> variants;  // variant
    std::string variant_name;                     // variant: the enumeration's name
    std::shared_ptr<const RecordReader> reader;   // read_by

    // The words after ", expected " in a wrong-type reason.
    std::string expected() const;
};

struct FieldSpec {
    std::string name;
    Kind kind;
    // A defaulted field is optional on the wire and reads as this value when absent or
    // null; an array may leave it off its end. An optional field may be absent only
    // from the object form.
    std::optional<nlohmann::json> default_value;
};

struct RecordSpec {
    std::string name;
    std::vector<FieldSpec> fields;
    // An opaque record checks only its shape (object or array); its owner declares the fields later.
    bool is_opaque = false;
    bool refuses_unknown_fields = false;
};

namespace kind {
Kind text();
Kind boolean();
Kind u64();
Kind i64();
Kind f64();
Kind bytes();
Kind json();
Kind list(Kind element);
Kind record(std::shared_ptr<const RecordSpec> spec);
Kind variant(std::string enumeration, std::vector<std::string> values);
Kind read_by(std::shared_ptr<const RecordReader> reader);
Kind optional(Kind inner);
}  // namespace kind

// A record its owner reads with a field table on the core reader
// (core/json_text_reader.h), so its refusals are that reader's; the dispatcher
// hands the typed record to the body (DecodedParameters::record).
struct RecordReader {
    std::string name;  // "struct <name>" where a list names its elements
    std::function<Result<std::shared_ptr<const void>>(const nlohmann::json&)> read;
};

template <class T>
std::shared_ptr<const RecordReader> record_reader(std::string name, Result<T> (*read)(const nlohmann::json&)) {
    return std::make_shared<const RecordReader>(
        RecordReader{std::move(name), [read](const nlohmann::json& value) -> Result<std::shared_ptr<const void>> {
                         return std::shared_ptr<const void>(std::make_shared<const T>(TRY(read(value))));
                     }});
}

// Field builders for record tables.
FieldSpec field(std::string name, Kind kind);
FieldSpec defaulted(std::string name, Kind kind, nlohmann::json value);

std::shared_ptr<const RecordSpec> record_spec(std::string name, std::vector<FieldSpec> fields,
                                              bool refuses_unknown_fields = false);
// A record whose fields its owning subsystem has not declared yet.
std::shared_ptr<const RecordSpec> opaque_record(std::string name);

// Decodes a present, non-absent value. The error is the reader's reason
// ("invalid type: ...", "invalid value: ...", "missing field `...`" ...).
// Optional kinds accept null here and give null; the caller handles absence.
// Records come out as objects holding every declared field in declared order
// (absent optional fields as null, defaulted ones as their default).
Result<nlohmann::json> decode_value(const Kind& kind, const nlohmann::json& value);

// "null", "boolean `true`", "integer `-1`", "floating point `1.5`", "string \"x\"", ...
std::string describe_json_value(const nlohmann::json& value);

}  // namespace orvel
