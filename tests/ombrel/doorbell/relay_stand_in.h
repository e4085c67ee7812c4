/*
 * Answers doorbell posts on a loopback HTTP server through one handler. A request passes the
 * checks in a fixed order (method, token, content type, body, idempotency key), and the first that
 * fails picks the status and error code. Tests can change the accepted token while requests are
 * being handled, so the token, the predicate and the seen ids share one mutex, and the count of
 * accepted rings is atomic.
 */
#pragma once
// A stand-in for the maker's relay on loopback, written from the doorbell's wire
// rules: POST only, a bearer token it issued, an Idempotency-Key equal to the
// body's client_doorbell_id, a JSON body of exactly the four doorbell members.
// Anything else is refused as the relay would; an accepted ring answers a
// receipt, marked duplicate when its key was seen before.
#include <atomic>
#include <cctype>
#include <functional>
#include <chrono>
#include <ctime>
#include <mutex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/loopback_http_server.h"

namespace orvel::testing {

inline constexpr const char* kRelayDoorbellPath = "/api/v1/ombrel/continuity-doorbells";

class RelayStandIn {
public:
    explicit RelayStandIn(std::string accepted_token = "relay-token-1") : accepted_token_(std::move(accepted_token)) {
        // Registered for every method, so that a wrong one reaches answer and gets its 405. The
        // handler keeps a pointer to this object, which its mutex member stops from being copied
        // or moved.
        server_.on("*", kRelayDoorbellPath, [this](const RecordedRequest& request) { return answer(request); });
    }

    std::string base_url() const { return server_.base_url(); }
    LoopbackHttpServer& server() { return server_; }
    void accept_token(std::string token) {
        std::lock_guard lock(mutex_);
        accepted_token_ = std::move(token);
    }
    // Tokens this decides on instead of the one accepted token (an account service's live ones).
    void accept_tokens_where(std::function<bool(const std::string&)> accepts) {
        std::lock_guard lock(mutex_);
        // While a function is set it decides alone and accept_token has no effect; an empty one
        // brings the single token back.
        accepts_ = std::move(accepts);
    }
    std::size_t accepted_count() const { return accepted_.load(); }

private:
    static LoopbackResponse refuse(int status, std::string_view code) {
        return LoopbackResponse::json(status, nlohmann::json{{"error", {{"code", code}}}}.dump());
    }

    static bool is_identifier(const nlohmann::json& value) {
        if (!value.is_string()) return false;
        const auto text = value.get<std::string>();
        if (text.empty() || text.size() > 160) return false;
        // The unsigned type keeps std::isalnum within its defined range, and the 0x80 test refuses
        // non-ASCII bytes whatever the locale calls a letter.
        for (unsigned char c : text)
            if (!(std::isalnum(c) || c == '-' || c == '.' || c == ':' || c == '_') || c >= 0x80) return false;
        return true;
    }

    static std::string now_text() {
        const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        std::tm tm{};
        gmtime_r(&now, &tm);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
        return text;
    }

    LoopbackResponse answer(const RecordedRequest& request) {
        if (request.method != "POST") return refuse(405, "method_not_allowed");
        std::string token;
        std::function<bool(const std::string&)> accepts;
        {
            // Copies are taken so that the predicate runs with the mutex released and may itself
            // call the setters.
            std::lock_guard lock(mutex_);
            token = accepted_token_;
            accepts = accepts_;
        }
        const auto authorization = request.header("authorization").value_or("");
        const bool bearer = authorization.rfind("Bearer ", 0) == 0;
        // The prefix is case-sensitive and 7 characters long: "Bearer abc" gives abc, while
        // "bearer abc" is refused.
        const auto given = bearer ? authorization.substr(7) : std::string();
        if (!bearer || !(accepts ? accepts(given) : given == token)) return refuse(401, "invalid_token");
        const auto type = request.header("content-type");
        if (!type || type->rfind("application/json", 0) != 0) return refuse(415, "unsupported_media_type");
        // With exceptions off, malformed text gives a discarded value, which is not an object and
        // so ends in the 400 below.
        const auto body = nlohmann::json::parse(request.body, nullptr, false);
        static const std::set<std::string> reasons{"message_available", "sync_requested", "state_changed", "wake"};
        // The object test must come first, since value() throws on other types. A size of four
        // with all four names present leaves no room for an extra member, and an absent id becomes
        // null, which is_identifier refuses.
        if (!body.is_object() || body.size() != 4 || !is_identifier(body.value("client_doorbell_id", nlohmann::json())) ||
            !is_identifier(body.value("source_device_id", nlohmann::json())) || !body.contains("reason") ||
            !body["reason"].is_string() || !reasons.contains(body["reason"].get<std::string>()) ||
            !body.contains("occurred_at") || !body["occurred_at"].is_string())
            return refuse(400, "invalid_doorbell");
        const auto id = body["client_doorbell_id"].get<std::string>();
        if (request.header("idempotency-key") != id) return refuse(400, "idempotency_key_mismatch");
        bool duplicate = false;
        {
            std::lock_guard lock(mutex_);
            // insert reports false for an id already present, so of two posts with one id the
            // first is marked false and the second true; both are accepted and counted.
            duplicate = !seen_.insert(id).second;
        }
        const auto n = ++accepted_;
        nlohmann::ordered_json receipt = nlohmann::ordered_json::object();
        receipt["receipt_id"] = "receipt.relay." + std::to_string(n);
        receipt["client_doorbell_id"] = id;
        receipt["status"] = "received";
        receipt["received_at"] = now_text();
        receipt["duplicate"] = duplicate;
        receipt["coalesced"] = false;
        receipt["dispatch_status"] = "queued";
        receipt["delivery_acknowledged"] = false;
        return LoopbackResponse::json(200, receipt.dump());
    }

    std::mutex mutex_;
    std::string accepted_token_;
    std::function<bool(const std::string&)> accepts_;
    std::set<std::string> seen_;
    std::atomic<std::size_t> accepted_{0};
    LoopbackHttpServer server_;  // last: stops before the state it calls into goes
};

}  // namespace orvel::testing
