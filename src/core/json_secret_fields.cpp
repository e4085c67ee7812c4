/*
 * Wraps each field's read function so that, when it fails, the error text is searched for the
 * description of every string in the refused value and each match is replaced.
 */
#include "core/json_secret_fields.h"

#include <string>

#include <nlohmann/json.hpp>

namespace orvel {

namespace {

// Every description of a string the value holds, at any depth.
void redact_strings_of(const nlohmann::json& value, std::string& error) {
    if (value.is_string()) {
        const auto shown = describe_json_found(value);
        // The search goes on behind the placeholder: a found string reading [redacted] has the
        // very same description and would otherwise match forever.
        for (auto at = error.find(shown); at != std::string::npos; at = error.find(shown, at + kRedactedFoundString.size()))
            error.replace(at, shown.size(), kRedactedFoundString);
        return;
    }
    if (value.is_structured())
        for (const auto& element : value) redact_strings_of(element, error);
}

}  // namespace

void redact_found_strings(std::span<ValueField> fields) {
    for (auto& field : fields) {
        field.read = [read = std::move(field.read)](const nlohmann::json& value) -> Status {
            auto done = read(value);
            if (done) return done;
            std::string error = std::move(done.error());
            redact_strings_of(value, error);
            return fail(std::move(error));
        };
    }
}

}  // namespace orvel
