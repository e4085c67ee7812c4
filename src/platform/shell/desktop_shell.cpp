/*
 * Runs a GTK application whose WebKit windows load their pages through the application's own URI
 * scheme, and carries calls and events between those pages and the host. A page's message enters
 * through handle_message on the GTK thread, is checked against its window and origin, and goes to
 * the IPC thread; the reply is queued back to the GTK thread. Events travel the other way through
 * emit, either as a script run in the page or over a socket that a worker reads. The window map is
 * the shared state, so most public operations pass through on_gtk_thread, which runs them directly
 * or queues them and waits. run() must have made the application before a window can be opened,
 * and its shutdown handler destroys whatever windows are left.
 */
#include "platform/shell/desktop_shell.h"

#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <vector>

#include "core/json.h"
#include "platform/shell/dashboard_surfaces_desktop.h"
#include "platform/shell/ipc_thread.h"
#include "platform/shell/page_bridge_script.h"
#include "platform/shell/provider_oauth_window_desktop.h"
#include "platform/shell/shell_operations.h"
#include "platform/shell/shell_reply.h"
#include "platform/shell/web_view_script.h"
#include "platform/shell/window_fit_desktop.h"

namespace orvel::platform {
namespace {

// The slash is part of the prefix, so a longer host name that merely starts with the origin does
// not match. The bare origin without a path does not match either.
bool is_app_uri(std::string_view uri) {
    const std::string prefix = std::string(kAppOrigin) + "/";
    return uri.rfind(prefix, 0) == 0;
}

// Queues a std::function on the GTK main context; it runs later even when the
// caller is the GTK thread itself.
void invoke_on_main(std::function<void()> task) {
    // The task moves to the heap because it must outlive this call. GLib runs the delete callback
    // once the source is removed, so the task's captures are destroyed after it has run. Tasks
    // queued from one thread run in the order they were queued, since they share one priority.
    auto* boxed = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            // One run only: returning G_SOURCE_CONTINUE would repeat the task on every turn of the
            // loop.
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Declared ahead of its definition further down because the DesktopShell constructor already needs
// it for the dashboard surfaces.
template <class T>
T on_gtk_thread(bool loop_running, std::function<T()> task, T when_unanswered);

// The path a worker of an app page opens as an event stream of one event alone.
constexpr std::string_view kEventStreamPath = "/__orvel/events";

// 16 random bytes as hex: what a page shows to open its window's event streams.
std::string random_stream_token() {
    unsigned char bytes[16];
    // getrandom may be interrupted or give fewer bytes than asked, so the loop goes on from
    // `filled` until all 16 are there.
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got < 0 && errno == EINTR) continue;
        // No predictable token is ever handed out.
        if (got <= 0) std::abort();
        filled += static_cast<std::size_t>(got);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string token;
    // High half first: the byte 0xa7 adds "a" and then "7", so 16 bytes give 32 characters. None
    // of them needs escaping in a URL.
    for (unsigned char byte : bytes) {
        token += digits[byte >> 4];
        token += digits[byte & 15];
    }
    return token;
}

// One event stream a worker of a page reads: each event of its name goes here instead of
// through the page's thread. WebKit reads the other end of the socket on this same (GTK)
// thread, so nothing here waits for it: what the socket does not take yet is kept and written
// as it takes more.
class PageEventStream {
public:
    // The stream, and the body WebKit reads (owned by the caller); null when no socket could be made.
    static std::unique_ptr<PageEventStream> open(std::string event, GInputStream** body) {
        // ends[0] becomes the body WebKit reads and closes, ends[1] stays with the
        // PageEventStream. Both are non-blocking, so a full socket shows up as EAGAIN instead of
        // stopping the GTK thread, and close-on-exec keeps them out of child programs.
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) return nullptr;
        *body = g_unix_input_stream_new(ends[0], TRUE);
        auto stream = std::unique_ptr<PageEventStream>(new PageEventStream(std::move(event), ends[1]));
        // WebKit hands the response to the page only with its first bytes.
        stream->queue(": open\n\n");
        return stream;
    }
    // Closing here also removes the GLib watch, whose callback holds a bare pointer to this
    // object.
    ~PageEventStream() { close(); }
    // A copy would own the same descriptor and source id, and the pending watch would still point
    // at the first object.
    PageEventStream(const PageEventStream&) = delete;
    PageEventStream& operator=(const PageEventStream&) = delete;

    const std::string& event() const { return event_; }
    bool is_open() const { return fd_ >= 0; }

    // An event's JSON text as one message: a line break in it (only ever white space between
    // its tokens) starts another data line, which the reader joins with a line break again.
    void send(std::string_view text) {
        // Builds a server-sent event. The text {"a":1} becomes "data: {"a":1}" followed by a line
        // break and an empty line. A "\r\n" inside the text counts as two breaks and puts an empty
        // data line between its neighbours, which is still only white space to a JSON parser.
        std::string frame;
        frame.reserve(text.size() + 16);
        std::size_t start = 0;
        while (true) {
            const std::size_t end = text.find_first_of("\r\n", start);
            frame += "data: ";
            frame += text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
            frame += '\n';
            // The test comes after the piece is written, so the text behind the last break is sent
            // too, and an empty text still gives one data line.
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
        // The empty line ends the message; without it the reader would keep collecting data lines
        // and deliver nothing.
        frame += '\n';
        queue(frame);
    }

private:
    // A reader this far behind is let go; its worker opens the stream again.
    static constexpr std::size_t kMostPending = 64u << 20;

    // Takes over the descriptor. The first watch starts with nothing pending, so it listens only
    // for the reader going away.
    PageEventStream(std::string event, int fd) : event_(std::move(event)), fd_(fd) { watch(); }

    // Every byte for the reader passes here. The limit counts unsent bytes and is checked before
    // the append: with 67,108,000 of the 67,108,864 allowed bytes waiting, 1,000 more close the
    // stream and drop what was pending. A closed stream ignores the call.
    void queue(std::string_view bytes) {
        if (!is_open()) return;
        if (pending_.size() - written_ + bytes.size() > kMostPending) return close();
        pending_.append(bytes);
        write_pending();
    }

    // Sends as much as the socket takes now. It is called after each append and again by the watch
    // when there is room, so bytes leave in the order they were queued.
    void write_pending() {
        while (is_open() && written_ < pending_.size()) {
            // With MSG_NOSIGNAL, a reader that has gone gives an error here and not a SIGPIPE,
            // whose default action ends the process.
            const ssize_t sent = ::send(fd_, pending_.data() + written_, pending_.size() - written_, MSG_NOSIGNAL);
            if (sent > 0) {
                written_ += static_cast<std::size_t>(sent);
                continue;
            }
            if (sent < 0 && errno == EINTR) continue;
            // The socket is full: what is left stays in pending_, and watch() below asks to be
            // told when there is room.
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            // Every other outcome means that nothing more can be sent on this descriptor.
            return close();
        }
        if (!is_open()) return;
        // The buffer is emptied only when all of it has gone. After 60 of 100 bytes, written_ is
        // 60 and pending_ keeps its 100, which saves moving the rest forward on each partial send.
        if (written_ == pending_.size()) {
            pending_.clear();
            written_ = 0;
        }
        watch();
    }

    // Waits for room in the socket while bytes are pending, and always for the reader to go.
    void watch() {
        // Asking for room with nothing to write would wake the loop again and again, as an idle
        // socket is writable nearly all the time.
        const bool wants_room = written_ < pending_.size();
        // Keeps the present source when it already waits for the right thing. The conditions of a
        // source made by g_unix_fd_add are set when it is made, so a change means removing it and
        // adding another; at most one exists at a time.
        if (source_ && wants_room == watching_room_) return;
        if (source_) g_source_remove(source_);
        watching_room_ = wants_room;
        const auto condition = static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR | (wants_room ? G_IO_OUT : 0));
        source_ = g_unix_fd_add(fd_, condition, +[](gint, GIOCondition happened, gpointer data) -> gboolean {
            auto* self = static_cast<PageEventStream*>(data);
            if (happened & (G_IO_HUP | G_IO_ERR)) {
                // Cleared before close(), so that close() does not remove the source being
                // dispatched; the return value does that. The closed object stays in its window's
                // list until streams_event next sweeps it out.
                self->source_ = 0;
                self->close();
                return G_SOURCE_REMOVE;
            }
            const guint before = self->source_;
            self->write_pending();
            // write_pending may have put another watch in this one's place.
            return self->source_ == before ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        }, this);
    }

    // Works on a stream that is closed already: there is no source to remove and no descriptor to
    // close. The watch goes before the descriptor, because the system may give the same number to
    // the next file opened, and the watch would then follow that one.
    void close() {
        if (source_) g_source_remove(source_);
        source_ = 0;
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        pending_.clear();
        written_ = 0;
    }

    std::string event_;
    // Owned by this object; negative once the stream is closed, which is what is_open() tests.
    int fd_ = -1;
    // The id of the one GLib watch on fd_, or 0 when there is none.
    guint source_ = 0;
    // Whether the present watch includes G_IO_OUT; it means something only while source_ is set.
    bool watching_room_ = false;
    std::string pending_;
    // How many bytes at the front of pending_ the socket has taken. It does not exceed
    // pending_.size(), so the subtraction in queue() cannot wrap.
    std::size_t written_ = 0;
};

}  // namespace

// The label is one half of the condition for the IPC bridge; open_window also wants an application
// page as target. Any text may follow the session prefix.
bool is_app_window_label(std::string_view label) {
    return label == "main" || label.rfind("pellion-session-", 0) == 0;
}

// exit_requested and loop_running are atomic because callers read them on their own thread before
// anything is handed to the GTK thread. The window map has no lock and relies on being used from
// the GTK thread.
struct DesktopShell::Impl {
    // The widgets belong to GTK's widget tree and go with the window. The manager is different:
    // open_window holds a reference of its own to it, which on_destroyed gives back.
    struct Window {
        GtkWidget* window = nullptr;
        WebKitWebView* view = nullptr;
        WebKitUserContentManager* manager = nullptr;
        // "main" only: holds the page and the dashboard views laid over it.
        GtkWidget* overlay = nullptr;
        // Set once when the window opens. Without it the window gets no bridge script, no message
        // handler, no stream token and no events.
        bool carries_ipc = false;
        // What this window's page shows to open an event stream for a worker of its own; the
        // streams open, which take their events away from the page's thread.
        std::string stream_token;
        std::vector<std::unique_ptr<PageEventStream>> streams;

        // Drops the streams whose readers went; whether one of `event` is still open.
        bool streams_event(std::string_view event) {
            // The sweep has to come first: when the last reader of an event has gone, the answer
            // turns false and emit falls back to the script in the page, so later events still
            // arrive.
            std::erase_if(streams, [](const auto& stream) { return !stream->is_open(); });
            return std::ranges::any_of(streams, [&](const auto& stream) { return stream->event() == event; });
        }
    };

    DesktopShell* shell = nullptr;
    ShellHost host;
    DesktopShellOptions options;
    ShellCallbacks callbacks;
    GtkApplication* application = nullptr;
    // std::less<> lets a string_view be looked up without making a string of it first.
    std::map<std::string, Window, std::less<>> windows;
    std::unique_ptr<IpcThread> ipc;
    bool set_up = false;
    // WebKit keeps a scheme's handler for the life of the process, whatever shell registered it
    // first: it serves through whichever shell is current (GTK thread only).
    static inline Impl* serving = nullptr;
    static inline bool scheme_registered = false;
    // Set by the first request_exit and not reset. From then on show_window opens no new main
    // window and no sign-in window is accepted.
    std::atomic<bool> exit_requested{false};
    // True only while g_application_run is active. Outside that time on_gtk_thread runs its task
    // directly, since nobody would take it from the queue.
    std::atomic<bool> loop_running{false};
    // Whether the hold from finish_setup is still to be released, so that hold and release stay
    // paired even if an exit comes before the setup.
    bool held = false;
    // Whether "main" was ever opened: a login launch opens it on the first show.
    bool main_opened = false;
    std::unique_ptr<DesktopDashboardSurfaces> dashboards;
    // The provider sign-in window "provider-oauth"; last, so it goes first.
    std::unique_ptr<DesktopProviderSignInWindow> sign_in;

    bool is_sign_in_label(std::string_view label) const { return label == kProviderSignInWindowLabel; }

    // GTK thread. Shows and focuses a window; a missing one is ignored.
    void show_and_focus(std::string_view label) {
        auto found = windows.find(label);
        if (found == windows.end()) return;
        gtk_widget_show(found->second.window);
        gtk_window_present(GTK_WINDOW(found->second.window));
    }

    // A script message carries its content manager and not its window. Each window has a manager
    // of its own, so the manager tells which window sent it. The answer is empty when no open
    // window owns it.
    std::string label_of_manager(WebKitUserContentManager* manager) const {
        for (const auto& [label, window] : windows)
            if (window.manager == manager) return label;
        return {};
    }

    void register_scheme() {
        // Set on every call, even when the scheme is registered already: that is how a later shell
        // in the same process takes over the existing handler.
        serving = this;
        if (scheme_registered) return;
        scheme_registered = true;
        // open_window puts its web views in this same default context, so the scheme works in
        // them. A view with a context of its own does not get the handler.
        WebKitWebContext* context = webkit_web_context_get_default();
        webkit_web_context_register_uri_scheme(
            context, std::string(kAppScheme).c_str(),
            [](WebKitURISchemeRequest* request, gpointer) {
                if (serving) serving->serve(request);
                else refuse(request, 404, "Not found");
            },
            nullptr, nullptr);
        // Secure makes WebKit treat the pages like https ones for features that want a secure
        // context; CORS-enabled lets requests to the scheme take part in cross-origin checks
        // instead of being turned down for their scheme.
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());
    }

    // Ends the request as a failed load. The code travels inside the GError and is not an HTTP
    // status, so a page's fetch rejects and sees no 404 response.
    static void refuse(WebKitURISchemeRequest* request, int code, const char* why) {
        GError* error = g_error_new_literal(g_quark_from_static_string("orvel-shell"), code, why);
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    }

    // The name is escaped so that it stays one query value: the event "a&b" is written as
    // only=a%26b, where a bare "&" would end the value after "a". The address contains the
    // window's token and is given out only as the reply to that window's own page.
    std::string event_stream_address(const Window& window, std::string_view event) const {
        char* only = g_uri_escape_string(std::string(event).c_str(), nullptr, FALSE);
        std::string address = std::string(kAppOrigin) + std::string(kEventStreamPath) + "?token=" + window.stream_token + "&only=" + only;
        g_free(only);
        return address;
    }

    // An event stream of one event for the page whose window's token it shows.
    void serve_event_stream(WebKitURISchemeRequest* request, std::string_view uri) {
        std::string token, event;
        // The query is the text between "?" and "#": from "?token=ab&only=x#top" it takes
        // "token=ab&only=x". Parsing also undoes the escaping of event_stream_address. A query
        // that cannot be parsed leaves both values empty and ends as unauthorized below.
        if (auto question = uri.find('?'); question != std::string_view::npos) {
            std::string query(uri.substr(question + 1, uri.find('#') == std::string_view::npos ? std::string_view::npos
                                                                                                 : uri.find('#') - question - 1));
            if (GHashTable* params = g_uri_parse_params(query.c_str(), -1, "&", G_URI_PARAMS_NONE, nullptr)) {
                auto member = [&](const char* name) {
                    const auto* value = static_cast<const char*>(g_hash_table_lookup(params, name));
                    return std::string(value ? value : "");
                };
                token = member("token");
                event = member("only");
                g_hash_table_unref(params);
            }
        }
        // Windows without IPC keep an empty token, hence the test for an empty one. The page shown
        // is checked at this moment as well, because holding the right token is not enough once
        // the window shows something outside the origin.
        auto window = std::ranges::find_if(windows, [&](const auto& entry) {
            const char* page = webkit_web_view_get_uri(entry.second.view);
            return entry.second.carries_ipc && !token.empty() && entry.second.stream_token == token && page && is_app_uri(page);
        });
        if (window == windows.end()) return refuse(request, 401, "Unauthorized");
        if (event.empty()) return refuse(request, 400, "An event stream needs the event it carries");
        GInputStream* body = nullptr;
        auto stream = PageEventStream::open(event, &body);
        if (!stream) return refuse(request, 503, "The event stream could not be opened");
        // A length of -1 means unknown: the body goes on until one side closes its socket.
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, -1);
        webkit_uri_scheme_response_set_content_type(response, "text/event-stream");
        webkit_uri_scheme_response_set_status(response, 200, nullptr);
        webkit_uri_scheme_request_finish_with_response(request, response);
        // The finished request holds the references it needs, so the ones made here are given
        // back.
        g_object_unref(response);
        g_object_unref(body);
        // From now on emit sends this event to the stream and no longer to the page's script.
        // Several streams of one event may be open, and each of them gets it. The stream lives
        // until it is swept out or its window is destroyed.
        window->second.streams.push_back(std::move(stream));
    }

    // Answers every request for the scheme: the event stream path first, then the host's assets. A
    // foreign host in the address, a missing serve_asset and an unknown path all end in the same
    // 404.
    void serve(WebKitURISchemeRequest* request) {
        std::string_view uri = webkit_uri_scheme_request_get_uri(request);
        const char* path = webkit_uri_scheme_request_get_path(request);
        if (is_app_uri(uri) && path && path == kEventStreamPath) return serve_event_stream(request, uri);
        std::optional<ShellAsset> asset;
        // Only the one host of the origin is served.
        if (is_app_uri(uri) && host.serve_asset) asset = host.serve_asset(path && *path ? path : "/");
        if (!asset) return refuse(request, 404, "Not found");
        // The body moves into a heap string before its data() is taken. A short string keeps its
        // bytes inside the object itself, so a pointer into a local one would be dead when WebKit
        // reads it after this call. GBytes borrows the bytes without a copy and deletes the string
        // with its last reference.
        auto* body = new std::string(std::move(asset->body));
        GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                                   [](gpointer data) { delete static_cast<std::string*>(data); }, body);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
        webkit_uri_scheme_response_set_content_type(response, asset->media_type.c_str());
        webkit_uri_scheme_response_set_status(response, 200, nullptr);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
        static_cast<Impl*>(data)->handle_message(manager, value, reply);
        // TRUE tells WebKit that the reply is taken care of, even when it is given only later.
        return TRUE;
    }

    // Checks a page's message in steps and hands it on. Each failed step up to the account is
    // answered at once; after that the answer goes through a ShellReply, which may be used after
    // this function has returned.
    void handle_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply) {
        JSCContext* js_context = jsc_value_get_context(value);
        // Replies while the signal is still being handled, so the context and the reply need no
        // extra references here.
        auto answer_now = [&](const Result<std::string>& result) {
            JSCValue* text = jsc_value_new_string(js_context, shell_reply_envelope(result).c_str());
            webkit_script_message_reply_return_value(reply, text);
            g_object_unref(text);
        };
        std::string label = label_of_manager(manager);
        auto window = windows.find(label);
        nlohmann::json request;
        // A message that is not a string leaves the request null, and it is then refused for
        // having no "cmd".
        if (jsc_value_is_string(value)) {
            char* text = jsc_value_to_string(value);
            auto parsed = read_ipc_request(text ? text : "");
            g_free(text);
            if (!parsed) return answer_now(fail(parsed.error()));
            request = std::move(*parsed);
        }
        auto cmd = request.is_object() ? request.find("cmd") : request.end();
        if (!request.is_object() || cmd == request.end() || !cmd->is_string())
            return answer_now(fail("Invalid IPC request: \"cmd\" must be a string"));
        std::string command = cmd->get<std::string>();
        // The page that posted must still be of the application's origin in an app
        // window; anything else is refused like a call outside the allow-list.
        const char* page = window == windows.end() ? nullptr : webkit_web_view_get_uri(window->second.view);
        if (window == windows.end() || !window->second.carries_ipc || !page || !is_app_uri(page))
            return answer_now(fail(shell_operation_refused_text(command)));
        // Missing and null arguments both become an empty object, so what receives the call sees
        // an object in every case.
        nlohmann::json arguments = nlohmann::json::object();
        if (auto args = request.find("args"); args != request.end() && !args->is_null()) {
            if (!args->is_object()) return answer_now(fail("Invalid IPC request: \"args\" must be an object"));
            arguments = std::move(*args);
        }
        auto account = read_call_account(request);
        if (!account) return answer_now(fail(account.error()));
        // The signal's own references may be gone when the answer comes, so one is taken on each
        // object. The queued answer below releases both, and the two places have to stay paired.
        g_object_ref(js_context);
        webkit_script_message_reply_ref(reply);
        ShellReply shell_reply(command, [js_context, reply](Result<std::string> result) {
            // Replies may come from any thread; the page is answered on the GTK thread.
            invoke_on_main([js_context, reply, text = shell_reply_envelope(result)] {
                JSCValue* value = jsc_value_new_string(js_context, text.c_str());
                webkit_script_message_reply_return_value(reply, value);
                g_object_unref(value);
                webkit_script_message_reply_unref(reply);
                g_object_unref(js_context);
            });
        });
        // Names with a colon are the shell's own operations: each passes the
        // permission table for this window first. Of those it grants, this shell
        // has the two file dialogs, and tells a worker where it reads an event.
        if (is_shell_operation(command)) {
            // Without a permission callback in the host, every shell operation is refused.
            if (!host.permit_shell_operation || !host.permit_shell_operation(shell_operation_key(command), label))
                return shell_reply.reject(shell_operation_refused_text(command));
            if (command == "dialog:open" || command == "dialog:save")
                return show_file_dialog(command == "dialog:save", arguments, window->second.window, shell_reply);
            if (command == "shell:event-stream") {
                auto event = arguments.find("event");
                if (event == arguments.end() || !event->is_string() || event->get<std::string>().empty())
                    return shell_reply.reject("shell:event-stream needs an event name");
                // The token is in this address, and it is the asking window's own token: a stream
                // opened with it is added to that window's list.
                return shell_reply.resolve(nlohmann::json(event_stream_address(window->second, event->get<std::string>())));
            }
            return shell_reply.reject("Command " + command + " not found");
        }
        ShellInvocation invocation{std::move(command), std::move(arguments), label, std::move(*account)};
        // The host's work runs on the IPC thread, so a slow command does not stop drawing or
        // input. The task takes copies of the callback and the reply and does not reach back into
        // the window map.
        ipc->post([invoke = host.invoke, invocation = std::move(invocation), shell_reply]() mutable {
            if (!invoke) return shell_reply.reject("Command " + invocation.command + " not found");
            invoke(std::move(invocation), shell_reply);
        });
    }

    // Lives on the heap because the dialog is shown without waiting: show_file_dialog returns at
    // once, and the response handler takes ownership and frees it.
    struct FileDialog {
        GtkFileChooserNative* chooser = nullptr;
        bool multiple = false;
        ShellReply reply;
    };

    // Answers a path, a list of paths (multiple), or null when the user cancels.
    static void show_file_dialog(bool save, const nlohmann::json& arguments, GtkWidget* parent, ShellReply reply) {
        nlohmann::json options = arguments.is_object() && arguments.contains("options") && arguments["options"].is_object()
                                     ? arguments["options"]
                                     : nlohmann::json::object();
        // An option of the wrong type counts as missing: a "title" of 5 gives an empty text and so
        // the default title.
        auto text = [&](const char* key) {
            auto found = options.find(key);
            return found != options.end() && found->is_string() ? found->get<std::string>() : std::string();
        };
        auto flag = [&](const char* key) {
            auto found = options.find(key);
            return found != options.end() && found->is_boolean() && found->get<bool>();
        };
        // Saving takes precedence: "directory" has an effect only on an open dialog.
        GtkFileChooserAction action = save                 ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : flag("directory") ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                          : GTK_FILE_CHOOSER_ACTION_OPEN;
        std::string title = text("title");
        auto* dialog = new FileDialog{};
        dialog->reply = std::move(reply);
        // Ignored for saving, so a save answers one path or null. The response handler uses the
        // same flag to choose the shape of its answer.
        dialog->multiple = !save && flag("multiple");
        dialog->chooser = gtk_file_chooser_native_new(title.empty() ? (save ? "Save" : "Open") : title.c_str(),
                                                      GTK_WINDOW(parent), action, nullptr, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog->chooser);
        gtk_file_chooser_set_select_multiple(chooser, dialog->multiple);
        if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (std::string path = text("defaultPath"); !path.empty()) {
            std::filesystem::path chosen(path);
            // With an error code, is_directory answers false for a path it cannot examine and does
            // not throw.
            std::error_code ec;
            if (std::filesystem::is_directory(chosen, ec)) {
                gtk_file_chooser_set_current_folder(chooser, chosen.c_str());
            } else {
                // For "/data/out/report.txt" the dialog starts in "/data/out", and a save dialog
                // also offers the name "report.txt". A bare "report.txt" has no parent, so the
                // folder is left as it is.
                if (chosen.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, chosen.parent_path().c_str());
                if (save) gtk_file_chooser_set_current_name(chooser, chosen.filename().c_str());
            }
        }
        if (auto filters = options.find("filters"); filters != options.end() && filters->is_array()) {
            for (const auto& entry : *filters) {
                // An entry without a list of extensions is skipped: a filter with no pattern would
                // match no file. The extension "png" becomes the pattern "*.png".
                if (!entry.is_object() || !entry.contains("extensions") || !entry["extensions"].is_array()) continue;
                GtkFileFilter* filter = gtk_file_filter_new();
                std::string name = entry.contains("name") && entry["name"].is_string() ? entry["name"].get<std::string>() : "";
                gtk_file_filter_set_name(filter, name.c_str());
                for (const auto& extension : entry["extensions"])
                    if (extension.is_string()) gtk_file_filter_add_pattern(filter, ("*." + extension.get<std::string>()).c_str());
                gtk_file_chooser_add_filter(chooser, filter);
            }
        }
        g_signal_connect(dialog->chooser, "response", G_CALLBACK(+[](GtkNativeDialog*, gint response, gpointer data) {
                             // Owns the record from here on, so it is freed on every way out of
                             // the handler.
                             std::unique_ptr<FileDialog> dialog(static_cast<FileDialog*>(data));
                             // Stays null for every response but accept, which covers cancelling
                             // and closing the dialog.
                             nlohmann::json answer = nullptr;
                             if (response == GTK_RESPONSE_ACCEPT) {
                                 GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog->chooser));
                                 nlohmann::json paths = nlohmann::json::array();
                                 for (GSList* item = files; item; item = item->next) {
                                     paths.push_back(static_cast<char*>(item->data));
                                     g_free(item->data);
                                 }
                                 g_slist_free(files);
                                 // With "multiple" a single choice is still a list of one, so the
                                 // page can rely on the shape.
                                 if (dialog->multiple) answer = paths;
                                 else if (!paths.empty()) answer = paths.front();
                             }
                             dialog->reply.resolve(answer);
                             g_object_unref(dialog->chooser);
                         }),
                         dialog);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog->chooser));
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
        // Other decisions, such as how to treat a response, are left to WebKit's default by
        // returning FALSE.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // A request without an address counts as an empty target and is refused below.
        std::string_view target = uri ? uri : "";
        // An app window never leaves the application's origin, so its IPC object is
        // never offered to another site.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !(is_app_uri(target) || target == "about:blank")) {
            // TRUE says that the decision has been made here. Requests for a new window end here
            // even when they point at the application itself; about:blank is let through only in
            // the same window.
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        // The companion may hide the window to the tray instead; otherwise closing
        // the main window ends the application through the exit sequence.
        if (impl->callbacks.on_main_window_close_request && impl->callbacks.on_main_window_close_request(*impl->shell))
            return TRUE;
        // TRUE on both paths keeps GTK from destroying the window now. When the application ends,
        // the shutdown handler destroys it after the exit events have been sent.
        impl->shell->request_exit();
        return TRUE;
    }

    // Must run on the GTK thread with the application already made. Nothing is stored in the map
    // until the window is complete, and a label in use is refused before any widget exists.
    Status open_window(std::string label, std::string target, std::string title, bool visible = true,
                       std::optional<WindowGeometry> geometry = std::nullopt) {
        if (windows.contains(label)) return fail("a window labelled " + label + " already exists");
        // A target starting with "/" is joined to the origin and is an application page. Any other
        // target is loaded as it stands and gets no bridge, not even under an application label.
        bool app_page = !target.empty() && target.front() == '/';
        std::string uri = app_page ? std::string(kAppOrigin) + target : target;
        Window window;
        window.carries_ipc = app_page && is_app_window_label(label);
        // Each window has a token of its own, so a stream request leads back to exactly the window
        // whose page was given it.
        if (window.carries_ipc) window.stream_token = random_stream_token();
        window.manager = webkit_user_content_manager_new();
        if (window.carries_ipc) {
            // The bridge script is limited three ways: to addresses under the origin, to the top
            // frame, and to the start of the document, so that it is there before the page's own
            // scripts run.
            const std::string allowed = std::string(kAppOrigin) + "/*";
            const char* allow_list[] = {allowed.c_str(), nullptr};
            std::string script = desktop_page_bridge_script(options.page_bridge, options.read_only_commands);
            WebKitUserScript* user_script =
                webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
            webkit_user_content_manager_add_script(window.manager, user_script);
            webkit_user_script_unref(user_script);
            webkit_user_content_manager_register_script_message_handler_with_reply(
                window.manager, std::string(kDesktopMessageHandler).c_str(), nullptr);
            g_signal_connect(window.manager,
                             ("script-message-with-reply-received::" + std::string(kDesktopMessageHandler)).c_str(),
                             G_CALLBACK(on_message), this);
        }
        window.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", window.manager,
                                                   "web-context", webkit_web_context_get_default(), nullptr));
        // Only windows with the bridge are kept on the origin; others may navigate as WebKit
        // allows.
        if (window.carries_ipc) g_signal_connect(window.view, "decide-policy", G_CALLBACK(on_decide_policy), this);
        WebKitSettings* settings = webkit_web_view_get_settings(window.view);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
        webkit_settings_set_enable_media_stream(settings, TRUE);
        webkit_settings_set_enable_webaudio(settings, TRUE);

        window.window = gtk_application_window_new(application);
        gtk_window_set_title(GTK_WINDOW(window.window), title.c_str());
        if (geometry) {
            gtk_window_set_default_size(GTK_WINDOW(window.window), geometry->width, geometry->height);
            // A default size does not stop the user from shrinking the window, so the least size
            // is set as a hint of its own.
            GdkGeometry least{};
            least.min_width = geometry->min_width;
            least.min_height = geometry->min_height;
            gtk_window_set_geometry_hints(GTK_WINDOW(window.window), nullptr, &least, GDK_HINT_MIN_SIZE);
        } else {
            gtk_window_set_default_size(GTK_WINDOW(window.window), options.main_window_width,
                                        options.main_window_height);
        }
        if (label != "main") gtk_container_add(GTK_CONTAINER(window.window), GTK_WIDGET(window.view));
        if (label == "main") {
            // Dashboard views are laid over the page.
            window.overlay = gtk_overlay_new();
            gtk_container_add(GTK_CONTAINER(window.overlay), GTK_WIDGET(window.view));
            gtk_container_add(GTK_CONTAINER(window.window), window.overlay);
            // A client-side title bar, so the theme's caption colours have a widget to paint.
            GtkWidget* header_bar = gtk_header_bar_new();
            gtk_header_bar_set_title(GTK_HEADER_BAR(header_bar), title.c_str());
            gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header_bar), TRUE);
            gtk_window_set_titlebar(GTK_WINDOW(window.window), header_bar);
            fit_to_work_area(window.window, window.overlay,
                             WindowGeometry{options.main_window_width, options.main_window_height,
                                            options.main_window_min_width, options.main_window_min_height});
            g_signal_connect(window.window, "delete-event", G_CALLBACK(on_delete), this);
            // Stays true after the window is closed: finish_setup and show_window read it to avoid
            // opening "main" a second time.
            main_opened = true;
        }
        // Connected for every window, since this handler is what takes the entry out of the map.
        g_signal_connect(window.window, "destroy", G_CALLBACK(on_destroyed), this);
        if (visible) {
            gtk_widget_show_all(window.window);
        } else {
            // Everything inside is ready; the window itself waits for a show.
            gtk_widget_show_all(gtk_bin_get_child(GTK_BIN(window.window)));
            if (GtkWidget* titlebar = gtk_window_get_titlebar(GTK_WINDOW(window.window))) gtk_widget_show_all(titlebar);
        }
        // Loading comes after the script, the message handler and the policy signal are in place.
        // It proceeds from the main loop, so the entry added next is in the map before the page's
        // first message is looked up.
        webkit_web_view_load_uri(window.view, uri.c_str());
        windows.emplace(std::move(label), std::move(window));
        return {};
    }

    void destroy_window(const std::string& label) {
        auto found = windows.find(label);
        if (found == windows.end()) return;
        // `found` is no longer usable after this call, because the signal handler has erased its
        // entry.
        gtk_widget_destroy(found->second.window);  // on_destroyed forgets it
    }

    // However a window goes (closed by the user, by the core, or at exit), its
    // label is forgotten so nothing reaches a destroyed web view.
    static void on_destroyed(GtkWidget* widget, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        // The signal brings the widget and not the label, so the entry is searched by its pointer.
        for (auto it = impl->windows.begin(); it != impl->windows.end(); ++it) {
            if (it->second.window != widget) continue;
            g_object_unref(it->second.manager);
            // Erasing the entry also destroys its event streams and closes their sockets. The
            // iterator is dead after that, hence the return.
            impl->windows.erase(it);
            return;
        }
    }

    void finish_setup() {
        if (set_up) return;
        set_up = true;
        // Goes before the setup callback, which may open windows whose pages are loaded through
        // the scheme.
        register_scheme();
        if (callbacks.setup) callbacks.setup(*shell);
        // The application lives until an exit is requested, with or without windows.
        g_application_hold(G_APPLICATION(application));
        held = true;
        // A login launch keeps "main" hidden; the companion may have shown it during setup.
        if (!main_opened) (void)open_main_window(options.show_main_window);
    }

    Status open_main_window(bool visible) {
        return open_window("main", options.main_window_path, options.main_window_title, visible);
    }

    static int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        // The launch that started this process arrives here too, as the local one, and does the
        // setup. A remote command line comes from a second process that GApplication forwarded to
        // this one.
        if (!g_application_command_line_get_is_remote(command_line)) {
            impl->finish_setup();
            return 0;
        }
        int argc = 0;
        gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
        std::vector<std::string> arguments;
        // Starts at 1 to leave out the program's name: "orvel-os --x" passes on just "--x".
        for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
        g_strfreev(argv);
        if (impl->callbacks.on_second_instance) impl->callbacks.on_second_instance(*impl->shell, arguments);
        return 0;
    }
};

DesktopShell::DesktopShell(ShellHost host, DesktopShellOptions options) : impl_(std::make_unique<Impl>()) {
    // The shell's own address is stored here and captured in the emit callback below, so the shell
    // has to stay where it was constructed.
    impl_->shell = this;
    impl_->host = std::move(host);
    impl_->options = std::move(options);
    DesktopProviderSignInWindow::ShellSide side;
    side.post_to_loop = [](std::function<void()> task) { invoke_on_main(std::move(task)); };
    side.show_and_focus_main = [impl = impl_.get()] { impl->show_and_focus("main"); };
    side.emit = [this](std::string_view event, std::string json_payload) { emit(event, std::move(json_payload)); };
    impl_->sign_in = std::make_unique<DesktopProviderSignInWindow>(std::move(side));
    DesktopDashboardSurfaces::ShellSide dashboard_side;
    // The flag is read at each call and not when the callback is made, as the loop starts only
    // later, in run().
    dashboard_side.on_gtk_thread = [impl = impl_.get()](std::function<Status()> task) {
        return on_gtk_thread<Status>(impl->loop_running.load(), std::move(task),
                                     fail("the window system did not answer"));
    };
    // Looked up on every call, because the main window may open late or be gone already.
    dashboard_side.main_overlay = [impl = impl_.get()]() -> void* {
        auto found = impl->windows.find("main");
        return found == impl->windows.end() ? nullptr : found->second.overlay;
    };
    impl_->dashboards = std::make_unique<DesktopDashboardSurfaces>(std::move(dashboard_side));
}

DesktopShell::~DesktopShell() {
    // The scheme's handler outlives this object. With no shell current it answers 404 and does not
    // reach into a destroyed one; a newer shell that has taken over is left in place.
    if (Impl::serving == impl_.get()) Impl::serving = nullptr;
    impl_->ipc.reset();
    // Null when run() was not called.
    if (impl_->application) g_object_unref(impl_->application);
}

int DesktopShell::run(ShellCallbacks callbacks) {
    impl_->callbacks = std::move(callbacks);
    // Has to exist before the loop starts, since handle_message posts to it without checking.
    impl_->ipc = std::make_unique<IpcThread>();
    // Without a session bus there is nobody to forward a second launch to; the
    // port guard still keeps a second process out of the workspace.
    bool unique = impl_->options.single_instance && std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // This flag makes the first launch and a forwarded one both arrive as a "command-line" signal.
    // Without uniqueness, each process only ever sees its own.
    auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                                (unique ? 0 : G_APPLICATION_NON_UNIQUE));
    impl_->application = gtk_application_new(impl_->options.application_id.c_str(), flags);
    g_signal_connect(impl_->application, "command-line", G_CALLBACK(Impl::on_command_line), impl_.get());
    g_signal_connect(impl_->application, "shutdown", G_CALLBACK(+[](GApplication*, gpointer data) {
                         auto* impl = static_cast<Impl*>(data);
                         // The host hears of the exit while the windows still exist.
                         if (impl->callbacks.on_run_event) impl->callbacks.on_run_event(*impl->shell, RunEvent::exit);
                         // The labels are copied first: destroying a window erases its entry,
                         // which would break a loop running over the map itself.
                         std::vector<std::string> labels;
                         for (const auto& [label, window] : impl->windows) labels.push_back(label);
                         for (const auto& label : labels) impl->destroy_window(label);
                         impl->dashboards->destroy_all();
                         impl->sign_in->destroy_now();
                     }),
                     impl_.get());
    guint sigint = 0, sigterm = 0;
    if (impl_->options.handle_signals) {
        // GLib calls this from the main loop and not in signal context, so it may allocate and
        // queue work. Keeping the source means that a second Ctrl+C lands here too, where
        // request_exit ignores it, and that the ids are still valid for removal after the loop.
        auto on_signal = +[](gpointer data) -> gboolean {
            static_cast<DesktopShell*>(data)->request_exit();
            return G_SOURCE_CONTINUE;
        };
        sigint = g_unix_signal_add(SIGINT, on_signal, this);
        sigterm = g_unix_signal_add(SIGTERM, on_signal, this);
    }
    // GApplication gets a made-up command line with just a name; the process's own arguments are
    // not passed through here.
    char program[] = "orvel-os";
    char* argv[] = {program, nullptr};
    impl_->loop_running.store(true);
    int status = g_application_run(G_APPLICATION(impl_->application), 1, argv);
    // From here on on_gtk_thread stops queueing tasks for a loop that no longer runs them.
    impl_->loop_running.store(false);
    if (sigint) g_source_remove(sigint);
    if (sigterm) g_source_remove(sigterm);
    impl_->ipc.reset();
    impl_->sign_in->join_workers();
    return status;
}

void DesktopShell::request_exit() {
    // The first caller goes on and later ones return, so the exit events and the release happen
    // once, whichever threads ask.
    if (impl_->exit_requested.exchange(true)) return;
    invoke_on_main([impl = impl_.get()] {
        // Sent before the quit, while the loop and the windows are still there for the host to
        // use.
        if (impl->callbacks.on_run_event) impl->callbacks.on_run_event(*impl->shell, RunEvent::exit_requested);
        if (impl->held) {
            impl->held = false;
            g_application_release(G_APPLICATION(impl->application));
        }
        // Ends the loop and leads to the "shutdown" handler set up in run().
        g_application_quit(G_APPLICATION(impl->application));
    });
}

void DesktopShell::emit(std::string_view event, std::string json_payload) {
    // The payload is put into the message as it is, so it must be valid JSON; an empty one becomes
    // null. Event "a" with payload 1 gives {"event":"a","payload":1}.
    if (json_payload.empty()) json_payload = "null";
    std::string text = "{\"event\":" + to_compact_json(nlohmann::json(std::string(event))) + ",\"payload\":" + json_payload + "}";
    invoke_on_main([impl = impl_.get(), event = std::string(event), text = std::move(text)] {
        // Built for the first window that needs it and reused for the rest, so a large event is
        // not copied for each page and not at all when streams take it.
        std::string script;
        for (auto& [label, window] : impl->windows) {
            const char* uri = webkit_web_view_get_uri(window.view);
            // A window that is not showing an application page at this moment misses the event;
            // nothing is kept for later.
            if (!window.carries_ipc || !uri || !is_app_uri(uri)) continue;
            // A worker of this page reads the event itself: the page's thread never holds its text.
            if (window.streams_event(event)) {
                for (auto& stream : window.streams)
                    if (stream->event() == event) stream->send(text);
                continue;
            }
            if (script.empty()) script = "window.__ORVEL_IPC__&&window.__ORVEL_IPC__.__dispatch(" + text + ");";
            // No callback is given, so nobody learns whether the script ran. Its leading test
            // makes it do nothing in a page where the bridge object is missing.
            webkit_web_view_evaluate_javascript(window.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        }
    });
}

namespace {

std::string window_unavailable(std::string_view label) {
    if (label == "main") return "main window is not available";
    return "window " + std::string(label) + " is not available";
}

// Runs a window operation on the GTK thread: at once when called there (or before
// the loop runs), otherwise handed over and waited for.
template <class T>
T on_gtk_thread(bool loop_running, std::function<T()> task, T when_unanswered) {
    // The second test is needed because the GTK thread would otherwise wait for a task that only
    // it can run, and block until the time limit.
    if (!loop_running || g_main_context_is_owner(g_main_context_default())) return task();
    // Shared by the waiting caller and the queued task: after a timeout the caller leaves, and the
    // task still has a live promise to fill.
    auto promise = std::make_shared<std::promise<T>>();
    auto answer = promise->get_future();
    invoke_on_main([promise, task = std::move(task)] { promise->set_value(task()); });
    // Giving up does not withdraw the task. It may still run later, so a failure from here does
    // not prove that nothing happened, and tasks must own what they use. That is why callers copy
    // a label into a std::string and do not capture the view.
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return when_unanswered;
    return answer.get();
}

// One GTK call on an open window, made on the GTK thread; a missing window is an error.
Status act_on_open_window(DesktopShell::Impl* impl, std::string_view label, void (*act)(GtkWidget* window)) {
    // `act` is a plain function pointer, so it brings no captured state into a task that may run
    // after the caller has gone.
    return on_gtk_thread<Status>(impl->loop_running.load(), [impl, label = std::string(label), act]() -> Status {
        auto found = impl->windows.find(label);
        if (found == impl->windows.end()) return fail(window_unavailable(label));
        act(found->second.window);
        return {};
    }, fail(window_unavailable(label)));
}

}  // namespace

Status DesktopShell::show_window(std::string_view label) {
    return on_gtk_thread<Status>(impl_->loop_running.load(), [impl = impl_.get(), label = std::string(label)]() -> Status {
        auto found = impl->windows.find(label);
        // A login launch has no main window until the first show; once opened and
        // closed (or while exiting) it is gone for good.
        if (found == impl->windows.end() && label == "main" && impl->application && !impl->main_opened &&
            !impl->exit_requested.load()) {
            TRY(impl->open_main_window(true));
            // Looked up again, because the earlier search ended before the window was added.
            found = impl->windows.find(label);
        }
        if (found == impl->windows.end()) return fail(window_unavailable(label));
        // One call for each state the window may be in: hidden, minimized, or behind other
        // windows.
        gtk_widget_show(found->second.window);
        gtk_window_deiconify(GTK_WINDOW(found->second.window));
        gtk_window_present(GTK_WINDOW(found->second.window));
        return {};
    }, fail(window_unavailable(label)));
}

Status DesktopShell::restore_window(std::string_view label) {
    return act_on_open_window(impl_.get(), label, [](GtkWidget* window) { gtk_window_deiconify(GTK_WINDOW(window)); });
}

Status DesktopShell::focus_window(std::string_view label) {
    return act_on_open_window(impl_.get(), label, [](GtkWidget* window) { gtk_window_present(GTK_WINDOW(window)); });
}

Status DesktopShell::hide_window(std::string_view label) {
    return act_on_open_window(impl_.get(), label, [](GtkWidget* window) { gtk_widget_hide(window); });
}

// The task runs on the GTK thread and gets a pointer that the shell or one of its helpers owns, so
// it should not keep it. The sign-in window is tried first, then the shell's own windows, then the
// dashboard ones.
Status DesktopShell::with_native_window(std::string_view label, std::function<void(void* native_window)> task) {
    return on_gtk_thread<Status>(impl_->loop_running.load(),
                                 [impl = impl_.get(), label = std::string(label), task = std::move(task)]() -> Status {
        if (impl->is_sign_in_label(label) && impl->sign_in->is_open()) {
            task(impl->sign_in->native_window());
            return {};
        }
        auto found = impl->windows.find(label);
        if (found == impl->windows.end()) {
            void* dashboard = impl->dashboards->native_window(label);
            if (!dashboard) return fail(window_unavailable(label));
            task(dashboard);
            return {};
        }
        task(found->second.window);
        return {};
    }, fail(window_unavailable(label)));
}

// Counts the sign-in window and the shell's own windows. Dashboard windows are not included,
// unlike in with_native_window, and an unanswered call also gives false.
bool DesktopShell::has_window(std::string_view label) {
    return on_gtk_thread<bool>(impl_->loop_running.load(), [impl = impl_.get(), label = std::string(label)] {
        if (impl->is_sign_in_label(label) && impl->sign_in->is_open()) return true;
        return impl->windows.find(label) != impl->windows.end();
    }, false);
}

Status DesktopShell::close_window(std::string_view label) {
    // The label is tried in all three places, and a window that does not exist is no error: the
    // caller wanted it gone.
    return on_gtk_thread<Status>(impl_->loop_running.load(), [impl = impl_.get(), label = std::string(label)]() -> Status {
        // The sign-in window's close handler runs as for the user's close.
        if (impl->is_sign_in_label(label)) impl->sign_in->close(false);
        impl->destroy_window(label);
        impl->dashboards->close_window(label);
        return {};
    }, Status{});
}

Status DesktopShell::open_provider_sign_in_window(ProviderSignInWindowOptions options) {
    // Refused outside the running loop, where the queued task would not be picked up in time.
    if (!impl_->loop_running.load() || impl_->exit_requested.load())
        return fail("Unable to prepare the provider sign-in session.");
    // Success means only that the opening was queued; how it went is not part of the returned
    // status.
    invoke_on_main([impl = impl_.get(), options = std::move(options)]() mutable { impl->sign_in->open(std::move(options)); });
    return {};
}

// Waits until the window has been closed, or for the time limit, and reports neither outcome.
void DesktopShell::close_provider_sign_in_window(bool keep_login_pending) {
    (void)on_gtk_thread<Status>(impl_->loop_running.load(), [impl = impl_.get(), keep_login_pending]() -> Status {
        impl->sign_in->close(keep_login_pending);
        return {};
    }, Status{});
}

void DesktopShell::show_and_focus_window(std::string_view label) {
    invoke_on_main([impl = impl_.get(), label = std::string(label)] { impl->show_and_focus(label); });
}

Status DesktopShell::open_page_window(std::string label, std::string page, std::string title, WindowGeometry geometry) {
    return on_gtk_thread<Status>(
        impl_->loop_running.load(),
        [impl = impl_.get(), label, page, title, geometry]() -> Status {
            // The slash added here makes it an application page: "a/b.html" loads as "/a/b.html"
            // under the origin. Whether it gets the bridge still depends on its label.
            return impl->open_window(label, "/" + page, title, true, geometry);
        },
        fail(window_unavailable(label)));
}

Status DesktopShell::set_window_title(std::string_view label, std::string title) {
    return on_gtk_thread<Status>(impl_->loop_running.load(),
                                 [impl = impl_.get(), label = std::string(label), title = std::move(title)]() -> Status {
        auto found = impl->windows.find(label);
        if (found == impl->windows.end()) return fail(window_unavailable(label));
        gtk_window_set_title(GTK_WINDOW(found->second.window), title.c_str());
        return {};
    }, fail(window_unavailable(label)));
}

// The shell keeps ownership, so the pointer is good only as long as the shell is.
DashboardSurfaces* DesktopShell::dashboard_surfaces() { return impl_->dashboards.get(); }

// Works directly on the calling thread, without the hand-over the other operations use. Call it on
// the GTK thread, once run() has made the application.
Status DesktopShell::open_window(std::string label, std::string target, std::string title) {
    return impl_->open_window(std::move(label), std::move(target), std::move(title));
}

// For the GTK thread, as the window map is read directly. The sign-in window is asked first, then
// the dashboard surfaces, then the shell's own windows.
void DesktopShell::evaluate_script(std::string_view label, std::string script,
                                   std::function<void(Result<std::string>)> done) {
    if (impl_->is_sign_in_label(label) && impl_->sign_in->is_open())
        return impl_->sign_in->evaluate_script(std::move(script), std::move(done));
    // `done` is lent by reference and not moved, so it is still whole for the steps below when no
    // dashboard surface has the label.
    if (impl_->dashboards->evaluate_script(label, script, done)) return;
    auto found = impl_->windows.find(label);
    if (found == impl_->windows.end()) return done(fail("window " + std::string(label) + " is not available"));
    evaluate_web_view_script(found->second.view, script, std::move(done));
}

void DesktopShell::post_to_loop(std::function<void()> task) { invoke_on_main(std::move(task)); }

// Runs the main context on the calling thread, so work queued with invoke_on_main gets done
// without run(). Each round handles everything that is due, asks `done` and sleeps 10 ms, so a
// limit of 25 ms allows about three rounds.
bool DesktopShell::pump_until_for_testing(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
        if (done()) return true;
        g_usleep(10'000);
    }
    // One last look after the limit, which also gives a limit of zero a real answer.
    return done();
}

}  // namespace orvel::platform
