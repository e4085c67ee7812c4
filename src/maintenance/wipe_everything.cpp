#include "maintenance/wipe_everything.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/chrono.h>
#include <nlohmann/json.hpp>

#include "core/directory_walk.h"
#include "platform/private_folder.h"
#include "core/ids.h"
#include "core/json_text_reader.h"
#include "maintenance/start_fresh_backup.h"

namespace orvel {
namespace {

std::string wipe_os_error(int code) { return std::error_code(code, std::generic_category()).message(); }

std::string wipe_stamp(const Clock& clock) {
    const auto at = std::chrono::floor<std::chrono::seconds>(clock.now());
    return fmt::format("{:%Y%m%dT%H%M%SZ}", fmt::gmtime(std::chrono::system_clock::to_time_t(at)));
}

// Statements that cannot run (a table this build lacks) add nothing.
std::vector<std::string> text_column(db::Connection& db, std::string_view sql) {
    std::vector<std::string> out;
    auto statement = db.prepare(sql);
    if (!statement) return out;
    for (;;) {
        auto row = statement->step();
        if (!row || !*row) break;
        if (!statement->is_null(0) && sqlite3_column_type(statement->handle(), 0) == SQLITE_TEXT)
            out.push_back(statement->column_text(0));
    }
    return out;
}

void credential_pairs(db::Connection& db, std::string_view sql, std::set<CredentialTarget>& targets) {
    auto statement = db.prepare(sql);
    if (!statement) return;
    for (;;) {
        auto row = statement->step();
        if (!row || !*row) break;
        if (sqlite3_column_type(statement->handle(), 0) != SQLITE_TEXT ||
            sqlite3_column_type(statement->handle(), 1) != SQLITE_TEXT)
            continue;
        targets.emplace(statement->column_text(0), statement->column_text(1));
    }
}

bool has_no_parent(const std::filesystem::path& normal) {
    return !normal.has_parent_path() || normal == normal.root_path() || normal.parent_path() == normal;
}

// "/", the home folder and a root without a parent would take far more than a
// workspace with them at the next start, named directly or through a link.
bool is_unsafe_wipe_root(const std::filesystem::path& root) {
    const auto normal = root.lexically_normal();
    if (has_no_parent(normal)) return true;
    std::error_code resolve_error;
    if (const auto named = std::filesystem::canonical(root, resolve_error); !resolve_error && has_no_parent(named))
        return true;
    if (const char* home = std::getenv("HOME"); home && *home) {
        std::error_code error;
        if (std::filesystem::equivalent(normal, home, error) && !error) return true;
    }
    return false;
}

Status write_text_file(const std::filesystem::path& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(wipe_os_error(errno));
    std::size_t written = 0;
    while (written < text.size()) {
        const auto n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int code = errno;
            ::close(fd);
            return fail(wipe_os_error(code));
        }
        written += static_cast<std::size_t>(n);
    }
    const int synced = ::fsync(fd);
    const int code = errno;
    ::close(fd);
    if (synced != 0) return fail(wipe_os_error(code));
    return {};
}

std::vector<std::string> path_parts(const std::filesystem::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path.lexically_normal())
        if (!part.empty() && part != ".") parts.push_back(part.string());
    return parts;
}

constexpr std::string_view kTokenPrefix = "wipe-pending-";

}  // namespace

Result<WipeEverythingInput> WipeEverythingInput_deserialize_value(const nlohmann::json& value) {
    WipeEverythingInput input;
    ValueField fields[] = {value_text_field("confirm", input.confirm)};
    TRY(read_value_record(value, "WipeEverythingInput", fields, false, true));
    return input;
}

std::string WipeEverythingReceipt_serialize(const WipeEverythingReceipt& r, bool pretty) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["receiptId"] = r.receipt_id;
    json["status"] = r.status;
    json["backupPath"] = r.backup_path;
    json["backupSha256"] = r.backup_sha256;
    json["backupByteLength"] = r.backup_byte_length;
    json["sqliteIntegrity"] = r.sqlite_integrity;
    json["credentialEntriesDeleted"] = r.credential_entries_deleted;
    json["credentialEntriesFailed"] = r.credential_entries_failed;
    json["workspaceRoot"] = r.workspace_root;
    json["requestedAt"] = r.requested_at;
    const auto replace = nlohmann::json::error_handler_t::replace;
    return pretty ? json.dump(2, ' ', false, replace) : json.dump(-1, ' ', false, replace);
}

std::filesystem::path wipe_pending_marker_path(const std::filesystem::path& root) {
    const auto normal = root.lexically_normal();
    auto parent = normal.has_filename() ? normal.parent_path() : normal.parent_path().parent_path();
    if (parent.empty()) parent = root;
    return parent / "orvel-wipe-pending.json";
}

std::vector<CredentialTarget> collect_wipe_credential_targets(db::Connection& db,
                                                              const std::vector<std::string>& account_session_users) {
    std::set<CredentialTarget> targets;
    credential_pairs(db, "SELECT secret_service, secret_ref FROM vault_entries", targets);
    credential_pairs(db, "SELECT secret_service, secret_ref FROM vault_cleanup_queue", targets);
    for (auto& id : text_column(db, "SELECT sudo_credential_id FROM machines WHERE sudo_credential_id IS NOT NULL"))
        targets.emplace("ORVEL_OS_MACHINE_SUDO", id);
    for (const auto* sql : {"SELECT credential_ref FROM provider_state WHERE credential_ref IS NOT NULL",
                            "SELECT credential_ref FROM provider_state_quarantine WHERE credential_ref IS NOT NULL"})
        for (auto& ref : text_column(db, sql))
            for (const auto* service : {"ORVEL_OS_PROVIDER_SECRET", "ORVEL_OS_PROVIDER_OAUTH_TOKEN",
                                        "ORVEL_OS_PROVIDER_OAUTH_PENDING", "ORVEL_OS_PROVIDER_OAUTH_CALLBACK"})
                targets.emplace(service, ref);
    for (const auto* sql : {"SELECT DISTINCT CAST(owner_account_id AS TEXT) FROM provider_state",
                            "SELECT CAST(account_id AS TEXT) FROM account_state WHERE account_id IS NOT NULL"})
        for (auto& id : text_column(db, sql)) {
            targets.emplace("ORVEL_OS_PROVIDER_TOKEN_CIPHER", "account:" + id + ":provider-oauth");
            targets.emplace("ORVEL_OS_CONTINUITY_IDENTITY", "account." + id);
        }
    for (const auto& user : account_session_users) targets.emplace("ORVEL_OS_ACCOUNT_SESSION", user);
    return {targets.begin(), targets.end()};
}

Result<WipeEverythingReceipt> wipe_everything(db::Connection db, const std::filesystem::path& root,
                                              const WipeEverythingInput& input, const WipeServices& services) {
    if (input.confirm != "WIPE") return fail(std::string(kTypeWipeExactly));
    if (is_unsafe_wipe_root(root))
        return fail("Unable to wipe " + root.string() +
                    ": the workspace folder is the system root, the home folder or has no parent folder.");
    const Clock& clock = services.clock ? *services.clock : system_clock();
    WipeEverythingReceipt receipt;
    receipt.status = "wipe_scheduled_on_relaunch";
    receipt.workspace_root = root.string();
    receipt.requested_at = now_rfc3339_utc(clock);
    const auto marker_path = wipe_pending_marker_path(root);
    const auto run_folder = marker_path.parent_path() / "ORVEL_OS-wipe-backups" /
                            ("wipe-" + wipe_stamp(clock) + "-" + new_uuid_v4_hex().substr(0, 8));
    if (auto made = platform::ensure_private_folder(run_folder); !made)
        return fail("Unable to create the wipe backup folder: " + made.error());
    const auto backup = run_folder / "orvel-before-wipe.sqlite3";
    TRY(write_start_fresh_backup(db, backup));
    receipt.sqlite_integrity = TRY(verify_start_fresh_backup(backup));
    receipt.backup_sha256 = TRY(hash_start_fresh_backup(backup));
    struct stat info {};
    if (::stat(backup.c_str(), &info) != 0) return fail("Unable to inspect the wipe backup: " + wipe_os_error(errno));
    receipt.backup_byte_length = static_cast<std::uint64_t>(info.st_size);
    receipt.backup_path = backup.string();
    receipt.receipt_id = "receipt.wipe-everything." + new_uuid_v4_hex();

    std::shared_ptr<void> account_lock;
    if (services.lock_account_changes) account_lock = TRY(services.lock_account_changes());
    auto credentials = services.credentials ? services.credentials : platform::credential_store();
    const auto store_setup = credentials->open();
    const auto targets = collect_wipe_credential_targets(db, services.account_session_users);
    db = db::Connection();

    // The marker and the token it names come before the deletions: a workspace
    // left without its secrets is then always removed at the next start.
    const auto token_name = std::string(kTokenPrefix) + receipt.receipt_id;
    (void)platform::ensure_private_folder(root / "system");
    if (auto token = write_text_file(root / "system" / token_name, receipt.receipt_id); !token)
        return fail("Unable to write the wipe marker: " + token.error());
    std::string marker;
    try {
        nlohmann::ordered_json json = nlohmann::ordered_json::object();
        json["schemaVersion"] = 1;
        json["requestedAt"] = receipt.requested_at;
        json["workspaceRoot"] = receipt.workspace_root;
        json["backupPath"] = receipt.backup_path;
        json["wipeToken"] = token_name;
        marker = json.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const std::exception& encode_error) {
        return fail(std::string("Unable to encode the wipe marker: ") + encode_error.what());
    }
    if (auto written = write_text_file(marker_path, marker); !written)
        return fail("Unable to write the wipe marker: " + written.error());

    for (const auto& [service, user] : targets) {
        if (!store_setup) {
            receipt.credential_entries_failed.push_back(service + ": unable to open OS credential store: " +
                                                        store_setup.error().message);
            continue;
        }
        if (auto removed = credentials->remove(service, user); !removed)
            receipt.credential_entries_failed.push_back(service + ": " + removed.error().message);
        else
            ++receipt.credential_entries_deleted;
    }
    account_lock.reset();
    if (auto written = write_text_file(run_folder / "wipe-receipt.json", WipeEverythingReceipt_serialize(receipt, true) + "\n");
        !written)
        return fail("Unable to write the wipe receipt: " + written.error());
    return receipt;
}

PendingWipeServices standard_pending_wipe_services() {
    PendingWipeServices services;
    services.remove_tree = [](const std::filesystem::path& path) -> Status {
        std::error_code error;
        std::filesystem::remove_all(path, error);
        if (error) return fail(error.message());
        return {};
    };
    services.sleep = [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); };
    return services;
}

std::optional<std::string> finish_pending_wipe(const PendingWipeServices& services) {
    auto root = services.resolve_workspace_root();
    if (!root) return std::nullopt;
    const auto marker_path = wipe_pending_marker_path(*root);
    std::error_code error;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(marker_path, error))) return std::nullopt;
    // Only a marker that names this very root and its token removes anything;
    // one for another profile's root, or unreadable, is left alone.
    std::ifstream file(marker_path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    auto marker = read_json_document(text.str());
    if (!marker || !marker->is_object() || !(*marker)["workspaceRoot"].is_string() ||
        !(*marker)["wipeToken"].is_string())
        return std::nullopt;
    if (path_parts((*marker)["workspaceRoot"].get<std::string>()) != path_parts(*root)) return std::nullopt;
    const auto token_name = (*marker)["wipeToken"].get<std::string>();
    if (!token_name.starts_with(kTokenPrefix) || token_name.find('/') != std::string::npos) return std::nullopt;
    const auto failure_notice = [&](const std::string& last_error) {
        return "Wipe everything could not remove the previous workspace at " + root->string() + ": " + last_error +
               ". It will be retried on the next launch.";
    };
    // A root that is a link names the workspace folder elsewhere: that folder is
    // what goes, then the link, so no start opens the old workspace through it.
    std::filesystem::path folder = *root;
    const bool is_link = std::filesystem::is_symlink(std::filesystem::symlink_status(*root, error));
    if (is_link) {
        auto named = std::filesystem::canonical(*root, error);
        // Perhaps on a drive not mounted now: the marker stays until the folder is back.
        if (error)
            return failure_notice("the workspace folder is a link to a folder that cannot be found (" +
                                  error.message() + ")");
        if (std::filesystem::is_directory(named, error) && is_unsafe_wipe_root(named))
            return failure_notice("the workspace folder is a link to " + named.string() +
                                  ", the system root, the home folder or a folder without a parent");
        folder = std::move(named);
    }
    const auto status = std::filesystem::symlink_status(folder, error);
    if (std::filesystem::is_directory(status)) {
        const auto token = folder / "system" / token_name;
        if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(token, error))) {
            // Left from a wipe already carried out: the workspace here is a new one.
            std::filesystem::remove(marker_path, error);
            return std::nullopt;
        }
        std::string last_error;
        bool removed = false;
        for (int attempt = 1; attempt <= 6 && !removed; ++attempt) {
            Status result;
            // Every entry but `kept`, each removed whole; a listing that fails
            // leaves the rest for the next attempt.
            auto remove_entries = [&](const std::filesystem::path& from, const std::filesystem::path& kept) {
                if (const auto listing = walk_directory(from, [&](const std::filesystem::directory_entry& entry) {
                        if (entry.path().filename() == kept) return WalkStep::next;
                        result = services.remove_tree(entry.path());
                        return result ? WalkStep::next : WalkStep::stop;
                    });
                    listing && result)
                    result = fail("Unable to list " + from.string() + ": " + listing.message());
            };
            remove_entries(folder, "system");
            if (result) remove_entries(folder / "system", token_name);
            // The token goes last, then the emptied folder, then a link that named it.
            if (result) result = services.remove_tree(token);
            if (result) result = services.remove_tree(folder);
            if (result && is_link) result = services.remove_tree(*root);
            if (result) {
                removed = true;
                break;
            }
            last_error = result.error();
            services.sleep(std::chrono::milliseconds(250 * attempt));
        }
        if (!removed) return failure_notice(last_error);
    }
    std::filesystem::remove(marker_path, error);
    return std::string(kWipeCompletedNotice);
}

}  // namespace orvel
