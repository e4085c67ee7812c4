#pragma once
// The browser shell: the application's origin served over HTTP on 127.0.0.1 only,
// for machines without a display and for end-to-end tests in a browser.
//   GET  /...                 the bundle's files; the page gains one script tag
//   GET  /__orvel/bridge.js   the IPC object over HTTP
//   POST /__orvel/ipc         {"cmd","args"} with "Authorization: Bearer <token>"
//                             -> 200 {"ok":true,"value":...} / {"ok":false,"error":"..."}
//                             with "X-Orvel-Events-Sent: <n>", the events pushed before it
//   GET  /__orvel/prove?challenge=<hex>  no token: {"proof": <hex>} (shell_proof.h), which
//                             the page checks before it sends the token or any call
//   GET  /__orvel/events?token=<token>   server-sent events {"event","payload"}, each
//                             with "id: <its number>", after a first "since" event that
//                             holds the number of events pushed before the stream began
//                             (with "&stream=<name>", the page's own, named at random per load)
// A call with "X-Orvel-Answer-Stream: <name>" and "X-Orvel-Call: <n>" is numbered: not
// answered within a few milliseconds, it gets 202 with "X-Orvel-Answer: stream" and its
// answer comes on that stream as "event: answer", "data: <n> <envelope>" (as it does once
// the call was asked again or its request closed). The answer is kept, and the same number
// asked again is answered from it (or joins the run still going, 202), never run twice; one
// no longer kept gets kLostAnswerText. "X-Orvel-Settled-Below: <m>" says the page has every
// answer below m.
// A missing or wrong token gets 401; a Host other than the listening address or a
// foreign Origin gets 403. The head decides: a refused request is answered before
// its body is read, and only a call with the token may send a body (413 else).
// A head has 10 s, a body 30 s; connections that never showed the token give way
// to new ones, so they cannot crowd out the page.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/shell/shell.h"

namespace orvel::platform {

struct BrowserShellOptions {
    std::uint16_t port = 0;        // 0: any free port
    // With `port` 0, the port tried first (where the workspace's page was last);
    // when it cannot be had, any free one, said on standard error.
    std::uint16_t preferred_port = 0;
    // Whether the listener on 127.0.0.1:<port> is another copy of this program;
    // asked only when the preferred port is in use, to say who holds it.
    std::function<bool(std::uint16_t)> is_port_held_by_this_program;
    std::string token;             // empty: a fresh random token
    bool print_ready_line = true;  // the one stdout line once setup has run
    bool handle_signals = true;    // SIGINT and SIGTERM ask the shell to exit
    // Test hook: POST /__orvel/emit {"event","payload"} (token required) makes the
    // shell push that event, so an end-to-end test can watch delivery; POST
    // /__orvel/drop-streams {} closes every event stream ({"calls":true}: every other
    // connection too, requests waiting for answers among them); the calls "test:slow_call"
    // {key, ms} (a run counted once `ms` have passed, answered {key, runs}) and
    // "test:runs" {key} ({key, runs, started}) stand for a slow command and its effect.
    bool allow_test_emit = false;
    // Calls that arrive once listening wait until run() has run the setup hook;
    // a shell that is only listened on (tests) may answer at once.
    bool hold_calls_until_setup = true;
    // The commands that only read: a page's call of one of them, not made as the user acts, is
    // a poll, and over a restart joins the same call already waiting. Every other is the user's.
    std::vector<std::string> read_only_commands;
    // The page bridge as the front end's build made it (kPageBridgeAsset), served with this shell's settings.
    std::string page_bridge;
    // Runs on the loop once setup has run and the ready line is out.
    std::function<void()> on_ready;
};

// "ORVEL OS browser shell: http://127.0.0.1:<port>/#token=<token>"
std::string browser_shell_ready_line(std::uint16_t port, const std::string& token);
// The standard-error line when the preferred port could not be bound (errno
// `bind_error`) and `used` is listened on instead: "is taken" only for a port in
// use, and a port another copy of this program holds is said as such.
// `holder` names who holds a port in use (loopback_port_holder), empty when unknown; a port held
// by another program says that a tab still open at it must not be used.
std::string browser_shell_port_taken_line(std::uint16_t taken, std::uint16_t used, int bind_error,
                                          bool held_by_this_program, const std::string& holder = {});

class BrowserShell final : public Shell {
public:
    BrowserShell(ShellHost host, BrowserShellOptions options = {});
    ~BrowserShell() override;

    // Binds 127.0.0.1 and starts serving; run() does it when it was not done.
    Status listen();
    int run(ShellCallbacks callbacks) override;

    void emit(std::string_view event, std::string json_payload) override;
    // The browser tab is the only window, "main"; showing or closing it does nothing.
    Status show_window(std::string_view label) override;
    bool has_window(std::string_view label) override;
    Status close_window(std::string_view label) override;
    void request_exit() override;

    std::uint16_t port() const;
    const std::string& token() const;
    // Number of open event streams.
    std::size_t event_subscriber_count_for_testing() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace orvel::platform
