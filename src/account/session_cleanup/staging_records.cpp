#include "account/session_cleanup/staging_records.h"

#include <limits>

#include "core/json.h"

namespace orvel {
namespace {

using Json = nlohmann::ordered_json;
using Record = AccountSessionCleanupStagingRecord;

Json session_json(const AccountSessionSecret& session) {
    Json json = Json::object();
    json["accountId"] = session.account_id;
    json["accessToken"] = session.access_token;
    json["refreshToken"] = session.refresh_token;
    json["tokenType"] = session.token_type;
    json["expiresAt"] = session.expires_at;
    json["refreshExpiresAt"] = session.refresh_expires_at;
    return json;
}

Json delegation_json(const AccountSessionCleanupDelegation& delegation) {
    Json json = Json::object();
    if (delegation.kind == AccountSessionCleanupDelegation::Kind::bound) {
        json["kind"] = "bound";
        json["account_id"] = delegation.account_id;
    } else {
        json["kind"] = "unbound";
    }
    json["cleanup_ref"] = delegation.cleanup_ref;
    return json;
}

// The members of a record given as an object (by name) or as an array (by position,
// after `skip` leading values such as the kind).
class Members {
public:
    static Result<Members> of(const Json& node, std::size_t skip, std::size_t count, std::size_t required) {
        if (node.is_object()) return Members(node, skip);
        if (!node.is_array()) return fail("expected an object or an array");
        if (node.size() < skip + required || node.size() > skip + count) return fail("invalid array length");
        return Members(node, skip);
    }

    // Nothing when the member is missing.
    const Json* get(std::size_t index, const char* name) const {
        if (node_->is_object()) {
            auto found = node_->find(name);
            return found == node_->end() ? nullptr : &*found;
        }
        return skip_ + index < node_->size() ? &(*node_)[skip_ + index] : nullptr;
    }

    Result<const Json*> require(std::size_t index, const char* name) const {
        const Json* value = get(index, name);
        if (!value) return fail(std::string("missing field `") + name + "`");
        return value;
    }

    Result<std::string> text(std::size_t index, const char* name) const {
        const Json* value = TRY(require(index, name));
        if (!value->is_string()) return fail(std::string("invalid type for field `") + name + "`");
        return value->get<std::string>();
    }

    Result<std::int64_t> id(std::size_t index, const char* name) const {
        const Json* value = TRY(require(index, name));
        if (value->is_number_unsigned()) {
            if (value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return fail(std::string("out of range field `") + name + "`");
            return static_cast<std::int64_t>(value->get<std::uint64_t>());
        }
        if (value->is_number_integer()) return value->get<std::int64_t>();
        return fail(std::string("invalid type for field `") + name + "`");
    }

private:
    Members(const Json& node, std::size_t skip) : node_(&node), skip_(skip) {}
    const Json* node_;
    std::size_t skip_;
};

// The kind tag of a tagged union, wherever it stands in an object or first in an array.
Result<std::string> kind_of(const Json& node) {
    const Json* kind = nullptr;
    if (node.is_object()) {
        auto found = node.find("kind");
        if (found != node.end()) kind = &*found;
    } else if (node.is_array() && !node.empty()) {
        kind = &node[0];
    } else if (!node.is_array()) {
        return fail("expected an object or an array");
    }
    if (!kind) return fail("missing field `kind`");
    if (!kind->is_string()) return fail("invalid type for field `kind`");
    return kind->get<std::string>();
}

Result<AccountSessionSecret> read_session(const Json& node) {
    auto members = TRY(Members::of(node, 0, 6, 6));
    AccountSessionSecret session;
    session.account_id = TRY(members.id(0, "accountId"));
    session.access_token = TRY(members.text(1, "accessToken"));
    session.refresh_token = TRY(members.text(2, "refreshToken"));
    session.token_type = TRY(members.text(3, "tokenType"));
    session.expires_at = TRY(members.text(4, "expiresAt"));
    session.refresh_expires_at = TRY(members.text(5, "refreshExpiresAt"));
    return session;
}

Result<UnboundAccountSessionCleanupSecret> read_unbound_secret(const Json& node) {
    auto members = TRY(Members::of(node, 0, 2, 1));
    UnboundAccountSessionCleanupSecret secret;
    secret.access_token = TRY(members.text(0, "access_token"));
    if (const Json* refresh = members.get(1, "refresh_token"); refresh && !refresh->is_null()) {
        if (!refresh->is_string()) return fail("invalid type for field `refresh_token`");
        secret.refresh_token = refresh->get<std::string>();
    }
    return secret;
}

Result<AccountSessionCleanupPredecessor> read_predecessor(const Json& node) {
    auto members = TRY(Members::of(node, 0, 2, 2));
    AccountSessionCleanupPredecessor predecessor;
    predecessor.account_id = TRY(members.id(0, "account_id"));
    predecessor.cleanup_ref = TRY(members.text(1, "cleanup_ref"));
    return predecessor;
}

Result<AccountSessionCleanupDelegation> read_delegation(const Json& node) {
    const std::string kind = TRY(kind_of(node));
    if (kind == "bound") {
        auto members = TRY(Members::of(node, 1, 2, 2));
        return AccountSessionCleanupDelegation::bound(TRY(members.id(0, "account_id")),
                                                      TRY(members.text(1, "cleanup_ref")));
    }
    if (kind == "unbound") {
        auto members = TRY(Members::of(node, 1, 1, 1));
        return AccountSessionCleanupDelegation::unbound(TRY(members.text(0, "cleanup_ref")));
    }
    return fail("unknown delegation kind");
}

// A missing or null member is absent.
template <class Reader>
auto read_optional(const Json* node, Reader&& read) -> Result<std::optional<typename decltype(read(*node))::value_type>> {
    using T = typename decltype(read(*node))::value_type;
    if (!node || node->is_null()) return std::optional<T>();
    return std::optional<T>(TRY(read(*node)));
}

Result<Record> read_record(const Json& node) {
    const std::string kind = TRY(kind_of(node));
    if (kind == "sign_in_candidate") {
        auto members = TRY(Members::of(node, 1, 3, 2));
        Record::SignInCandidate candidate;
        candidate.cleanup_ref = TRY(members.text(0, "cleanup_ref"));
        candidate.session = TRY(read_session(*TRY(members.require(1, "session"))));
        candidate.predecessor = TRY(read_optional(members.get(2, "predecessor"), read_predecessor));
        return Record{std::move(candidate)};
    }
    if (kind == "bound_full") {
        auto members = TRY(Members::of(node, 1, 4, 3));
        Record::BoundFull full;
        full.cleanup_ref = TRY(members.text(0, "cleanup_ref"));
        full.reason = TRY(members.text(1, "reason"));
        full.session = TRY(read_session(*TRY(members.require(2, "session"))));
        full.delegated_from = TRY(read_optional(members.get(3, "delegated_from"), read_delegation));
        return Record{std::move(full)};
    }
    if (kind == "bound_token") {
        auto members = TRY(Members::of(node, 1, 4, 4));
        Record::BoundToken token;
        token.cleanup_ref = TRY(members.text(0, "cleanup_ref"));
        token.reason = TRY(members.text(1, "reason"));
        token.account_id = TRY(members.id(2, "account_id"));
        token.access_token = TRY(members.text(3, "access_token"));
        return Record{std::move(token)};
    }
    if (kind == "unbound") {
        auto members = TRY(Members::of(node, 1, 2, 2));
        Record::Unbound unbound;
        unbound.cleanup_ref = TRY(members.text(0, "cleanup_ref"));
        unbound.secret = TRY(read_unbound_secret(*TRY(members.require(1, "secret"))));
        return Record{std::move(unbound)};
    }
    return fail("unknown staging record kind");
}

}  // namespace

const std::string& AccountSessionCleanupStagingRecord::cleanup_ref() const {
    return std::visit([](const auto& record) -> const std::string& { return record.cleanup_ref; }, value);
}

std::string_view AccountSessionCleanupStagingRecord::kind() const {
    constexpr std::string_view kinds[] = {"sign_in_candidate", "bound_full", "bound_token", "unbound"};
    return kinds[value.index()];
}

std::string AccountSessionCleanupStagingRecord_write_json(const AccountSessionCleanupStagingRecord& record) {
    Json json = Json::object();
    json["kind"] = std::string(record.kind());
    std::visit(
        [&](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            json["cleanup_ref"] = r.cleanup_ref;
            if constexpr (std::is_same_v<R, Record::SignInCandidate>) {
                json["session"] = session_json(r.session);
                if (r.predecessor) {
                    Json predecessor = Json::object();
                    predecessor["account_id"] = r.predecessor->account_id;
                    predecessor["cleanup_ref"] = r.predecessor->cleanup_ref;
                    json["predecessor"] = std::move(predecessor);
                } else {
                    json["predecessor"] = nullptr;
                }
            } else if constexpr (std::is_same_v<R, Record::BoundFull>) {
                json["reason"] = r.reason;
                json["session"] = session_json(r.session);
                json["delegated_from"] = r.delegated_from ? delegation_json(*r.delegated_from) : Json(nullptr);
            } else if constexpr (std::is_same_v<R, Record::BoundToken>) {
                json["reason"] = r.reason;
                json["account_id"] = r.account_id;
                json["access_token"] = r.access_token;
            } else {
                json["secret"] = UnboundAccountSessionCleanupSecret_to_json(r.secret);
            }
        },
        record.value);
    return to_compact_json(json);
}

Result<AccountSessionCleanupStagingRecord> AccountSessionCleanupStagingRecord_deserialize(std::string_view text) {
    auto parsed = parse_json_strict_ordered(text);
    if (!parsed) return fail("the staging record is not valid JSON");
    return read_record(*parsed);
}

}  // namespace orvel
