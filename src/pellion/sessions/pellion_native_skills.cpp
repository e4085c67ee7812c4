#include "pellion/sessions/pellion_native_skills.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/ids.h"
#include "core/sha256.h"
#include "core/text.h"
#include "pellion/pellion_file_bytes.h"
#include "pellion/pellion_runtime.h"
#include "pellion/pellion_runtime_text.h"
#include "pellion/pellion_session_events.h"
#include "pellion/sessions/pellion_status_view.h"
#include "pellion/turns/pellion_turn_recovery.h"
#include "workspace/atomic_file.h"

namespace orvel {

namespace fs = std::filesystem;

namespace {

std::string skills_errno_text(int code) { return std::strerror(code); }

struct SkillAccountView {
    bool enabled = true;
    std::string model_id;
};

SkillAccountView skills_account_view(PellionAccountAccess& access) {
    SkillAccountView view;
    const auto& skills = access.store().account_skills;
    const auto found = skills.find(access.account_ref());
    view.enabled = found == skills.end() || found->second.delegate_enabled;
    view.model_id = resolve_pellion_session_model(access.store().account_models, access.account_ref()).active_model_id;
    return view;
}

// Create-new temporary file beside the doctrine, written, synced, then moved over it and the folder synced.
Status skills_replace_doctrine(const fs::path& doctrine, std::string_view markdown) {
    if (!doctrine.has_parent_path()) return fail("The native skill doctrine has no parent directory.");
    auto file_name = doctrine.filename().string();
    if (file_name.empty() || !is_valid_utf8(file_name)) file_name = "native-skill";
    const auto temporary = doctrine.parent_path() / ("." + file_name + "." + new_uuid_v4_hex() + ".tmp");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return fail("ORVEL OS could not create a native skill edit: " + skills_errno_text(errno));
    Status status = write_pellion_fd_bytes(fd, markdown);
    if (!status) status = fail("ORVEL OS could not write the native skill edit: " + status.error());
    if (status && ::fsync(fd) != 0)
        status = fail("ORVEL OS could not sync the native skill edit: " + skills_errno_text(errno));
    ::close(fd);
    // The move is written through: the folder is flushed too, or a crash can bring back the old doctrine.
    if (status) {
        if (auto moved = move_file_durably(temporary, doctrine); !moved)
            status = fail("ORVEL OS could not atomically replace the native skill doctrine: " + moved.error());
    }
    if (!status) ::unlink(temporary.c_str());
    return status;
}

}  // namespace

fs::path pellion_delegate_doctrine_path(const PellionRuntime& runtime) {
    return pellion_delegate_skill_path(runtime.workspace_root);
}

Result<std::string> read_pellion_delegate_doctrine(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return fail("ORVEL OS could not inspect its Delegate skill: " + skills_errno_text(errno));
    if (static_cast<std::uint64_t>(info.st_size) > pellion_doctrine_limit_bytes)
        return fail("The Delegate skill is larger than 256 KB and was not loaded.");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("ORVEL OS could not read its Delegate skill as UTF-8: " + skills_errno_text(errno));
    auto read = read_pellion_fd_bytes(fd, pellion_doctrine_limit_bytes);
    ::close(fd);
    if (!read) return fail("ORVEL OS could not read its Delegate skill as UTF-8: " + read.error());
    if (!*read) return fail("The Delegate skill is larger than 256 KB and was not loaded.");
    std::string text = std::move(**read);
    if (!is_valid_utf8(text))
        return fail("ORVEL OS could not read its Delegate skill as UTF-8: stream did not contain valid UTF-8");
    return text;
}

Result<std::vector<PellionNativeSkill>> list_pellion_native_skills(PellionRuntime& runtime) {
    SkillAccountView account;
    {
        auto access = TRY(open_pellion_account_access(runtime));
        account = skills_account_view(access);
    }
    const auto path = pellion_delegate_doctrine_path(runtime);
    auto markdown = TRY(read_pellion_delegate_doctrine(path));
    auto plan = compose_pellion_delegate_view(runtime, account.enabled, account.model_id);
    PellionNativeSkill skill;
    skill.id = "delegate";
    skill.name = "Delegate";
    skill.enabled = account.enabled;
    skill.source = "orvel-native";
    skill.managed_by = "agent";
    skill.trigger_description =
        "Coordinates substantial work through bounded delegation, live steering, quota-aware runtime handoff, and "
        "independent review.";
    skill.doctrine_version = "1";
    skill.doctrine_hash = sha256_hex(markdown);
    skill.doctrine_path = lossy_utf8(path.string());
    skill.markdown = std::move(markdown);
    skill.connected_runtimes = std::move(plan.connected_runtimes);
    skill.routing_summary = std::move(plan.state.routing_summary);
    skill.usage_summary = std::move(plan.usage_lines);
    return std::vector<PellionNativeSkill>{std::move(skill)};
}

Result<PellionDelegateState> set_pellion_delegate_enabled(PellionRuntime& runtime, bool enabled) {
    std::string model_id;
    {
        auto access = TRY(open_pellion_account_access(runtime));
        model_id = resolve_pellion_session_model(access.store().account_models, access.account_ref()).active_model_id;
        TRY(access.change([&](PellionStore& store) -> Status {
            store.account_skills[access.account_ref()].delegate_enabled = enabled;
            return {};
        }));
    }
    return compose_pellion_delegate_view(runtime, enabled, model_id).state;
}

Result<PellionNativeSkill> update_pellion_native_skill(PellionRuntime& runtime, std::string_view skill_id,
                                                       std::string_view markdown, std::string_view base_hash) {
    if (trim_unicode_whitespace(skill_id) != "delegate") return fail("The requested native skill is not editable.");
    if (trim_unicode_whitespace(markdown).empty()) return fail("The doctrine cannot be empty.");
    if (markdown.size() > pellion_doctrine_limit_bytes) return fail("The doctrine cannot exceed 256 KB.");
    {
        auto access = TRY(open_pellion_account_access(runtime));
        const auto path = pellion_delegate_doctrine_path(runtime);
        auto current = TRY(read_pellion_delegate_doctrine(path));
        if (sha256_hex(current) != trim_unicode_whitespace(base_hash))
            return fail("This doctrine changed after the editor loaded it. Refresh Skills, review the latest "
                        "doctrine, and apply your edit again.");
        TRY(skills_replace_doctrine(path, markdown));
    }
    auto skills = TRY(list_pellion_native_skills(runtime));
    if (skills.empty()) return fail("The updated native skill could not be reloaded.");
    return std::move(skills.front());
}

}  // namespace orvel
