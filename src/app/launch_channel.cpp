#include "app/launch_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/process_exit.h"

namespace orvel {
namespace {

constexpr std::string_view kProgramName = "ORVEL OS";
constexpr std::string_view kChannelName = "launch.sock";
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
    // The folder it was opened in, and its socket's own file.
    dev_t folder_device = 0;
    ino_t folder_inode = 0;
    dev_t socket_device = 0;
    ino_t socket_inode = 0;
};

// One per folder this process holds: a start on the install folder that the
// setup then moves into a profile's folder holds both, and a launch that
// resolved the first finds this process there too.
struct Channel {
    std::mutex mutex;
    std::vector<Listener> by_folder;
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

// One line, whole within the answer's time however its bytes arrive: a peer
// that trickles them holds neither end past it.
std::optional<std::string> read_line(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerMilliseconds);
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
struct ChannelAddress {
    int folder = -1;
    sockaddr_un address{};
    ~ChannelAddress() {
        if (folder >= 0) ::close(folder);
    }
};

bool address_in(const std::filesystem::path& root, ChannelAddress& out) {
    out.folder = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (out.folder < 0) return false;
    out.address.sun_family = AF_UNIX;
    const std::string path = "/proc/self/fd/" + std::to_string(out.folder) + "/" + std::string(kChannelName);
    if (path.size() >= sizeof out.address.sun_path) return false;
    std::memcpy(out.address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

void answer_launch(int connection) {
    set_socket_timeouts(connection, kAnswerMilliseconds);
    // Only this user's launch is handed over (the folder is the user's alone
    // already; the peer's user says it whatever the folder's modes are).
    const auto peer = peer_of(connection);
    if (!peer || peer->uid != ::getuid()) return;
    const auto line = read_line(connection);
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

void serve_channel(int listener) {
    pthread_setname_np(pthread_self(), "orvel-launch");
    for (;;) {
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Shut down: a folder that replaced the old one has its own now.
            break;
        }
        answer_launch(connection);
        ::close(connection);
    }
    ::close(listener);
}

bool is_same_file(const struct stat& info, dev_t device, ino_t inode) {
    return info.st_dev == device && info.st_ino == inode;
}

}  // namespace

std::filesystem::path launch_channel_file(const std::filesystem::path& root) { return root / kChannelName; }

Status open_launch_channel(const std::filesystem::path& root) {
    auto& channels = channel();
    std::lock_guard guard(channels.mutex);
    struct stat folder {}, socket_file {};
    if (::stat(root.c_str(), &folder) != 0) return fail("Unable to open the workspace folder " + root.string() + ": " + std::strerror(errno));
    Listener* open = nullptr;
    for (auto& listening : channels.by_folder)
        if (is_same_file(folder, listening.folder_device, listening.folder_inode)) open = &listening;
    if (open && ::lstat(launch_channel_file(root).c_str(), &socket_file) == 0 &&
        is_same_file(socket_file, open->socket_device, open->socket_inode))
        return {};
    if (!open) open = &channels.by_folder.emplace_back();
    ChannelAddress at;
    if (!address_in(root, at)) return fail("Unable to open the workspace folder " + root.string() + ": " + std::strerror(errno));
    const std::string path = at.address.sun_path;
    // What is there is this process's to replace: it holds the workspace. Only a
    // socket is removed; a file of another kind is left and the channel not opened.
    if (::lstat(path.c_str(), &socket_file) == 0) {
        if (!S_ISSOCK(socket_file.st_mode))
            return fail("Unable to open the launch channel: " + launch_channel_file(root).string() + " is not a socket");
        (void)::unlink(path.c_str());
    }
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return fail(std::string("Unable to open the launch channel: ") + std::strerror(errno));
    if (::bind(listener, reinterpret_cast<sockaddr*>(&at.address), sizeof at.address) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(listener, 8) != 0 || ::lstat(path.c_str(), &socket_file) != 0) {
        const std::string cause = std::strerror(errno);
        ::close(listener);
        return fail("Unable to open the launch channel " + launch_channel_file(root).string() + ": " + cause);
    }
    if (open->listener >= 0) ::shutdown(open->listener, SHUT_RDWR);  // its thread closes it
    open->listener = listener;
    open->folder_device = folder.st_dev;
    open->folder_inode = folder.st_ino;
    open->socket_device = socket_file.st_dev;
    open->socket_inode = socket_file.st_ino;
    std::thread(serve_channel, listener).detach();
    return {};
}

void set_single_instance_hand_over(std::function<std::optional<std::string>(const std::vector<std::string>&)> run) {
    auto& installed = hand_over();
    std::lock_guard lock(installed.mutex);
    installed.run = std::move(run);
}

LaunchChannelReply ask_launch_channel(const std::filesystem::path& root, pid_t holder,
                                      const std::vector<std::string>& arguments) {
    ChannelAddress at;
    if (!address_in(root, at)) return {};
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    set_socket_timeouts(fd, kAnswerMilliseconds);
    while (::connect(fd, reinterpret_cast<sockaddr*>(&at.address), sizeof at.address) != 0)
        if (errno != EINTR) return {};
    // The listener is known by the kernel, not by what it says of itself.
    const auto peer = peer_of(fd);
    if (!peer || peer->uid != ::getuid() || peer->pid != holder) return {LaunchChannelState::not_holder};
    nlohmann::json question{{"ask", "launch"}, {"arguments", arguments}};
    if (!send_line(fd, question.dump())) return {LaunchChannelState::silent};
    const auto line = read_line(fd);
    if (!line) return {LaunchChannelState::silent};
    const auto said = nlohmann::json::parse(*line, nullptr, false);
    if (!said.is_object()) return {LaunchChannelState::silent};
    LaunchChannelReply reply{LaunchChannelState::answered};
    auto text = [&](std::string_view name) {
        const auto found = said.find(name);
        return found != said.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    reply.answer.is_exiting = text("state") == "exiting";
    const auto handed_over = said.find("handedOver");
    reply.answer.handed_over = handed_over != said.end() && handed_over->is_boolean() && handed_over->get<bool>();
    if (auto address = said.find("address"); address != said.end() && address->is_string())
        reply.answer.address = address->get<std::string>();
    return reply;
}

}  // namespace orvel
