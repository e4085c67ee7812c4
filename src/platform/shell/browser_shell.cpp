#include "platform/shell/browser_shell.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/base64url.h"
#include "core/json.h"
#include "core/random.h"
#include "core/settings.h"
#include "platform/http/http_request_framer.h"
#include "platform/http/http_response_head.h"
#include "platform/shell/ipc_thread.h"
#include "platform/shell/kept_answers.h"
#include "platform/shell/page_bridge_script.h"
#include "platform/shell/port_holder.h"
#include "platform/shell/shell_operations.h"
#include "platform/shell/shell_proof.h"
#include "platform/shell/shell_reply.h"

namespace orvel::platform {
namespace {

constexpr std::size_t kMaxHeadBytes = 64 * 1024;
// File chunks travel as JSON arrays of byte numbers: 1 MiB becomes about 4 MiB.
constexpr std::size_t kMaxBodyBytes = 64 * 1024 * 1024;
// Connections that showed the token; those that have not get a share of their own,
// so a crowd of silent ones can never lock the page out.
constexpr std::size_t kMaxConnections = 128;
constexpr std::size_t kMaxUnprovenConnections = 64;
// A connection's deadlines, each settable in milliseconds (tests shorten or lengthen them):
// how long it may sit silent, and how long its head and its body may take from their first byte
// (a head trickled a byte at a time must not hold its connection for ever).
std::chrono::milliseconds connection_deadline(const char* setting, std::chrono::seconds fallback) {
    return milliseconds_setting(setting).value_or(fallback);
}
constexpr auto kKeepAliveInterval = std::chrono::seconds(15);
constexpr int kNetworkThreads = 2;
// A call that names its page's stream and is not answered by then has its request answered
// and its answer sent on the stream: short, since a browser keeps six connections to one address
// and a screen that asks twenty slow calls at once would hold them all for each grace in turn.
// Also with the stream away: the answer is kept for the page to ask again, and the page's next
// action need not wait for this one's end to know the app has taken it in.
constexpr auto kAnswerOnRequestGrace = std::chrono::milliseconds(15);
// Test hook beside /__orvel/emit: closes every event stream, as a connection that drops; with
// {"calls":true} every other connection too, as a drop that takes the page's requests with it.
constexpr std::string_view kDropStreamsPath = "/__orvel/drop-streams";

const char* reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 202: return "Accepted";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 411: return "Length Required";
        case 413: return "Content Too Large";
        case 431: return "Request Header Fields Too Large";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        default: return "Error";
    }
}

bool equal_in_constant_time(std::string_view given, std::string_view expected) {
    if (given.size() != expected.size()) return false;
    return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

std::string error_envelope(std::string_view text) { return shell_reply_envelope(fail(std::string(text))); }

// The page loads the bridge before its own modules run; nothing else changes.
std::string with_bridge_tag(std::string html) {
    const std::string tag = "<script src=\"" + std::string(kBrowserBridgePath) + "\"></script>";
    auto head_end = html.find("</head>");
    if (head_end != std::string::npos) {
        html.insert(head_end, tag);
    } else {
        html.insert(0, tag);
    }
    return html;
}

bool is_html(const std::string& media_type) { return media_type.rfind("text/html", 0) == 0; }

// A text as the data lines of one stream frame, added to `frame` after its first
// "data: " a line at a time (an answer is megabytes on one line): a line break
// would end the field.
void append_data_lines(std::string& frame, std::string_view text) {
    for (;;) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A carriage return is only whitespace between JSON tokens.
        for (auto at = line.find('\r'); at != std::string_view::npos; at = line.find('\r')) {
            frame.append(line.substr(0, at));
            line.remove_prefix(at + 1);
        }
        frame.append(line);
        if (end == std::string_view::npos) return;
        frame += "\ndata: ";
        text.remove_prefix(end + 1);
    }
}

// A call's answer as one frame of its page's stream, made in one piece.
std::shared_ptr<const std::string> answer_frame(std::uint64_t call, std::string_view envelope) {
    const std::string number = std::to_string(call);
    std::string frame;
    frame.reserve(envelope.size() + number.size() + 32);
    frame += "event: answer\ndata: ";
    frame += number;
    frame += ' ';
    append_data_lines(frame, envelope);
    frame += "\n\n";
    return std::make_shared<const std::string>(std::move(frame));
}

// A page names its own stream with a random word; anything else names none.
bool is_stream_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

std::optional<std::string> stream_name(const std::optional<std::string>& given) {
    if (given && is_stream_name(*given)) return *given;
    return std::nullopt;
}

}  // namespace

std::string browser_shell_ready_line(std::uint16_t port, const std::string& token) {
    return "ORVEL OS browser shell: http://127.0.0.1:" + std::to_string(port) + "/#token=" + token;
}

std::string browser_shell_port_taken_line(std::uint16_t taken, std::uint16_t used, int bind_error,
                                          bool held_by_this_program, const std::string& holder) {
    std::string why = "could not be used (" + std::string(std::strerror(bind_error)) + ")";
    // A tab still open at the old address would talk to whatever holds it now.
    std::string old_tab;
    if (bind_error == EADDRINUSE && held_by_this_program) {
        why = "is held by another copy of ORVEL OS that is still running";
    } else if (bind_error == EADDRINUSE) {
        why = "is taken by " + (holder.empty() ? std::string("another program") : holder);
        old_tab = " Do not use a tab still open at port " + std::to_string(taken) +
                  ": what answers there is not ORVEL OS. Close it and open the address printed for port " +
                  std::to_string(used) + ".";
    }
    return "ORVEL OS browser shell: port " + std::to_string(taken) + ", which this workspace used before, " + why +
           "; using port " + std::to_string(used) + "." + old_tab +
           " The page starts without the settings it kept at the old address.";
}

class BrowserConnection;

struct BrowserShell::Impl : std::enable_shared_from_this<BrowserShell::Impl> {
    ShellHost host;
    BrowserShellOptions options;
    std::string token;
    std::string expected_host;
    std::string expected_origin;
    std::chrono::milliseconds idle_timeout = connection_deadline("ORVEL_BROWSER_SHELL_IDLE_TIMEOUT_MS", std::chrono::seconds(30));
    std::chrono::milliseconds head_deadline = connection_deadline("ORVEL_BROWSER_SHELL_HEAD_DEADLINE_MS", std::chrono::seconds(10));
    std::chrono::milliseconds body_deadline = connection_deadline("ORVEL_BROWSER_SHELL_BODY_DEADLINE_MS", std::chrono::seconds(30));
    std::uint16_t port = 0;
    // The errno of the preferred port's failed bind; 0 when it was had or not asked for.
    int preferred_port_error = 0;
    BrowserShell* shell = nullptr;

    asio::io_context net;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> net_work;
    std::optional<asio::ip::tcp::acceptor> acceptor;
    std::vector<std::thread> net_threads;

    asio::io_context loop;
    std::atomic<bool> exit_requested{false};

    std::unique_ptr<IpcThread> ipc;
    // Released once the setup hook has run.
    std::shared_ptr<std::promise<void>> setup_gate;

    // Guards `alive`, the connection list and the subscriber list; replies coming
    // from other threads check `alive` so nothing reaches a stopped server.
    mutable std::mutex mutex;
    bool alive = true;
    std::vector<std::weak_ptr<BrowserConnection>> connections;
    // An event stream: a page's own (named, so its calls can be answered on it) or one
    // that takes a single event away from the page's stream (for a worker that reads it).
    struct Subscriber {
        std::weak_ptr<BrowserConnection> connection;
        std::string name;
        std::string only_event;
        std::string taken_from;
    };
    std::vector<Subscriber> subscribers;
    // Events pushed so far. Over HTTP a call's answer can overtake the events the
    // core sent before it, so each event carries its number and each answer the
    // count at its time: the page holds an answer until its stream has caught up.
    std::uint64_t events_sent = 0;
    // The answers of calls a page numbered, for the page whose stream dropped while they ran.
    KeptAnswers kept_answers;
    // Runs of the test hook's slow calls, by key: begun, and ended.
    std::map<std::string, int> test_started;
    std::map<std::string, int> test_runs;
    std::atomic<std::size_t> open_connections{0};
    std::atomic<std::size_t> unproven_connections{0};

    void accept_next();
    void evict_oldest_unproven();
    void stop_network();
    void post_ipc(ShellInvocation invocation, ShellReply reply);
    // The test hook's commands: "test:slow_call" {key, ms} counts a run of `key` once `ms`
    // have passed and answers {key, runs}; "test:runs" {key} answers the runs so far and those
    // begun, {key, runs, started}.
    void run_test_command(const ShellInvocation& invocation, const ShellReply& reply);
    void drop_event_streams(bool with_calls, const BrowserConnection* hook);
    void deliver_event(std::string_view event, std::string event_text);
    // Under the mutex: the open stream the page named, if any.
    std::shared_ptr<BrowserConnection> named_stream(std::string_view name);
};

class BrowserConnection : public std::enable_shared_from_this<BrowserConnection> {
public:
    BrowserConnection(std::shared_ptr<BrowserShell::Impl> shell, asio::ip::tcp::socket socket)
        : shell_(std::move(shell)),
          socket_(std::move(socket)),
          strand_(asio::make_strand(shell_->net)),
          framer_(HttpFramingPolicy::strict, HttpFramerLimits{kMaxHeadBytes, kMaxBodyBytes}),
          timer_(strand_),
          deadline_(strand_),
          grace_(strand_) {}

    ~BrowserConnection() {
        shell_->open_connections.fetch_sub(1);
        if (!proven_.load()) shell_->unproven_connections.fetch_sub(1);
    }

    void start() {
        asio::post(strand_, [self = shared_from_this()] {
            self->phase_ = Phase::head;
            self->arm_head_deadline();
            self->read_head();
        });
    }

    // Under the shell's mutex: closes this connection when it never showed the
    // token and was not asked to close already.
    bool evict_if_unproven() {
        if (proven_.load() || evicted_.exchange(true)) return false;
        close_from_outside();
        return true;
    }

    // Any thread.
    void close_from_outside() {
        asio::post(strand_, [self = shared_from_this()] { self->close(); });
    }

    void push_event(std::shared_ptr<const std::string> frame) {
        asio::post(strand_, [self = shared_from_this(), frame = std::move(frame)]() mutable {
            if (self->closed_ || !self->streaming_) return;
            self->queue_write(std::move(frame));
        });
    }

    // Any thread: the answer to an IPC call of this connection, sent after
    // `events_sent` events.
    void answer(std::string body, std::uint64_t events_sent) {
        asio::post(strand_, [self = shared_from_this(), body = std::move(body), events_sent]() mutable {
            self->respond(200, "application/json", std::move(body), {{"X-Orvel-Events-Sent", std::to_string(events_sent)}});
        });
    }

private:
    void arm_idle_timer() {
        timer_.expires_after(shell_->idle_timeout);
        timer_.async_wait([self = shared_from_this()](std::error_code ec) {
            if (!ec) self->close();
        });
    }

    void arm_deadline(std::chrono::milliseconds limit) {
        deadline_.expires_after(limit);
        deadline_.async_wait([self = shared_from_this()](std::error_code ec) {
            if (!ec) self->close();
        });
    }

    void read_head() {
        if (closed_) return;
        // A request pipelined behind the last one is framed before reading more.
        auto outcome = framer_.feed({});
        if (outcome != HttpRequestFramer::Outcome::need_more) return on_framed(outcome);
        // A kept-alive connection waits idle; its next head has the deadline from its first byte.
        if (phase_ == Phase::none) phase_ = framer_.is_idle() ? Phase::idle : Phase::head;
        if (phase_ == Phase::head && !deadline_armed_) arm_head_deadline();
        read_more();
    }

    void arm_head_deadline() {
        deadline_armed_ = true;
        arm_deadline(shell_->head_deadline);
    }

    void read_more() {
        arm_idle_timer();
        socket_.async_read_some(asio::buffer(read_buffer_),
                                asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec, std::size_t n) {
                                    self->on_read(ec, n);
                                }));
    }

    void on_read(std::error_code ec, std::size_t size) {
        timer_.cancel();
        if (closed_) return;
        if (ec && ec != asio::error::eof) return close();
        if (phase_ == Phase::idle && size > 0) {
            phase_ = Phase::head;
            arm_head_deadline();
        }
        auto outcome = ec ? framer_.finish() : framer_.feed(std::string_view(read_buffer_.data(), size));
        if (outcome == HttpRequestFramer::Outcome::need_more) {
            if (phase_ == Phase::head && framer_.has_head()) return on_head_before_body();
            return read_more();
        }
        on_framed(outcome);
    }

    // The head decides: a request that may not be served is answered now and its
    // body is never read, so a wrong Host or a missing token costs no memory.
    void on_head_before_body() {
        phase_ = Phase::body;
        if (auto refusal = check_head(framer_.pending_head())) {
            head_ = ReceivedHttpRequest{};
            head_.method = framer_.pending_head().method;
            keep_alive_ = false;
            deadline_.cancel();
            return respond(refusal->status, refusal->media_type, std::move(refusal->body));
        }
        arm_deadline(shell_->body_deadline);
        read_more();
    }

    void on_framed(HttpRequestFramer::Outcome outcome) {
        deadline_.cancel();
        deadline_armed_ = false;
        phase_ = Phase::none;
        if (outcome == HttpRequestFramer::Outcome::stop) {
            const auto& stop = framer_.stop_reason();
            head_ = ReceivedHttpRequest{};
            keep_alive_ = false;
            if (stop.status == 0) return close();
            if (stop.about_body) return respond(stop.status, "application/json", error_envelope(stop.error));
            if (stop.status == 431) return respond(431, "text/plain", stop.error);
            return respond(stop.status, "text/plain", "Bad request: " + stop.error);
        }
        head_ = framer_.take_request();
        auto connection = head_.header("connection");
        keep_alive_ = head_.version == "HTTP/1.1" && !(connection && (*connection == "close" || *connection == "Close"));
        route();
    }

    bool host_and_origin_allowed(const ReceivedHttpRequest& head) const {
        auto host = head.header("host");
        if (!host || *host != shell_->expected_host) return false;
        auto origins = head.header_count("origin");
        if (origins > 1) return false;
        if (origins == 1 && *head.header("origin") != shell_->expected_origin) return false;
        return true;
    }

    // A browser names who asks: the page opens only as the user's own top-level
    // visit, and everything else only for this origin's page. Another site, a
    // sibling port or a frame gets nothing, not even the page's existence. A
    // client that names nothing passes; the token still guards every call.
    static bool fetch_context_allowed(const ReceivedHttpRequest& head) {
        const auto site = head.header("sec-fetch-site");
        const auto mode = head.header("sec-fetch-mode");
        const auto dest = head.header("sec-fetch-dest");
        if (dest && (*dest == "iframe" || *dest == "frame" || *dest == "embed" || *dest == "object" ||
                     *dest == "fencedframe"))
            return false;
        if (!site || *site == "same-origin") return true;
        return *site == "none" && mode == "navigate" && (!dest || *dest == "document");
    }

    bool bearer_token_valid(const ReceivedHttpRequest& head) const {
        auto authorization = head.header("authorization");
        constexpr std::string_view scheme = "Bearer ";
        if (!authorization || authorization->rfind(scheme, 0) != 0) return false;
        return equal_in_constant_time(std::string_view(*authorization).substr(scheme.size()), shell_->token);
    }

    bool is_call_path(const std::string& path) const {
        return path == kBrowserIpcPath ||
               (shell_->options.allow_test_emit && (path == "/__orvel/emit" || path == kDropStreamsPath));
    }

    void mark_proven() {
        if (!proven_.exchange(true)) shell_->unproven_connections.fetch_sub(1);
    }

    struct Refusal {
        int status;
        std::string media_type;
        std::string body;
        bool closes = false;
    };

    // Everything the head alone decides; nothing when the request may be served.
    std::optional<Refusal> check_head(const ReceivedHttpRequest& head) {
        // Every request first proves it is addressed to this listener from this
        // origin, so another site (or a rebound host name) gets nothing.
        if (!host_and_origin_allowed(head))
            return Refusal{403, "application/json", error_envelope("Forbidden: wrong Host or Origin"), true};
        if (!fetch_context_allowed(head))
            return Refusal{403, "application/json", error_envelope("Forbidden: not a visit of this origin"), true};
        const std::string& path = head.path;
        const std::string& method = head.method;
        if (is_call_path(path)) {
            if (method != "POST") return Refusal{405, "application/json", error_envelope("Method not allowed")};
            if (!bearer_token_valid(head)) return Refusal{401, "application/json", error_envelope("Unauthorized")};
            mark_proven();
            // The IPC routes want the length written even for an empty body.
            if (!head.header("content-length"))
                return Refusal{411, "application/json", error_envelope("Content-Length is required"), true};
            return std::nullopt;
        }
        if (path == kBrowserEventsPath) {
            if (method != "GET") return Refusal{405, "application/json", error_envelope("Method not allowed")};
            auto token = head.query_parameter("token");
            if (!token || !equal_in_constant_time(*token, shell_->token))
                return Refusal{401, "application/json", error_envelope("Unauthorized")};
            mark_proven();
        } else if (method != "GET" && method != "HEAD") {
            return Refusal{405, "text/plain", "Method not allowed"};
        }
        // Only a call that showed the token may send a body.
        auto length = head.header("content-length");
        if (length && length->find_first_not_of('0') != std::string::npos)
            return Refusal{413, "application/json", error_envelope("Request body is too large"), true};
        return std::nullopt;
    }

    void route() {
        if (auto refusal = check_head(head_)) {
            if (refusal->closes) keep_alive_ = false;
            return respond(refusal->status, refusal->media_type, std::move(refusal->body));
        }
        const std::string& path = head_.path;
        if (is_call_path(path)) return on_body();
        if (path == kBrowserEventsPath) return start_event_stream();
        if (path == kBrowserBridgePath)
            return respond(200, "text/javascript",
                           browser_page_bridge_script(shell_->options.page_bridge, shell_->options.read_only_commands));
        if (path == kBrowserProofPath) return answer_proof();
        if (path.rfind("/__orvel/", 0) == 0) return respond(404, "text/plain", "Not found");
        std::optional<ShellAsset> asset;
        if (shell_->host.serve_asset) asset = shell_->host.serve_asset(path);
        if (!asset) return respond(404, "text/plain", "Not found");
        if (is_html(asset->media_type)) asset->body = with_bridge_tag(std::move(asset->body));
        respond(200, asset->media_type, std::move(asset->body));
    }

    // Asked with no token, so the page sends the token only to a shell that answered.
    void answer_proof() {
        auto proof = browser_shell_proof(shell_->token, shell_->expected_host,
                                         head_.query_parameter("challenge").value_or(std::string()));
        if (!proof) return respond(400, "application/json", error_envelope(proof.error()));
        respond(200, "application/json", to_compact_json(nlohmann::json{{"proof", *proof}}));
    }

    void on_body() {
        auto parsed = read_ipc_request(head_.body);
        head_.body.clear();
        if (!parsed) return respond(400, "application/json", error_envelope(parsed.error()));
        nlohmann::json request = std::move(*parsed);
        if (head_.path == kDropStreamsPath) {
            auto calls = request.find("calls");
            shell_->drop_event_streams(calls != request.end() && *calls == true, this);
            return respond(200, "application/json", shell_reply_envelope(std::string("true")));
        }
        if (head_.path != kBrowserIpcPath) return on_test_emit(request);
        auto cmd = request.find("cmd");
        if (cmd == request.end() || !cmd->is_string())
            return respond(400, "application/json", error_envelope("Invalid IPC request: \"cmd\" must be a string"));
        auto args = request.find("args");
        nlohmann::json arguments = nlohmann::json::object();
        if (args != request.end() && !args->is_null()) {
            if (!args->is_object())
                return respond(400, "application/json", error_envelope("Invalid IPC request: \"args\" must be an object"));
            arguments = std::move(*args);
        }
        auto account = read_call_account(request);
        if (!account) return respond(400, "application/json", error_envelope(account.error()));
        ShellInvocation invocation{cmd->get<std::string>(), std::move(arguments), "main", std::move(*account)};
        // Names with a colon are the shell's own operations, never core commands;
        // each passes the permission table for the page's window first.
        const bool is_test_command = shell_->options.allow_test_emit && invocation.command.starts_with("test:");
        if (is_shell_operation(invocation.command) && !is_test_command) {
            const auto& permit = shell_->host.permit_shell_operation;
            if (!permit || !permit(shell_operation_key(invocation.command), invocation.window_label))
                return respond(200, "application/json", error_envelope(shell_operation_refused_text(invocation.command)));
            if (invocation.command.rfind("dialog:", 0) == 0)
                return respond(200, "application/json",
                               error_envelope("File dialogs require the installed ORVEL OS desktop app."));
            return respond(200, "application/json", error_envelope("Command " + invocation.command + " not found"));
        }
        std::weak_ptr<BrowserShell::Impl> shell = shell_;
        if (auto numbered = numbered_call()) return on_numbered_call(std::move(invocation), std::move(*numbered));
        ShellReply reply(invocation.command, [shell, self = shared_from_this()](Result<std::string> result) {
            auto owner = shell.lock();
            if (!owner) return;
            std::lock_guard lock(owner->mutex);
            if (owner->alive) self->answer(shell_reply_envelope(result), owner->events_sent);
        });
        shell_->post_ipc(std::move(invocation), std::move(reply));
    }

    struct NumberedCall {
        std::string page;
        std::uint64_t call = 0;
    };

    // A call that names its page's stream and its own number: the page may ask for it again
    // under that number (its stream dropped while the call ran), and it runs once.
    void on_numbered_call(ShellInvocation invocation, NumberedCall numbered) {
        KeptAnswers::Found found;
        std::uint64_t events_sent = 0;
        {
            std::lock_guard lock(shell_->mutex);
            if (auto settled = head_.header("x-orvel-settled-below")) {
                std::uint64_t below = 0;
                auto [end, error] = std::from_chars(settled->data(), settled->data() + settled->size(), below);
                if (error == std::errc() && end == settled->data() + settled->size())
                    shell_->kept_answers.settled_below(numbered.page, std::min(below, numbered.call));
            }
            found = shell_->kept_answers.take(numbered.page, numbered.call, std::chrono::steady_clock::now());
            events_sent = shell_->events_sent;
        }
        const auto on_stream_later = [&] {
            respond(202, "application/json", shell_reply_envelope(std::string("null")),
                    {{"X-Orvel-Events-Sent", std::to_string(events_sent)}, {"X-Orvel-Answer", "stream"}});
        };
        switch (found.seen) {
            case KeptAnswers::Seen::answered:
                return respond(200, "application/json", std::move(found.envelope),
                               {{"X-Orvel-Events-Sent", std::to_string(found.events_sent)}});
            case KeptAnswers::Seen::forgotten:
                return respond(200, "application/json", error_envelope(kLostAnswerText),
                               {{"X-Orvel-Events-Sent", std::to_string(events_sent)}});
            // Its answer goes to the page's stream open when it comes, and is kept for the
            // page to ask again should none be open then.
            case KeptAnswers::Seen::running: return on_stream_later();
            case KeptAnswers::Seen::new_call: break;
        }
        std::weak_ptr<BrowserShell::Impl> shell = shell_;
        // The book decides where the answer goes: on this request while it waits, else (the grace
        // ended, the request closed, or the page asked again) on the page's stream open then,
        // and kept for the page to ask again should none be open.
        waiting_call_ = WaitingCall{numbered.page, numbered.call};
        ShellReply reply(invocation.command, [shell, self = shared_from_this(), page = numbered.page,
                                              call = numbered.call](Result<std::string> result) {
            auto owner = shell.lock();
            if (!owner) return;
            // Made before the lock every call and event of the shell takes: an answer may be megabytes.
            auto envelope = shell_reply_envelope(result);
            std::string kept = envelope;
            auto frame = answer_frame(call, envelope);
            std::lock_guard lock(owner->mutex);
            if (!owner->alive) return;
            if (!owner->kept_answers.answer(page, call, std::move(kept), owner->events_sent,
                                            std::chrono::steady_clock::now()))
                return self->answer(std::move(envelope), owner->events_sent);
            if (auto stream = owner->named_stream(page)) stream->push_event(std::move(frame));
        });
        // A call not answered soon has its request answered at once and its answer sent on the
        // stream, behind its events: a call that waits (on a machine that never answers) then
        // holds no connection.
        grace_.expires_after(kAnswerOnRequestGrace);
        grace_.async_wait([self = shared_from_this()](std::error_code ec) {
            if (ec || self->closed_ || !self->waiting_call_) return;
            std::uint64_t events_sent = 0;
            bool running = false;
            {
                std::lock_guard lock(self->shell_->mutex);
                running = self->shell_->kept_answers.send_on_stream(self->waiting_call_->page, self->waiting_call_->call);
                events_sent = self->shell_->events_sent;
            }
            if (!running) return;  // its answer is on its way to this request
            self->respond(202, "application/json", shell_reply_envelope(std::string("null")),
                          {{"X-Orvel-Events-Sent", std::to_string(events_sent)}, {"X-Orvel-Answer", "stream"}});
        });
        shell_->post_ipc(std::move(invocation), std::move(reply));
    }

    // The page's stream name and the call's number, when the call names both.
    std::optional<NumberedCall> numbered_call() const {
        auto name = head_.header("x-orvel-answer-stream");
        auto number = head_.header("x-orvel-call");
        if (!name || !number || !is_stream_name(*name)) return std::nullopt;
        std::uint64_t call = 0;
        auto [end, error] = std::from_chars(number->data(), number->data() + number->size(), call);
        if (error != std::errc() || end != number->data() + number->size()) return std::nullopt;
        return NumberedCall{*name, call};
    }

    void on_test_emit(const nlohmann::json& request) {
        auto event = request.find("event");
        if (event == request.end() || !event->is_string())
            return respond(400, "application/json", error_envelope("\"event\" must be a string"));
        auto payload = request.find("payload");
        shell_->shell->emit(event->get<std::string>(), payload == request.end() ? "null" : to_compact_json(*payload));
        respond(200, "application/json", shell_reply_envelope(std::string("true")));
    }

    void start_event_stream() {
        streaming_ = true;
        keep_alive_ = false;
        // Taken with the subscription, so the stream brings every event after that number
        // (pushes are posted to this strand, behind this frame).
        std::uint64_t since = 0;
        {
            BrowserShell::Impl::Subscriber subscriber{weak_from_this(), {}, {}, {}};
            auto only = head_.query_parameter("only");
            auto taken_from = stream_name(head_.query_parameter("from"));
            if (only && !only->empty() && taken_from) {
                subscriber.only_event = *only;
                subscriber.taken_from = *taken_from;
            } else if (auto name = stream_name(head_.query_parameter("stream"))) {
                subscriber.name = *name;
            }
            std::lock_guard lock(shell_->mutex);
            shell_->subscribers.push_back(std::move(subscriber));
            since = shell_->events_sent;
        }
        queue_write(
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
            "X-Content-Type-Options: nosniff\r\nConnection: keep-alive\r\n\r\n: connected\n\nevent: since\ndata: " +
            std::to_string(since) + "\n\n");
        schedule_keep_alive();
        watch_for_close();
    }

    void schedule_keep_alive() {
        timer_.expires_after(kKeepAliveInterval);
        timer_.async_wait([self = shared_from_this()](std::error_code ec) {
            if (ec || self->closed_) return;
            self->queue_write(": keep-alive\n\n");
            self->schedule_keep_alive();
        });
    }

    // An event stream reads nothing; a read that ends means the browser went away.
    void watch_for_close() {
        socket_.async_read_some(asio::buffer(discard_),
                                asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec, std::size_t) {
                                    if (ec) return self->close();
                                    self->watch_for_close();
                                }));
    }

    void respond(int status, std::string_view media_type, std::string body,
                 HttpHeaderLines extra_headers = {}) {
        if (closed_) return;
        waiting_call_.reset();
        HttpHeaderLines headers{{"Content-Type", std::string(media_type)},
                                                                 {"Content-Length", std::to_string(body.size())},
                                                                 {"Cache-Control", "no-store"},
                                                                 {"X-Content-Type-Options", "nosniff"},
                                                                 {"Content-Security-Policy", "frame-ancestors 'none'"},
                                                                 {"X-Frame-Options", "DENY"},
                                                                 {"Connection", keep_alive_ ? "keep-alive" : "close"}};
        for (auto& header : extra_headers) headers.push_back(std::move(header));
        std::string response = write_http_response_head(status, reason_phrase(status), headers);
        if (head_.method != "HEAD") response += body;
        after_write_ = keep_alive_ ? AfterWrite::read_next : AfterWrite::close;
        queue_write(std::move(response));
    }

    void queue_write(std::string data) { queue_write(std::make_shared<const std::string>(std::move(data))); }

    // A frame every stream it goes to shares, written from where it is.
    void queue_write(std::shared_ptr<const std::string> data) {
        outgoing_.push_back(std::move(data));
        if (!writing_) write_next();
    }

    void write_next() {
        if (outgoing_.empty()) {
            writing_ = false;
            if (streaming_) return;
            if (after_write_ == AfterWrite::read_next) {
                after_write_ = AfterWrite::nothing;
                return read_head();
            }
            if (after_write_ == AfterWrite::close) return close();
            return;
        }
        writing_ = true;
        asio::async_write(socket_, asio::buffer(*outgoing_.front()),
                          asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec, std::size_t) {
                              // A close while the write was in flight already dropped the queue.
                              if (ec || self->closed_) return self->close();
                              self->outgoing_.pop_front();
                              self->write_next();
                          }));
    }

    void close() {
        if (closed_) return;
        closed_ = true;
        // A numbered call whose request goes unanswered has its answer sent on the page's stream.
        if (auto waiting = std::exchange(waiting_call_, std::nullopt)) {
            std::lock_guard lock(shell_->mutex);
            shell_->kept_answers.send_on_stream(waiting->page, waiting->call);
        }
        timer_.cancel();
        deadline_.cancel();
        grace_.cancel();
        std::error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        outgoing_.clear();
    }

    enum class AfterWrite { nothing, read_next, close };
    // The numbered call whose answer this connection's request waits for.
    struct WaitingCall {
        std::string page;
        std::uint64_t call = 0;
    };
    std::optional<WaitingCall> waiting_call_;
    // What the connection waits for: idle between kept-alive requests, a head
    // (under its deadline), a body (under its own).
    enum class Phase { none, idle, head, body };

    std::shared_ptr<BrowserShell::Impl> shell_;
    asio::ip::tcp::socket socket_;
    asio::strand<asio::io_context::executor_type> strand_;
    HttpRequestFramer framer_;
    std::array<char, 16 * 1024> read_buffer_{};
    asio::steady_timer timer_;
    asio::steady_timer deadline_;
    asio::steady_timer grace_;
    ReceivedHttpRequest head_;
    std::deque<std::shared_ptr<const std::string>> outgoing_;
    std::array<char, 256> discard_{};
    bool writing_ = false;
    bool streaming_ = false;
    bool keep_alive_ = true;
    bool closed_ = false;
    bool deadline_armed_ = false;
    Phase phase_ = Phase::none;
    std::atomic<bool> proven_{false};
    std::atomic<bool> evicted_{false};
    AfterWrite after_write_ = AfterWrite::nothing;
};

void BrowserShell::Impl::accept_next() {
    acceptor->async_wait(asio::ip::tcp::acceptor::wait_read, [self = shared_from_this()](std::error_code ec) {
        if (ec) return;  // the acceptor was closed
        // accept4 with close-on-exec: child programs never inherit a page's connection.
        int fd = ::accept4(self->acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            bool stopping;
            {
                std::lock_guard lock(self->mutex);
                stopping = !self->alive;
            }
            if (stopping) {
                ::close(fd);
                return;
            }
            if (self->open_connections.load() >= kMaxConnections + kMaxUnprovenConnections) {
                ::close(fd);
            } else {
                // The newest arrival may be the page; the oldest silent one makes room.
                if (self->unproven_connections.load() >= kMaxUnprovenConnections) self->evict_oldest_unproven();
                self->open_connections.fetch_add(1);
                self->unproven_connections.fetch_add(1);
                asio::ip::tcp::socket socket(self->net);
                std::error_code assign_error;
                socket.assign(asio::ip::tcp::v4(), fd, assign_error);
                if (assign_error) {
                    ::close(fd);
                    self->open_connections.fetch_sub(1);
                    self->unproven_connections.fetch_sub(1);
                } else {
                    auto connection = std::make_shared<BrowserConnection>(self, std::move(socket));
                    {
                        std::lock_guard lock(self->mutex);
                        std::erase_if(self->connections, [](const auto& weak) { return weak.expired(); });
                        self->connections.push_back(connection);
                    }
                    connection->start();
                }
            }
        }
        self->accept_next();
    });
}

void BrowserShell::Impl::evict_oldest_unproven() {
    std::lock_guard lock(mutex);
    for (auto& weak : connections)
        if (auto connection = weak.lock(); connection && connection->evict_if_unproven()) return;
}

void BrowserShell::Impl::post_ipc(ShellInvocation invocation, ShellReply reply) {
    if (options.allow_test_emit && (invocation.command == "test:slow_call" || invocation.command == "test:runs"))
        return run_test_command(invocation, reply);
    ipc->post([host = host, invocation = std::move(invocation), reply = std::move(reply)]() mutable {
        if (!host.invoke) return reply.reject("Command " + invocation.command + " not found");
        host.invoke(std::move(invocation), reply);
    });
}

void BrowserShell::Impl::run_test_command(const ShellInvocation& invocation, const ShellReply& reply) {
    const auto& args = invocation.args;
    auto key = args.contains("key") && args["key"].is_string() ? args["key"].get<std::string>() : std::string();
    if (invocation.command == "test:runs") {
        int runs = 0;
        int started = 0;
        {
            std::lock_guard lock(mutex);
            runs = test_runs[key];
            started = test_started[key];
        }
        // Answered outside the lock, which the reply takes.
        return reply.resolve(nlohmann::json{{"key", key}, {"runs", runs}, {"started", started}});
    }
    if (invocation.command != "test:slow_call") return reply.reject("Command " + invocation.command + " not found");
    {
        std::lock_guard lock(mutex);
        ++test_started[key];
    }
    const int ms = args.contains("ms") && args["ms"].is_number_integer() ? args["ms"].get<int>() : 0;
    // Off the IPC thread, as a command that waits on a machine: other calls go on meanwhile.
    std::thread([weak = weak_from_this(), key = std::move(key), ms, reply] {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp(ms, 0, 60000)));
        auto self = weak.lock();
        if (!self) return reply.reject("ORVEL OS browser shell stopped");
        int runs = 0;
        {
            std::lock_guard lock(self->mutex);
            runs = ++self->test_runs[key];
        }
        reply.resolve(nlohmann::json{{"key", key}, {"runs", runs}});
    }).detach();
}

void BrowserShell::Impl::drop_event_streams(bool with_calls, const BrowserConnection* hook) {
    std::vector<std::shared_ptr<BrowserConnection>> dropped;
    {
        std::lock_guard lock(mutex);
        for (auto& subscriber : subscribers)
            if (auto connection = subscriber.connection.lock()) dropped.push_back(std::move(connection));
        subscribers.clear();
        if (with_calls)
            for (auto& weak : connections)
                if (auto connection = weak.lock(); connection && connection.get() != hook) dropped.push_back(std::move(connection));
    }
    for (auto& connection : dropped) connection->close_from_outside();
}

std::shared_ptr<BrowserConnection> BrowserShell::Impl::named_stream(std::string_view name) {
    for (auto& subscriber : subscribers)
        if (subscriber.name == name)
            if (auto connection = subscriber.connection.lock()) return connection;
    return nullptr;
}

void BrowserShell::Impl::deliver_event(std::string_view event, std::string event_text) {
    std::lock_guard lock(mutex);
    if (!alive) return;
    // Numbered and posted under the lock, so every stream gets the events in number order.
    const auto number = std::to_string(++events_sent);
    auto frame = std::make_shared<const std::string>("data: " + event_text + "\nid: " + number + "\n\n");
    // A page's stream whose event a worker took gets its number alone, so nothing waits for it.
    std::shared_ptr<const std::string> taken_frame;
    std::erase_if(subscribers, [](const auto& subscriber) { return subscriber.connection.expired(); });
    auto taken_by_worker = [&](const Subscriber& page) {
        if (page.name.empty()) return false;
        return std::any_of(subscribers.begin(), subscribers.end(), [&](const Subscriber& other) {
            return other.only_event == event && other.taken_from == page.name && !other.connection.expired();
        });
    };
    for (auto& subscriber : subscribers) {
        auto connection = subscriber.connection.lock();
        if (!connection) continue;
        if (!subscriber.only_event.empty()) {
            if (subscriber.only_event == event) connection->push_event(frame);
            continue;
        }
        if (taken_by_worker(subscriber)) {
            if (!taken_frame) taken_frame = std::make_shared<const std::string>("event: taken\nid: " + number + "\ndata: \n\n");
            connection->push_event(taken_frame);
            continue;
        }
        connection->push_event(frame);
    }
}

void BrowserShell::Impl::stop_network() {
    std::vector<std::shared_ptr<BrowserConnection>> open;
    {
        std::lock_guard lock(mutex);
        if (!alive) return;
        alive = false;
        for (auto& weak : connections)
            if (auto connection = weak.lock()) open.push_back(std::move(connection));
        connections.clear();
        subscribers.clear();
    }
    if (acceptor) asio::post(net, [self = shared_from_this()] {
        std::error_code ignored;
        self->acceptor->close(ignored);
    });
    for (auto& connection : open) connection->close_from_outside();
    open.clear();
    net_work.reset();
    // Connections close on their strands; then the threads run out of work.
    for (auto& thread : net_threads)
        if (thread.joinable()) thread.join();
    net_threads.clear();
}

BrowserShell::BrowserShell(ShellHost host, BrowserShellOptions options) : impl_(std::make_shared<Impl>()) {
    impl_->host = std::move(host);
    impl_->options = std::move(options);
    impl_->token = impl_->options.token.empty() ? base64url_encode(random_bytes(32)) : impl_->options.token;
    impl_->shell = this;
    impl_->ipc = std::make_unique<IpcThread>();
}

BrowserShell::~BrowserShell() {
    if (impl_->setup_gate) impl_->setup_gate->set_value();
    // Calls still queued finish first; their replies then find the server stopped.
    impl_->ipc.reset();
    impl_->stop_network();
}

Status BrowserShell::listen() {
    if (impl_->acceptor) return {};
    // The socket is made close-on-exec from the start, so no child inherits it.
    int bind_error = 0;
    auto bind_loopback = [&bind_error](std::uint16_t port, sockaddr_in& address) -> Result<int> {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return fail("Unable to start the browser shell: " + std::string(std::strerror(errno)));
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
            bind_error = errno;
            std::string cause = std::strerror(errno);
            ::close(fd);
            return fail("Unable to start the browser shell on 127.0.0.1:" + std::to_string(port) + ": " + cause);
        }
        return fd;
    };
    sockaddr_in address{};
    const auto preferred = impl_->options.port == 0 ? impl_->options.preferred_port : std::uint16_t{0};
    Result<int> bound = fail(std::string());
    if (preferred != 0) {
        bound = bind_loopback(preferred, address);
        if (!bound) impl_->preferred_port_error = bind_error;
    }
    if (!bound) bound = bind_loopback(impl_->options.port, address);
    if (!bound) return fail(std::move(bound).error());
    const int fd = *bound;
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    impl_->port = ntohs(address.sin_port);
    impl_->expected_host = "127.0.0.1:" + std::to_string(impl_->port);
    impl_->expected_origin = "http://" + impl_->expected_host;

    impl_->acceptor.emplace(impl_->net);
    std::error_code ec;
    impl_->acceptor->assign(asio::ip::tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        impl_->acceptor.reset();
        return fail("Unable to start the browser shell: " + ec.message());
    }
    if (impl_->options.hold_calls_until_setup) {
        // Pages may connect at once, but no call reaches the core before setup has run.
        impl_->setup_gate = std::make_shared<std::promise<void>>();
        impl_->ipc->post([ready = impl_->setup_gate->get_future().share()] { ready.wait(); });
    }
    impl_->net_work.emplace(impl_->net.get_executor());
    impl_->accept_next();
    for (int i = 0; i < kNetworkThreads; ++i) {
        impl_->net_threads.emplace_back([impl = impl_.get()] {
            pthread_setname_np(pthread_self(), "orvel-http");
            impl->net.run();
        });
    }
    return {};
}

int BrowserShell::run(ShellCallbacks callbacks) {
    if (auto listening = listen(); !listening) {
        std::fprintf(stderr, "%s\n", listening.error().c_str());
        return 1;
    }
    if (const int error = impl_->preferred_port_error; error != 0) {
        const auto preferred = impl_->options.preferred_port;
        const bool held_by_copy = error == EADDRINUSE && impl_->options.is_port_held_by_this_program &&
                                  impl_->options.is_port_held_by_this_program(preferred);
        const auto holder = error == EADDRINUSE && !held_by_copy ? loopback_port_holder(preferred) : std::string();
        std::fprintf(stderr, "%s\n",
                     browser_shell_port_taken_line(preferred, impl_->port, error, held_by_copy, holder).c_str());
    }
    std::optional<asio::signal_set> signals;
    if (impl_->options.handle_signals) {
        signals.emplace(impl_->loop, SIGINT, SIGTERM);
        signals->async_wait([this](std::error_code ec, int) {
            if (!ec) request_exit();
        });
    }
    auto work = asio::make_work_guard(impl_->loop);
    auto setup_done = impl_->setup_gate;
    if (!setup_done) setup_done = std::make_shared<std::promise<void>>();
    impl_->setup_gate.reset();
    asio::post(impl_->loop, [this, &callbacks, setup_done] {
        struct Release {
            std::shared_ptr<std::promise<void>> done;
            ~Release() { done->set_value(); }
        } release{setup_done};
        if (callbacks.setup) callbacks.setup(*this);
        if (impl_->options.print_ready_line) {
            std::printf("%s\n", browser_shell_ready_line(impl_->port, impl_->token).c_str());
            std::fflush(stdout);
        }
        if (impl_->options.on_ready) impl_->options.on_ready();
    });
    impl_->loop.run();
    // request_exit stopped the loop after the run events; serve nothing more.
    if (signals) {
        std::error_code ignored;
        signals->cancel(ignored);
    }
    (void)work;
    if (callbacks.on_run_event) {
        callbacks.on_run_event(*this, RunEvent::exit_requested);
        callbacks.on_run_event(*this, RunEvent::exit);
    }
    impl_->ipc.reset();
    impl_->stop_network();
    return 0;
}

void BrowserShell::request_exit() {
    if (impl_->exit_requested.exchange(true)) return;
    asio::post(impl_->loop, [impl = impl_.get()] { impl->loop.stop(); });
}

void BrowserShell::emit(std::string_view event, std::string json_payload) {
    if (json_payload.empty()) json_payload = "null";
    impl_->deliver_event(event, "{\"event\":" + to_compact_json(nlohmann::json(std::string(event))) + ",\"payload\":" +
                         json_payload + "}");
}

Status BrowserShell::show_window(std::string_view label) {
    if (label != "main") return fail("window " + std::string(label) + " is not available");
    return {};
}

bool BrowserShell::has_window(std::string_view label) { return label == "main"; }

Status BrowserShell::close_window(std::string_view) { return {}; }

std::uint16_t BrowserShell::port() const { return impl_->port; }

const std::string& BrowserShell::token() const { return impl_->token; }

std::size_t BrowserShell::event_subscriber_count_for_testing() const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<std::size_t>(std::count_if(impl_->subscribers.begin(), impl_->subscribers.end(),
                                                   [](const auto& subscriber) { return !subscriber.connection.expired(); }));
}

}  // namespace orvel::platform
