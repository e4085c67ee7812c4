#include "app/launch_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "core/process_exit.h"
#include "platform/private_folder.h"
#include "workspace/app_state_places.h"

namespace orvel {
namespace {

constexpr std::string_view kProgramName = "ORVEL OS";
// Among the app's own places: no agent's file tool removes or replaces it.
constexpr std::string_view kChannelName = kLaunchChannelPlace;
// A question or an answer is one short line; a peer that sends nothing is dropped.
constexpr std::size_t kLineLimit = 16 * 1024;
constexpr int kAnswerMilliseconds = 2000;

struct HandOver {
    std::mutex mutex;
    std::function<std::optional<std::string>(const std::vector<std::string>&)> run;
};

// Never destroyed: the channel's thread may answer while the process exits.
HandOver& hand_over() {
    static auto* installed = new HandOver;
    return *installed;
}

struct Listener {
    int listener = -1;
    // The same channel in this user's runtime folder, outside the workspace:
    // it reaches this process whatever became of the socket in the workspace.
    int beside = -1;
    // The folder it was opened in (kept open, so the channel is made again in
    // that folder whatever is at its path now), and its socket's own file.
    int folder = -1;
    dev_t folder_device = 0;
    ino_t folder_inode = 0;
    dev_t socket_device = 0;
    ino_t socket_inode = 0;
    // Why the channel could not be made again last, said once per cause.
    std::string said;
    // The channel's path, for the sentence that says it could not be made.
    std::filesystem::path file;
};

// One per folder this process holds: a start on the install folder that the
// setup then moves into a profile's folder holds both, and a launch that
// resolved the first finds this process there too. Never destroyed: each has
// its thread for the rest of the process.
struct Channel {
    std::mutex mutex;
    std::vector<Listener*> by_folder;
};

Channel& channel() {
    static auto* open = new Channel;
    return *open;
}

void set_socket_timeouts(int fd, int milliseconds) {
    timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// One line, whole by the deadline however its bytes arrive: a peer that
// trickles them holds neither end past it.
std::optional<std::string> read_line(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string text;
    char buffer[1024];
    while (text.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd readable{fd, POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0 || text.size() + static_cast<std::size_t>(got) > kLineLimit) return std::nullopt;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text.substr(0, text.find('\n'));
}

bool send_line(int fd, const std::string& line) {
    const std::string text = line + "\n";
    std::size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t wrote = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        sent += static_cast<std::size_t>(wrote);
    }
    return true;
}

std::optional<ucred> peer_of(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) return std::nullopt;
    return peer;
}

// The socket's address through a descriptor of its folder, so a workspace path
// longer than a socket address holds is reached all the same.
sockaddr_un address_through(int folder, std::string_view name = kChannelName) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = "/proc/self/fd/" + std::to_string(folder) + "/" + std::string(name);
    std::memcpy(address.sun_path, path.c_str(), std::min(path.size() + 1, sizeof address.sun_path - 1));
    return address;
}

struct Folder {
    int fd = -1;
    explicit Folder(const std::filesystem::path& root) : fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
    ~Folder() {
        if (fd >= 0) ::close(fd);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
};

void answer_launch(int connection) {
    set_socket_timeouts(connection, kAnswerMilliseconds);
    // Only this user's launch is handed over (the folder is the user's alone
    // already; the peer's user says it whatever the folder's modes are).
    const auto peer = peer_of(connection);
    if (!peer || peer->uid != ::getuid()) return;
    const auto line =
        read_line(connection, std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerMilliseconds));
    if (!line) return;
    const auto question = nlohmann::json::parse(*line, nullptr, false);
    if (!question.is_object()) return;
    const bool exiting = is_process_exiting();
    nlohmann::json answer{{"program", kProgramName},
                          {"pid", static_cast<long long>(::getpid())},
                          {"state", exiting ? "exiting" : "running"},
                          {"handedOver", false}};
    const auto ask = question.find("ask");
    if (ask != question.end() && ask->is_string() && ask->get<std::string>() == "launch" && !exiting) {
        std::vector<std::string> arguments;
        if (auto listed = question.find("arguments"); listed != question.end() && listed->is_array())
            for (const auto& argument : *listed)
                if (argument.is_string()) arguments.push_back(argument.get<std::string>());
        std::function<std::optional<std::string>(const std::vector<std::string>&)> run;
        {
            auto& installed = hand_over();
            std::lock_guard lock(installed.mutex);
            run = installed.run;
        }
        if (run) {
            answer["handedOver"] = true;
            if (auto address = run(arguments)) answer["address"] = *address;
        }
    }
    (void)send_line(connection, answer.dump());
}

bool is_same_file(const struct stat& info, dev_t device, ino_t inode) {
    return info.st_dev == device && info.st_ino == inode;
}

// "orvel-os" in $XDG_RUNTIME_DIR, the folder only this user's processes reach;
// none without one.
std::optional<std::filesystem::path> runtime_channel_folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code unknown;
    // The session's own folder, made by the session, never by this process.
    if (!runtime || !*runtime || !std::filesystem::path(runtime).is_absolute() ||
        !std::filesystem::is_directory(runtime, unknown))
        return std::nullopt;
    return std::filesystem::path(runtime) / "orvel-os";
}

// The runtime folder's name for the channel of the workspace folder of this device and inode.
std::string beside_name(dev_t device, ino_t inode) {
    return "launch-" + std::to_string(static_cast<unsigned long long>(device)) + "-" +
           std::to_string(static_cast<unsigned long long>(inode)) + ".sock";
}

// The runtime folder, opened when it is this user's own folder.
int open_runtime_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (fd >= 0 && (::fstat(fd, &info) != 0 || info.st_uid != ::getuid() || (info.st_mode & 077) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Listens on the channel beside the workspace, for the rest of the process; a
// stale one of an earlier process on the same folder is replaced.
int listen_beside(dev_t device, ino_t inode) {
    const auto folder = runtime_channel_folder();
    if (!folder || !platform::ensure_private_folder(*folder)) return -1;
    const int at = open_runtime_folder(*folder);
    if (at < 0) return -1;
    const auto address = address_through(at, beside_name(device, inode));
    struct stat existing {};
    if (::lstat(address.sun_path, &existing) == 0 && S_ISSOCK(existing.st_mode)) (void)::unlink(address.sun_path);
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener >= 0 && (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                          ::chmod(address.sun_path, 0600) != 0 || ::listen(listener, 8) != 0)) {
        ::close(listener);
        listener = -1;
    }
    ::close(at);
    return listener;
}

// Makes the channel's socket in the listener's folder and listens on it, in
// place of the one it had. What stands at its name is this process's to
// replace, as the workspace is its own: only a socket is removed; a file of
// another kind is left, and the channel not made.
Status bind_channel(Listener& open) {
    const auto address = address_through(open.folder);
    struct stat socket_file {};
    if (::lstat(address.sun_path, &socket_file) == 0) {
        if (!S_ISSOCK(socket_file.st_mode)) return fail(std::string(kChannelName) + " is not a socket");
        (void)::unlink(address.sun_path);
    }
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0) return fail(std::strerror(errno));
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(address.sun_path, 0600) != 0 || ::listen(listener, 8) != 0 ||
        ::lstat(address.sun_path, &socket_file) != 0) {
        const std::string cause = std::strerror(errno);
        ::close(listener);
        return fail(cause);
    }
    // The channel's thread closes the one it served.
    if (open.listener >= 0) ::shutdown(open.listener, SHUT_RDWR);
    open.listener = listener;
    open.socket_device = socket_file.st_dev;
    open.socket_inode = socket_file.st_ino;
    open.said.clear();
    return {};
}

// The channel's socket is still the one this process listens on; one put in
// its place (by hand, by a program, by a restore) is replaced, and a file that
// stood in its way and has gone gives way to it. This process's own socket
// removed is left so: the folder may be on its way out whole, and the channel
// beside the workspace reaches this process meanwhile.
void keep_channel(Listener& open) {
    struct stat socket_file {};
    if (::fstatat(open.folder, std::string(kChannelName).c_str(), &socket_file, AT_SYMLINK_NOFOLLOW) != 0) {
        if (open.said.empty()) return;
    } else if (is_same_file(socket_file, open.socket_device, open.socket_inode)) {
        return;
    }
    if (auto made = bind_channel(open); !made && made.error() != open.said) {
        open.said = made.error();
        std::fprintf(stderr, "ORVEL OS: the launch channel could not be made again: %s\n", made.error().c_str());
    }
}

// Answers launches for the rest of the process, on both channels, and watches
// the folder for its socket's name: one put in the socket's place is replaced
// at once, as keep_channel says (where the folder cannot be watched, within a second).
void serve_channel(Listener* open) {
    pthread_setname_np(pthread_self(), "orvel-launch");
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    const bool watched = watch >= 0 && ::inotify_add_watch(watch, ("/proc/self/fd/" + std::to_string(open->folder)).c_str(),
                                                           IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM |
                                                               IN_ONLYDIR) >= 0;
    int serving = -1;
    for (;;) {
        {
            auto& channels = channel();
            std::lock_guard guard(channels.mutex);
            if (serving != open->listener) {
                if (serving >= 0) ::close(serving);
                serving = open->listener;
            }
        }
        pollfd ready[3] = {{serving, POLLIN, 0}, {open->beside, POLLIN, 0}, {watched ? watch : -1, POLLIN, 0}};
        const int count = ::poll(ready, 3, watched ? -1 : 1000);
        if (count < 0 && errno == EINTR) continue;
        for (int at = 0; at < 2; ++at) {
            if (count <= 0 || !(ready[at].revents & POLLIN)) continue;
            const int connection = ::accept4(ready[at].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) {
                // Blocking, within the answer's time (an accepted socket takes no flags of the listener's).
                answer_launch(connection);
                ::close(connection);
            }
        }
        const bool looked = count == 0 || (watched && (ready[2].revents & POLLIN));
        if (watched && (ready[2].revents & POLLIN)) {
            alignas(inotify_event) char events[4096];
            while (::read(watch, events, sizeof events) > 0) {
            }
        }
        bool shut = count > 0 && (ready[0].revents & (POLLHUP | POLLERR | POLLNVAL));
        if (looked || shut) {
            auto& channels = channel();
            std::lock_guard guard(channels.mutex);
            keep_channel(*open);
            shut = shut && serving == open->listener;
        }
        // Shut and not made again: looked at once more in a while, not in a spin.
        if (shut) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

}  // namespace

std::filesystem::path launch_channel_file(const std::filesystem::path& root) { return root / kChannelName; }

Status open_launch_channel(const std::filesystem::path& root) {
    auto& channels = channel();
    std::lock_guard guard(channels.mutex);
    struct stat folder {};
    if (::stat(root.c_str(), &folder) != 0)
        return fail("Unable to open the workspace folder " + root.string() + ": " + std::strerror(errno));
    for (auto* listening : channels.by_folder)
        if (is_same_file(folder, listening->folder_device, listening->folder_inode)) {
            // Watched already: one put in its place is replaced here too.
            keep_channel(*listening);
            if (!listening->said.empty())
                return fail("Unable to open the launch channel " + launch_channel_file(root).string() + ": " +
                            listening->said);
            return {};
        }
    auto open = std::make_unique<Listener>();
    open->folder = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat held {};
    if (open->folder < 0 || ::fstat(open->folder, &held) != 0) {
        const std::string cause = std::strerror(errno);
        if (open->folder >= 0) ::close(open->folder);
        return fail("Unable to open the workspace folder " + root.string() + ": " + cause);
    }
    open->folder_device = held.st_dev;
    open->folder_inode = held.st_ino;
    open->file = launch_channel_file(root);
    open->beside = listen_beside(held.st_dev, held.st_ino);
    const auto made = bind_channel(*open);
    if (!made) open->said = made.error();
    // Watched even when not made now: made once what stands in its way goes.
    auto* kept = open.release();
    channels.by_folder.push_back(kept);
    std::thread(serve_channel, kept).detach();
    if (!made) return fail("Unable to open the launch channel " + launch_channel_file(root).string() + ": " + made.error());
    return {};
}

std::optional<std::string> launch_channel_trouble_text() {
    auto& channels = channel();
    std::lock_guard guard(channels.mutex);
    for (const auto* listening : channels.by_folder)
        if (!listening->said.empty())
            return "ORVEL OS could not make its launch channel " + listening->file.string() + " (" + listening->said +
                   "), so another launch on this workspace may not reach this window. Move that file out of the "
                   "workspace folder; ORVEL OS makes its channel there as soon as it is gone.";
    return std::nullopt;
}

void set_single_instance_hand_over(std::function<std::optional<std::string>(const std::vector<std::string>&)> run) {
    auto& installed = hand_over();
    std::lock_guard lock(installed.mutex);
    installed.run = std::move(run);
}

namespace {

// One ask over the socket `name` in `folder`.
LaunchChannelReply ask_at(int folder, std::string_view name, pid_t holder, const std::vector<std::string>& arguments,
                          std::chrono::steady_clock::time_point deadline) {
    struct stat socket_file {};
    if (::fstatat(folder, std::string(name).c_str(), &socket_file, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISSOCK(socket_file.st_mode))
        return {LaunchChannelState::not_a_channel};
    // Each part of the ask within the answer's time, and all of it by the deadline.
    const auto now = std::chrono::steady_clock::now();
    deadline = std::min(deadline, now + std::chrono::milliseconds(kAnswerMilliseconds));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (left.count() <= 0) return {LaunchChannelState::silent};
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    set_socket_timeouts(fd, static_cast<int>(std::max<std::int64_t>(1, left.count())));
    const auto address = address_through(folder, name);
    while (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno == EAGAIN || errno == EINPROGRESS) return {LaunchChannelState::silent};  // its queue full past the time
        if (errno != EINTR) return {};
    }
    // The listener is known by the kernel, not by what it says of itself.
    const auto peer = peer_of(fd);
    if (!peer || peer->uid != ::getuid() || peer->pid != holder) return {LaunchChannelState::not_holder};
    nlohmann::json question{{"ask", "launch"}, {"arguments", arguments}};
    if (!send_line(fd, question.dump())) return {LaunchChannelState::silent};
    const auto line = read_line(fd, deadline);
    if (!line) return {LaunchChannelState::silent};
    const auto said = nlohmann::json::parse(*line, nullptr, false);
    if (!said.is_object()) return {LaunchChannelState::silent};
    LaunchChannelReply reply{LaunchChannelState::answered};
    auto text = [&](std::string_view member) {
        const auto found = said.find(member);
        return found != said.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    reply.answer.is_exiting = text("state") == "exiting";
    const auto handed_over = said.find("handedOver");
    reply.answer.handed_over = handed_over != said.end() && handed_over->is_boolean() && handed_over->get<bool>();
    if (auto address_said = said.find("address"); address_said != said.end() && address_said->is_string())
        reply.answer.address = address_said->get<std::string>();
    return reply;
}

}  // namespace

LaunchChannelReply ask_launch_channel(const std::filesystem::path& root, pid_t holder,
                                      const std::vector<std::string>& arguments,
                                      std::chrono::steady_clock::time_point deadline) {
    const Folder folder(root);
    if (folder.fd < 0) return {};
    auto reply = ask_at(folder.fd, kChannelName, holder, arguments, deadline);
    if (reply.state == LaunchChannelState::answered || reply.state == LaunchChannelState::silent) return reply;
    // The workspace's socket gone, or another's in its place: the same channel
    // beside the workspace, in this user's runtime folder.
    struct stat held {};
    const auto runtime = runtime_channel_folder();
    if (!runtime || ::fstat(folder.fd, &held) != 0) return reply;
    const int beside = open_runtime_folder(*runtime);
    if (beside < 0) return reply;
    auto other = ask_at(beside, beside_name(held.st_dev, held.st_ino), holder, arguments, deadline);
    ::close(beside);
    return other.state == LaunchChannelState::answered || other.state == LaunchChannelState::silent ? other : reply;
}

}  // namespace orvel
