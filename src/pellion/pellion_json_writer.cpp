#include "pellion/pellion_json_writer.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"

namespace orvel {

void append_pellion_json_string(std::string& out, std::string_view value) {
    // Plain text needs no help from the library; anything else goes through it.
    bool plain = true;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || c == '"' || c == '\\' || byte >= 0x80) {
            plain = false;
            break;
        }
    }
    if (plain) {
        out += '"';
        out += value;
        out += '"';
        return;
    }
    out += to_compact_json(nlohmann::json(std::string(value)));
}

void PellionJsonWriter::separate() {
    if (first_.empty()) return;
    if (!first_.back()) out_ += ',';
    first_.back() = false;
}

void PellionJsonWriter::begin_object() {
    out_ += '{';
    first_.push_back(true);
}

void PellionJsonWriter::end_object() {
    out_ += '}';
    first_.pop_back();
}

void PellionJsonWriter::begin_array() {
    out_ += '[';
    first_.push_back(true);
}

void PellionJsonWriter::end_array() {
    out_ += ']';
    first_.pop_back();
}

void PellionJsonWriter::element() { separate(); }

void PellionJsonWriter::key(std::string_view name) {
    separate();
    append_pellion_json_string(out_, name);
    out_ += ':';
}

void PellionJsonWriter::text(std::string_view name, std::string_view value) {
    key(name);
    append_pellion_json_string(out_, value);
}

void PellionJsonWriter::text_or_null(std::string_view name, const std::optional<std::string>& value) {
    if (value) text(name, *value);
    else null(name);
}

void PellionJsonWriter::u64(std::string_view name, std::uint64_t value) {
    key(name);
    out_ += std::to_string(value);
}

void PellionJsonWriter::i64(std::string_view name, std::int64_t value) {
    key(name);
    out_ += std::to_string(value);
}

void PellionJsonWriter::boolean(std::string_view name, bool value) {
    key(name);
    out_ += value ? "true" : "false";
}

void PellionJsonWriter::null(std::string_view name) {
    key(name);
    out_ += "null";
}

void PellionJsonWriter::string_value(std::string_view value) { append_pellion_json_string(out_, value); }

namespace {

// The library's compact dump, written straight into the output: each string
// goes through append_pellion_json_string as the dump escapes it, so plain text
// skips the library's character-by-character escaper. Floating-point numbers and
// binary values keep the library's own spelling.
void append_compact_json(std::string& out, const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
    case Type::object: {
        out += '{';
        bool first = true;
        for (const auto& [name, member] : value.get_ref<const nlohmann::json::object_t&>()) {
            if (!first) out += ',';
            first = false;
            append_pellion_json_string(out, name);
            out += ':';
            append_compact_json(out, member);
        }
        out += '}';
        return;
    }
    case Type::array: {
        out += '[';
        bool first = true;
        for (const auto& element : value.get_ref<const nlohmann::json::array_t&>()) {
            if (!first) out += ',';
            first = false;
            append_compact_json(out, element);
        }
        out += ']';
        return;
    }
    case Type::string: append_pellion_json_string(out, value.get_ref<const std::string&>()); return;
    case Type::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Type::null: out += "null"; return;
    case Type::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
    case Type::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
    default: out += to_compact_json(value); return;
    }
}

}  // namespace

void PellionJsonWriter::raw_value(const nlohmann::json& value) { append_compact_json(out_, value); }

void PellionJsonWriter::raw_value(const nlohmann::ordered_json& value) { out_ += to_compact_json(value); }

}  // namespace orvel
