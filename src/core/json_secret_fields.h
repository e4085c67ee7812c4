#pragma once
// Field tables of records that hold a secret (a password, an API key): a found
// string in a field's error reads `string "[redacted]"`, so an array given in
// the wrong order, which puts the secret where another kind is expected, does
// not carry it into an error the front end shows.
#include <span>

#include "core/json_text_reader.h"

namespace orvel {

inline constexpr std::string_view kRedactedFoundString = "string \"[redacted]\"";

void redact_found_strings(std::span<ValueField> fields);

}  // namespace orvel
