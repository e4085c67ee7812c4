#pragma once
// The session driver: one thread per turn that launches the runtime CLI as an owned
// process, feeds it the instruction, turns its output into transcript items while
// it runs, and ends the turn (completed, failed or handed back), then starts the
// next queued batch.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "pellion/pellion_discovery.h"
#include "pellion/pellion_event_parser.h"
#include "pellion/turns/pellion_session_workspace.h"

namespace orvel {

struct PellionRuntime;
struct PellionTurnLaunch;

void drive_pellion_session_turn(PellionRuntime& runtime, PellionTurnLaunch& launch);

// Meant for a thread of its own: SIGPIPE is blocked there, so a runtime that exits
// without reading makes the write fail with EPIPE instead of ending the app.
Status write_pellion_instruction(int fd, std::string_view text);

// The runtime's command for one turn in the session's workspace (its job folder made
// first). Grok takes the instruction on its command line and a session id to resume.
Result<PellionCliCommand> build_pellion_turn_command(PellionRuntime& runtime, PellionRuntimeKind kind,
                                                     std::string_view model_id, const PellionSessionWorkspace& workspace,
                                                     std::string_view session_id, std::string_view instruction,
                                                     std::string_view grok_session, bool grok_continuation);

// 0: owned and "working"; 1: owned, another status; 2: missing or another account's.
int check_pellion_session_working(PellionRuntime& runtime, std::string_view session_id, std::string_view account_ref);

// A session id used as one folder name: [A-Za-z0-9._:-]{1,128}, never "." or "..".
Status check_pellion_path_component(std::string_view id);

// <data>/jobs/<session id> with requests, acks and logs, private to the user.
Result<std::string> create_pellion_background_job_dirs(const std::string& data_folder, std::string_view session_id);

// Lines of a child's output stream, split as they arrive. Lines that are not UTF-8 are
// skipped (reading goes on until the end of the stream), so a runtime that keeps
// writing never blocks on a full pipe.
// With `has_exited`, reading also ends one second after the runtime itself exited,
// so a background process that inherited the pipe cannot hold the turn open.
class PellionLineReader {
public:
    explicit PellionLineReader(int fd, std::function<bool()> has_exited = {})
        : fd_(fd), has_exited_(std::move(has_exited)) {}
    // The next line without its line end; false at the end of the stream or a read error.
    bool next(std::string& line);

private:
    bool wait_readable();

    int fd_;
    std::function<bool()> has_exited_;
    std::optional<std::chrono::steady_clock::time_point> exited_at_;
    std::string buffer_;
    std::size_t start_ = 0;
    bool ended_ = false;
};

// The text of a stream kept within a bound: its first and last 64 KiB; it ends like
// the line reader. on_chunk sees every byte as it is read, also those the bound drops.
std::string read_pellion_bounded_stream(int fd, std::function<bool()> has_exited = {},
                                        const std::function<void(std::string_view)>& on_chunk = {});

}  // namespace orvel
