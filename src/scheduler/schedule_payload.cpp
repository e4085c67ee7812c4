/*
 * Packs a schedule's title and prompt into one JSON object, has it sealed under a binding, and
 * later opens and checks it. Both directions build the binding in the same function, so its fixed
 * parts cannot drift apart. Sealing names the authoring device, while opening leaves the device
 * out and gives the owner, schedule and revision of the stored row.
 */
#include "scheduler/schedule_payload.h"

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "ombrel/crypto/protected_continuity_field.h"

namespace orvel {

namespace {

constexpr std::string_view kPositiveOwnerText = "account authority requires a positive durable account id";

}  // namespace

ProtectedFieldBinding schedule_payload_binding(std::int64_t owner, std::string_view schedule_id, std::int64_t revision,
                                               std::optional<std::string> origin_device_id) {
    ProtectedFieldBinding binding;
    binding.account_ref = "account." + std::to_string(owner);
    binding.scope = "continuity";
    binding.record_id = std::string(schedule_id);
    binding.domain = "scheduler.local";
    binding.revision = revision;
    binding.device_id = std::move(origin_device_id);
    binding.field = "payload";
    return binding;
}

Result<std::string> seal_schedule_payload(WorkspaceDatabase& db, OsKeyringKeyStore& keys, std::int64_t owner,
                                          std::string_view schedule_id, std::int64_t revision,
                                          std::string_view origin_device_id, std::string_view title,
                                          const std::optional<std::string>& prompt) {
    // Owner ids start at 1; zero or less is refused before any key or database is touched.
    if (owner < 1) return fail(kPositiveOwnerText);
    nlohmann::json payload;
    try {
        // A missing prompt is written as an explicit null and not left out, and the opening side
        // turns it back into no prompt. An empty prompt stays an empty string.
        payload = nlohmann::json{{"title", title}, {"prompt", prompt ? nlohmann::json(*prompt) : nlohmann::json()}};
    } catch (const nlohmann::json::exception&) {
        return fail("Unable to protect schedule content.");
    }
    return seal_protected_continuity_json(keys, db,
                                          schedule_payload_binding(owner, schedule_id, revision, std::string(origin_device_id)),
                                          payload);
}

Result<SensitiveSchedulePayload> open_schedule_payload(WorkspaceDatabase& db, OsKeyringKeyStore& keys,
                                                       std::int64_t owner, std::string_view schedule_id,
                                                       std::int64_t revision, std::string_view sealed,
                                                       ContinuityDataKeyCache* opened_keys) {
    if (owner < 1) return fail(kPositiveOwnerText);
    // Only a version 3 seal opens: a schedule's payload was never stored plain.
    auto plaintext =
        TRY(open_field_at_rest(db, keys, schedule_payload_binding(owner, schedule_id, revision, std::nullopt), sealed,
                                           opened_keys));
    // Opening the seal does not prove the shape, so the text must still parse to an object with a
    // string title. Each fault of shape gives the same message.
    const auto value = parse_json_strict(plaintext);
    if (!value || !value->is_object()) return fail("Unable to read protected schedule content.");
    const auto title = value->find("title");
    if (title == value->end() || !title->is_string()) return fail("Unable to read protected schedule content.");
    SensitiveSchedulePayload payload{title->get<std::string>(), std::nullopt};
    // A missing key and a null both mean no prompt; any other type fails the whole read rather
    // than dropping the prompt.
    if (const auto prompt = value->find("prompt"); prompt != value->end() && !prompt->is_null()) {
        if (!prompt->is_string()) return fail("Unable to read protected schedule content.");
        payload.prompt = prompt->get<std::string>();
    }
    return payload;
}

}  // namespace orvel
