/*
 * Decides whether work may start, from measured memory and disk, and keeps a running total of the
 * bytes reserved for admitted work. Local figures come from /proc/meminfo and statvfs, and one
 * function without side effects turns them into ok, a warning or a denial for a workload class. A
 * check only reads the total held in the runtime, while a reservation judges and raises it under
 * one lock and returns the function that lowers it again. For class 1 work with an ssh host, a
 * separate probe measures the remote computer and caches its figures per host.
 */
#include "pellion/pellion_governor.h"

#include <fmt/format.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/shell_single_quote.h"
#include "pellion/pellion_remote_hosts.h"
#include "pellion/pellion_runtime.h"

namespace orvel {

namespace {

constexpr std::uint64_t kGiB = 1ULL << 30;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Both helpers stop at the largest 64-bit value instead of wrapping. The test comes before the
// arithmetic, because a wrapped sum would look like a small requirement and let work through.
std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t multiply(std::uint64_t a, std::uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }

std::string gib(std::uint64_t bytes) { return fmt::format("{:.1f}", static_cast<double>(bytes) / kGiB); }

// Gives a number for the JSON record, where gib gives text for messages; 1.26 GiB becomes 1.3.
double one_decimal_gib(std::uint64_t bytes) {
    return std::round(static_cast<double>(bytes) / kGiB * 10.0) / 10.0;
}

}  // namespace

Result<SystemHeadroom> parse_meminfo_headroom(std::string_view meminfo) {
    std::optional<std::uint64_t> total, available;
    std::istringstream lines{std::string(meminfo)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string name;
        std::uint64_t kilobytes = 0;
        // A line that does not start with a name and a number is skipped. The unit after the
        // number is not read; the kernel gives these two fields in KiB.
        if (!(fields >> name >> kilobytes)) continue;
        std::uint64_t bytes = multiply(kilobytes, 1024);
        if (name == "MemTotal:") total = bytes;
        else if (name == "MemAvailable:") available = bytes;
    }
    if (!total || !available)
        return fail("ORVEL could not inspect system commit headroom: /proc/meminfo lacks MemTotal or MemAvailable");
    // The memory a new process can be given without pushing others out: what the kernel says is
    // available, against the memory there is. Swap is no room for heavy work, and the commit
    // figures (CommitLimit, Committed_AS) say what was promised, not what is left.
    SystemHeadroom headroom;
    // The commit fields carry physical memory figures: the limit is MemTotal and the available
    // part is MemAvailable.
    headroom.commit_limit = *total;
    headroom.commit_available = *available;
    return headroom;
}

Result<SystemHeadroom> inspect_system_headroom(const std::filesystem::path& state_path) {
    std::ifstream file("/proc/meminfo");
    if (!file) return fail(std::string("ORVEL could not inspect system commit headroom: ") + std::strerror(errno));
    std::stringstream text;
    // Files under /proc report a size of zero, so the text is streamed to its end rather than read
    // by size.
    text << file.rdbuf();
    SystemHeadroom headroom = TRY(parse_meminfo_headroom(text.str()));
    // Measures the folder that holds the state file, so the file itself need not exist yet, though
    // its folder must, or statvfs fails.
    std::filesystem::path folder = state_path.has_parent_path() ? state_path.parent_path() : state_path;
    struct statvfs volume {};
    if (::statvfs(folder.c_str(), &volume) != 0)
        return fail(std::string("ORVEL could not inspect state-volume headroom: ") + std::strerror(errno));
    headroom.volume_total = multiply(volume.f_blocks, volume.f_frsize);
    // f_bavail leaves out the blocks kept for privileged users, so this is the space an ordinary
    // process can really fill. f_frsize is the unit in which statvfs counts blocks.
    headroom.volume_free = multiply(volume.f_bavail, volume.f_frsize);
    return headroom;
}

// Returns 1 for an ssh command, 2 for work inside a Git tree and 3 for the rest; class 0 never
// comes from here. Only the first word of the command is looked at, without its folder, extension
// or case, so "/usr/bin/ssh host" is class 1 while "cd x && ssh host" is classed by its folder.
int classify_pellion_job_workload(const std::filesystem::path& working_directory, std::string_view command) {
    std::istringstream words{std::string(command)};
    std::string first;
    words >> first;
    std::string stem = std::filesystem::path(first).stem().string();
    for (char& c : stem) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!first.empty() && stem == "ssh") return 1;
    std::error_code error;
    for (auto folder = working_directory; !folder.empty(); folder = folder.parent_path()) {
        // .git may be a folder or, in a linked worktree, a file; both count. The error_code
        // overload keeps an unreadable folder from throwing, and it then counts as having none.
        if (std::filesystem::exists(folder / ".git", error)) return 2;
        // The parent of the root is the root itself, so without this break the walk would never
        // end. A relative path ends at the empty path instead.
        if (folder == folder.parent_path()) break;
    }
    return 3;
}

// The bytes booked while the work runs. They are not the budget used in the assessment: class 2
// books 4 GiB but is judged against a budget of 8 GiB.
std::uint64_t pellion_workload_reservation(int workload_class) {
    switch (workload_class) {
        case 0: return kGiB;
        case 1: return kGiB / 2;
        case 2: return 4 * kGiB;
        default: return 8 * kGiB;
    }
}

// Checks run from hard to soft: the disk floor, the commit floor, then the two comfort levels.
// Floors deny any class. Falling below a comfort level only warns classes 0 to 2 but denies class
// 3. The bytes already reserved raise the commit comfort level and leave the floors alone.
PellionAssessment assess_pellion_headroom(const SystemHeadroom& measured, std::uint64_t reserved, int workload_class) {
    const std::uint64_t free = measured.volume_free;
    const std::uint64_t available = measured.commit_available;
    // A twentieth of the volume, but at least 50 GiB: a 500 GiB volume gives 50 and a 2000 GiB
    // volume gives 100. Class 3 uses this level as its floor.
    const std::uint64_t disk_comfort = std::max(measured.volume_total / 20, 50 * kGiB);
    const std::uint64_t disk_floor = workload_class <= 1 ? 5 * kGiB : workload_class == 2 ? 10 * kGiB : disk_comfort;
    if (free < disk_floor)
        return {PellionAssessmentKind::denial,
                "Pellion will not start this work because the system volume has " + gib(free) +
                    " GiB free. Free at least " + gib(disk_floor - free) +
                    " GiB before trying again so ORVEL can protect state and pagefile headroom."};
    const std::uint64_t commit_reserve = std::max(measured.commit_limit / 10, 8 * kGiB);
    const std::uint64_t budget = workload_class == 0 ? kGiB : workload_class == 1 ? kGiB / 2 : 8 * kGiB;
    // With a 64 GiB limit, 4 GiB reserved and class 2, this is 4 + 8 + 8 = 20 GiB. At 15 GiB
    // available class 2 gets a warning, while class 3 is denied and told to free 5.0 GiB.
    const std::uint64_t commit_comfort = add(add(reserved, commit_reserve), budget);
    const std::uint64_t commit_floor = workload_class <= 1 ? 2 * kGiB : workload_class == 2 ? 4 * kGiB : commit_reserve;
    if (available < commit_floor)
        return {PellionAssessmentKind::denial, "Pellion will not start this work because only " + gib(available) +
                                                   " GiB of commit is available. Free at least " +
                                                   gib(commit_floor - available) + " GiB before trying again."};
    // Class 3 never gets here with too little disk, since its floor is the same level, so this
    // early return cannot hide the class 3 denial below.
    if (free < disk_comfort)
        return {PellionAssessmentKind::warning,
                "Continuing with less disk headroom than usual: " + gib(free) + " GiB is free, below the " +
                    gib(disk_comfort) +
                    " GiB ORVEL prefers to keep. Existing-tree work will continue; larger operations may wait."};
    if (available < commit_comfort) {
        if (workload_class >= 3)
            return {PellionAssessmentKind::denial, "Pellion will not start this larger operation yet. Free at least " +
                                                       gib(commit_comfort - available) +
                                                       " GiB of commit, then try again."};
        return {PellionAssessmentKind::warning,
                "Continuing with less headroom than usual: " + gib(available) + " GiB of commit is available, below the " +
                    gib(commit_comfort) +
                    " GiB ORVEL prefers for its protected reserve and process budget. Existing-tree work will "
                    "continue; larger operations may wait."};
    }
    return {};
}

PellionAssessment evaluate_pellion_resource_headroom(PellionRuntime& runtime, const SystemHeadroom& measured,
                                                     int workload_class) {
    // Starts at the maximum so that a lock that gives no guard counts as everything reserved. The
    // comfort level then saturates: classes 0 to 2 get at least a warning and class 3 is denied.
    std::uint64_t reserved = kMax;
    if (auto guard = runtime.resource_governor_lock.lock()) reserved = runtime.reserved_bytes;
    return assess_pellion_headroom(measured, reserved, workload_class);
}

// A failed measurement is a denial, so work does not start on unknown figures.
PellionAssessment check_pellion_resource_headroom(PellionRuntime& runtime, const PellionHeadroomMeasure& measure,
                                                  int workload_class) {
    auto measured = measure();
    if (!measured)
        return {PellionAssessmentKind::denial,
                "ORVEL deferred this work because resource headroom could not be verified: " + measured.error()};
    return evaluate_pellion_resource_headroom(runtime, *measured, workload_class);
}

// On success the caller owns the returned function and must call it exactly once when the work
// ends. Dropping it leaves the bytes reserved, and a second call would give back bytes that belong
// to other work. Warnings do not stop a reservation; only denials do.
Result<std::function<void()>> reserve_pellion_resource_headroom(PellionRuntime& runtime,
                                                               const PellionHeadroomMeasure& measure,
                                                               int workload_class) {
    // Measured before the lock is taken, so a slow measurement does not hold up other users of the
    // total.
    auto measured = measure();
    if (!measured) return fail("resource_pressure:" + measured.error());
    auto guard = TRY(lock_pellion(runtime.resource_governor_lock, pellion_poisoned::resource_governor));
    // Judging and adding happen under the same guard; otherwise two callers could both pass on the
    // same total. The assessment is called directly because the evaluate function would ask for
    // this lock again.
    auto assessment = assess_pellion_headroom(*measured, runtime.reserved_bytes, workload_class);
    if (assessment.kind == PellionAssessmentKind::denial) return fail("resource_pressure:" + assessment.text);
    const std::uint64_t bytes = pellion_workload_reservation(workload_class);
    runtime.reserved_bytes = add(runtime.reserved_bytes, bytes);
    // The returned function keeps a plain pointer, so the runtime must outlive it.
    PellionRuntime* host = &runtime;
    return std::function<void()>([host, bytes] {
        auto release_guard = host->resource_governor_lock.lock();
        if (!release_guard) return;
        // Stops at zero, since an unsigned subtraction would wrap to a huge total and block class
        // 3 work.
        host->reserved_bytes = host->reserved_bytes > bytes ? host->reserved_bytes - bytes : 0;
    });
}

nlohmann::ordered_json pellion_system_headroom(PellionRuntime& runtime, const PellionHeadroomMeasure& measure) {
    nlohmann::ordered_json record;
    auto measured = measure();
    if (!measured) {
        record["ok"] = false;
        record["strained"] = false;
        record["detail"] = "ORVEL could not verify resource headroom: " + measured.error();
        // The figures are present even on failure, so a reader finds the same keys in both cases.
        for (const char* key : {"diskAvailableGib", "diskRequiredGib", "commitAvailableGib", "commitRequiredGib"})
            record[key] = 0.0;
        return record;
    }
    // Class 0 decides ok and class 2 decides strained. The class 2 floors are higher, so a
    // measured record that is not ok is also strained.
    auto run = evaluate_pellion_resource_headroom(runtime, *measured, 0);
    auto existing_tree = evaluate_pellion_resource_headroom(runtime, *measured, 2);
    record["ok"] = run.kind != PellionAssessmentKind::denial;
    record["strained"] = existing_tree.kind != PellionAssessmentKind::ok;
    record["detail"] = run.kind != PellionAssessmentKind::ok             ? run.text
                       : existing_tree.kind != PellionAssessmentKind::ok ? existing_tree.text
                                                                         : "This computer has the headroom Pellion reserves for a run.";
    record["diskAvailableGib"] = one_decimal_gib(measured->volume_free);
    record["diskRequiredGib"] = one_decimal_gib(std::max(measured->volume_total / 20, 50 * kGiB));
    record["commitAvailableGib"] = one_decimal_gib(measured->commit_available);
    // Leaves out the bytes reserved at the moment: a 64 GiB limit always shows 8 + 8 = 16.0, even
    // when the assessment asks for more.
    record["commitRequiredGib"] = one_decimal_gib(add(std::max(measured->commit_limit / 10, 8 * kGiB), 8 * kGiB));
    return record;
}

std::string pellion_remote_headroom_script(std::string_view remote_folder) {
    return "mem=$(awk '/^MemAvailable:/{print $2}' /proc/meminfo 2>/dev/null); disk=$(df -kP " +
           shell_single_quote(remote_folder) +
           " 2>/dev/null | awk 'NR==2{print $4}'); printf '%s %s' \"${mem:-}\" \"${disk:-}\"";
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_pellion_remote_headroom(std::string_view output) {
    std::istringstream words{std::string(output)};
    std::string memory, disk;
    if (!(words >> memory >> disk)) return std::nullopt;
    auto memory_kib = parse_pellion_unsigned_field(memory);
    auto disk_kib = parse_pellion_unsigned_field(disk);
    if (!memory_kib || !disk_kib) return std::nullopt;
    // Both figures arrive in KiB: "2097152 10485760" becomes 2 GiB of memory and 10 GiB of disk.
    return std::pair(multiply(*memory_kib, 1024), multiply(*disk_kib, 1024));
}

// Returns the reason for a refusal, or nothing when there is no objection. A probe that fails or
// cannot be read also gives nothing, so only a measured shortage holds the work back.
std::optional<std::string> probe_pellion_remote_job_headroom(PellionRemoteHeadroomCache& cache,
                                                             const std::optional<std::string>& ssh_host,
                                                             std::string_view remote_folder, int workload_class,
                                                             const PellionRemoteCommandRunner& run,
                                                             std::chrono::milliseconds deadline) {
    if (workload_class != 1 || !ssh_host) return std::nullopt;
    const std::string& host = *ssh_host;
    std::optional<PellionRemoteHeadroom> measured;
    {
        // The entry is copied out and the guard ends with this block, so the lock is not held
        // during the ssh call. Two callers may therefore probe the same host at once, and the
        // later result stays.
        auto guard = cache.lock.lock();
        if (guard)
            if (auto found = cache.hosts.find(host); found != cache.hosts.end() &&
                std::chrono::steady_clock::now() - found->second.probed_at < std::chrono::seconds(60))
                measured = found->second;
    }
    if (!measured) {
        // An empty runner selects the real ssh call; a caller can pass its own to replace it.
        PellionRemoteCommandRunner runner = run ? run : [](std::string_view target, std::string_view command,
                                                           std::chrono::milliseconds bound) -> Result<std::string> {
            auto output = TRY(run_pellion_ssh_command(target, command, bound));
            if (!output.succeeded) return fail(output.standard_error);
            return output.standard_output;
        };
        auto output = runner(host, pellion_remote_headroom_script(remote_folder), deadline);
        if (!output) return std::nullopt;
        auto numbers = parse_pellion_remote_headroom(*output);
        if (!numbers) return std::nullopt;
        measured = PellionRemoteHeadroom{numbers->first, numbers->second, std::chrono::steady_clock::now()};
        // Only readable results are stored, so the next call after a failure probes again.
        if (auto guard = cache.lock.lock()) cache.hosts[host] = *measured;
    }
    // These floors match the local ones for class 1. The messages spell out 5.0 and 2.0 as text,
    // so a changed limit needs its message changed too.
    if (measured->disk_free < 5 * kGiB)
        return "Pellion will not start this work on " + host + " yet: that computer has " + gib(measured->disk_free) +
               " GiB of disk free, below the 5.0 GiB floor. Free space on " + host + ", then try again.";
    if (measured->memory_available < 2 * kGiB)
        return "Pellion will not start this work on " + host + " yet: that computer has " +
               gib(measured->memory_available) + " GiB of memory available, below the 2.0 GiB floor. Free memory on " +
               host + ", then try again.";
    return std::nullopt;
}

}  // namespace orvel

