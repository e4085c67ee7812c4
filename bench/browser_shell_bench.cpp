// Round trip of a trivial command through the browser shell: one kept-alive
// loopback connection, POST /__orvel/ipc, the answer read back whole.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/shell/browser_shell.h"

namespace {

using orvel::platform::BrowserShell;
using orvel::platform::BrowserShellOptions;
using orvel::platform::ShellHost;
using orvel::platform::ShellInvocation;
using orvel::platform::ShellReply;

// Sets up one shell, one socket and one request text before the timed loop, so an iteration covers
// only sending the request and reading its answer.
void BM_BrowserShellTrivialCommandRoundTrip(benchmark::State& state) {
    ShellHost host;
    // Resolves inside the call with a constant text, so no command work is timed. The text must
    // end in an empty list and a brace: with the envelope's own brace after it, the answer ends in
    // the "]}}" that the read loop waits for.
    host.invoke = [](ShellInvocation, ShellReply reply) {
        reply.resolve_json_text(R"({"required":false,"message":"ORVEL OS workspace is ready.","details":[]})");
    };
    // The token must match the Bearer value in the request below.
    BrowserShell shell(host, BrowserShellOptions{.token = "bench", .print_ready_line = false, .handle_signals = false, .hold_calls_until_setup = false});
    if (!shell.listen()) {
        state.SkipWithError("browser shell did not start");
        return;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(shell.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        state.SkipWithError("no connection");
        return;
    }
    const std::string body = R"({"cmd":"read_workspace_repair_status","args":{}})";
    // Content-Length is taken from the body itself, so the body can be edited without breaking the
    // framing. HTTP/1.1 keeps the connection open unless told otherwise, which lets each iteration
    // reuse the socket.
    const std::string request = "POST /__orvel/ipc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(shell.port()) +
                                "\r\nAuthorization: Bearer bench\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string received;
    char chunk[4096];
    for (auto _ : state) {
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        // Without this the previous answer's ending would satisfy the loop condition at once and
        // nothing would be read.
        received.clear();
        // The answer ends with the envelope's closing brace.
        while (received.size() < 4 || received.compare(received.size() - 3, 3, "]}}") != 0) {
            // TCP may deliver the answer in pieces, so chunks are appended until the ending shows;
            // zero means the peer closed.
            auto n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                state.SkipWithError("connection closed");
                break;
            }
            received.append(chunk, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
}
// Wall-clock time is reported because the thread spends part of a round trip blocked in recv,
// which its CPU time would leave out.
BENCHMARK(BM_BrowserShellTrivialCommandRoundTrip)->UseRealTime();

}  // namespace
