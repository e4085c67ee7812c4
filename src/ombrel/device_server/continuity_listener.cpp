/*
 * Runs the process's TCP listener: one accept thread takes connections and hands each to a
 * detached thread, up to a cap. DeviceServer::start binds, fills a shared Core and only then
 * starts the accept thread; the threads hold the Core by shared_ptr, so it outlives the
 * DeviceServer while a connection is still served. A connection works from a snapshot of the
 * published state taken when it is accepted. The functions at the end keep one process-wide
 * server, started under a mutex that must be released before the readiness proof runs.
 */
#include "ombrel/device_server/continuity_listener.h"
#include "ombrel/device_server/readiness_proof.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/crypto.h"
#include "core/settings.h"
#include "core/text.h"

namespace orvel {

// Shared by the DeviceServer, its accept thread and the connection threads. The listener, port,
// services and settings are written in start before the accept thread exists and not changed
// afterwards, so they are read without a lock.
struct DeviceServer::Core {
    int listener = -1;
    std::uint16_t port = 0;
    DeviceServerServices services;
    DeviceServerSettings settings;
    mutable std::mutex state_mutex;
    // Guarded by state_mutex. publish replaces it whole, and connections already running keep the
    // copy they were given.
    DeviceServerState state;
    // Raised by the accept thread alone, lowered by whichever thread gives a slot back.
    std::atomic<std::size_t> open{0};
    std::mutex open_mutex;
    std::condition_variable slot_freed;
    std::atomic<bool> stopping{false};
    std::thread accept_thread;
};

namespace continuity_listener {

constexpr auto kAcceptBackOff = std::chrono::milliseconds(100);
// A client that reconnects the moment it has read an answer may arrive before
// the thread of its last connection has ended: a full server waits this long
// for a place before it answers that it is at capacity.
constexpr auto kCapacityGrace = std::chrono::milliseconds(250);

// The count drops under open_mutex so that a waiter cannot test the old count and then fall asleep
// after the notification has passed. Without the lock a freed slot could go unnoticed until the
// grace ran out.
void release_slot(DeviceServer::Core& core) {
    {
        std::lock_guard lock(core.open_mutex);
        core.open.fetch_sub(1);
    }
    core.slot_freed.notify_one();
}

// Holds up the accept thread for the grace at most; further clients stay in the kernel's queue
// meanwhile. A true answer stays good until the caller takes the slot, since no other thread
// raises the count.
bool wait_for_slot(DeviceServer::Core& core) {
    std::unique_lock lock(core.open_mutex);
    return core.slot_freed.wait_for(lock, kCapacityGrace,
                                    [&] { return core.open.load() < core.settings.max_connections; });
}

struct BoundListener {
    int socket = -1;
    std::uint16_t port = 0;
};

Result<BoundListener> bind_listener(const std::string& host, std::uint16_t port) {
    sockaddr_storage address{};
    socklen_t length = 0;
    // An IPv6 literal contains a colon and a dotted IPv4 literal cannot, so this settles the
    // family.
    const bool v6 = host.find(':') != std::string::npos;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
        length = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
        length = sizeof(sockaddr_in);
    }
    // Close-on-exec: agent programs and helpers never inherit the port.
    const int socket = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return fail(std::string(std::strerror(errno)));
    const int on = 1;
    // A restart re-binds the port while old connections sit in TIME_WAIT.
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Keeps an IPv6 listener to IPv6 peers whatever the system default is; bound to ::, it takes
    // no IPv4 traffic.
    if (v6) ::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(socket, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(socket, SOMAXCONN) != 0) {
        // Saved first because close may overwrite errno.
        const int error = errno;
        ::close(socket);
        return fail(std::string(std::strerror(error)));
    }
    // With port 0 the kernel picks the port, so the real number has to be read back from the
    // socket.
    sockaddr_storage bound{};
    socklen_t bound_length = sizeof bound;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) {
        const int error = errno;
        ::close(socket);
        return fail(std::string(std::strerror(error)));
    }
    const std::uint16_t bound_port = bound.ss_family == AF_INET6
                                         ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return BoundListener{socket, bound_port};
}

bool is_resource_shortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

void serve_on_own_thread(const std::shared_ptr<DeviceServer::Core>& core, int socket) {
    DeviceServerState copy;
    {
        std::lock_guard lock(core->state_mutex);
        copy = core->state;
    }
    // Counted before the thread starts: if the thread counted itself, the accept loop could make
    // its next cap check on a stale number. Either the thread's end or the catch gives the slot
    // back, not both.
    core->open.fetch_add(1);
    try {
        // The captured shared_ptr keeps the Core alive after the DeviceServer is gone. The slot is
        // given back last, so a freed place means the connection has been served.
        std::thread([core, socket, copy = std::move(copy)] {
            (void)serve_device_connection(socket, copy, core->services, core->settings.limits);
            release_thread_crypto_state();
            release_slot(*core);
        }).detach();
    } catch (...) {
        // No thread to be had: the peer hears so instead of the process ending.
        release_slot(*core);
        refuse_device_connection_at_capacity(socket);
        std::this_thread::sleep_for(kAcceptBackOff);
    }
}

void run_continuity_accept_loop(std::shared_ptr<DeviceServer::Core> core) {
    while (!core->stopping.load()) {
        // The accepted socket needs its own close-on-exec flag, since it does not inherit the
        // listener's.
        const int socket = ::accept4(core->listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) {
            const int error = errno;
            // stop sets the flag before it shuts the socket down, so the error caused by the
            // shutdown ends the loop here.
            if (core->stopping.load()) break;
            // Failing again at once would spin a core: the queue waits until a descriptor is free.
            if (is_resource_shortage(error) || error == EINVAL || error == EBADF) std::this_thread::sleep_for(kAcceptBackOff);
            continue;
        }
        // The plain load spares the usual case the mutex. With the default cap of 64, a 65th
        // simultaneous connection waits up to 250 ms and is refused if no slot comes free.
        if (core->open.load() >= core->settings.max_connections && !wait_for_slot(*core)) {
            refuse_device_connection_at_capacity(socket);
            continue;
        }
        serve_on_own_thread(core, socket);
    }
}

}  // namespace continuity_listener

using continuity_listener::bind_listener;
using continuity_listener::run_continuity_accept_loop;

DeviceServerSettings device_server_settings_from_environment() {
    DeviceServerSettings settings;
    const auto text = setting_or("ORVEL_DEVICE_SERVER_MAX_CONNECTIONS", "");
    std::size_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a positive number, else the default stays: "128" gives 128, while
    // "64k" stops at the k, "0" is no usable cap, and a number too large for size_t sets ec.
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size() && value > 0) settings.max_connections = value;
    settings.transport_sources = standard_transport_sources(nullptr);
    return settings;
}

Result<std::string> continuity_bind_host(std::optional<std::string_view> setting) {
    // A value that is not valid UTF-8 counts as unset and so falls back to loopback.
    const std::string text = setting && is_valid_utf8(*setting) ? std::string(trim_unicode_whitespace(*setting)) : "";
    if (text.empty()) return std::string("127.0.0.1");
    in_addr v4{};
    in6_addr v6{};
    char canonical[INET6_ADDRSTRLEN] = {};
    // Parsing the address and writing it back gives one spelling: 2001:DB8:0:0:0:0:0:1 becomes
    // 2001:db8::1. A name such as localhost passes neither parser and is refused below.
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1 && ::inet_ntop(AF_INET, &v4, canonical, sizeof canonical))
        return std::string(canonical);
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && ::inet_ntop(AF_INET6, &v6, canonical, sizeof canonical))
        return std::string(canonical);
    return fail(
        "transport_repair_required: ORVEL_CONTINUITY_BIND_HOST must be a literal IPv4 or IPv6 address; remove it to "
        "use the secure 127.0.0.1 default.");
}

DeviceServerState provisional_device_server_state(const std::string& bind_host, std::uint16_t port,
                                                  const TransportSources& sources) {
    DeviceServerState state;
    state.port = port;
    state.transport = build_continuity_transport_state(bind_host, port, false, sources);
    return state;
}

DeviceServer::DeviceServer(std::shared_ptr<Core> core) : core_(std::move(core)) {}

DeviceServer::~DeviceServer() { stop(); }

Result<std::unique_ptr<DeviceServer>> DeviceServer::start(const std::string& bind_host, std::uint16_t preferred_port,
                                                          DeviceServerServices services, DeviceServerSettings settings) {
    auto bound = bind_listener(bind_host, preferred_port);
    // Any failure on the preferred port, not only a port in use, leads to one more try on a port
    // the kernel picks. Callers must read port() and not assume the preferred one.
    if (!bound && preferred_port != 0) bound = bind_listener(bind_host, 0);
    if (!bound)
        return fail("transport_repair_required: unable to start continuity listener on " + bind_host + ": " + bound.error());
    auto core = std::make_shared<Core>();
    core->listener = bound->socket;
    core->port = bound->port;
    core->services = std::move(services);
    core->settings = settings;
    // In place before the accept thread starts, so even the first connection copies a filled
    // record.
    core->state = provisional_device_server_state(bind_host, bound->port, settings.transport_sources);
    // No DeviceServer exists yet whose destructor would close the socket, so a failed thread start
    // closes it here.
    try {
        core->accept_thread = std::thread(run_continuity_accept_loop, core);
    } catch (const std::exception& error) {
        ::close(core->listener);
        return fail("transport_repair_required: unable to start the continuity listener thread: " + std::string(error.what()));
    }
    return std::unique_ptr<DeviceServer>(new DeviceServer(std::move(core)));
}

DeviceServerState DeviceServer::state() const {
    std::lock_guard lock(core_->state_mutex);
    return core_->state;
}

void DeviceServer::publish(DeviceServerState state) {
    std::lock_guard lock(core_->state_mutex);
    core_->state = std::move(state);
}

std::uint16_t DeviceServer::port() const { return core_->port; }

std::size_t DeviceServer::open_connections() const { return core_->open.load(); }

void DeviceServer::stop() {
    // Only the first call does the teardown, so an explicit stop followed by the destructor does
    // not close the descriptor twice. The flag must be set before the shutdown, or the woken loop
    // would take the error for an ordinary one.
    if (core_->stopping.exchange(true)) return;
    // Wakes the blocked accept; the descriptor is closed only once nobody uses it.
    ::shutdown(core_->listener, SHUT_RDWR);
    if (core_->accept_thread.joinable()) core_->accept_thread.join();
    ::close(core_->listener);
}

namespace continuity_listener {

// Process-wide and never destroyed: detached connection threads may still run
// while static objects are torn down at exit.
std::mutex& start_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
// Returns a reference to the pointer itself so that the start can fill it; hold start_mutex while
// using it.
DeviceServer*& process_server() {
    static auto* server = new DeviceServer*(nullptr);
    return *server;
}

}  // namespace continuity_listener

Result<DeviceServerState> ensure_continuity_listener_started(const DeviceServerServices& services) {
    using continuity_listener::process_server;
    {
        std::lock_guard lock(continuity_listener::start_mutex());
        if (process_server()) return process_server()->state();
        const char* setting = std::getenv("ORVEL_CONTINUITY_BIND_HOST");
        // A refused bind host or a failed start returns with the pointer still null, so a later
        // call tries again.
        const auto host = TRY(continuity_bind_host(setting ? std::optional<std::string_view>(setting) : std::nullopt));
        auto server =
            TRY(DeviceServer::start(host, kContinuityListenerPort, services, device_server_settings_from_environment()));
        process_server() = server.release();
    }
    // The proof runs once the accept thread serves the socket, and outside the
    // start lock: it asks for the listener again and its probes come back here.
    if (auto proven = finalize_continuity_transport_readiness(services)) return proven;
    // Reached when the proof yields no record: the published one is returned instead. value()
    // holds because the server was set above and is not cleared again.
    return read_continuity_transport_state().value();
}

std::optional<DeviceServerState> read_continuity_transport_state() {
    using continuity_listener::process_server;
    std::lock_guard lock(continuity_listener::start_mutex());
    if (!process_server()) return std::nullopt;
    return process_server()->state();
}

// The pointer stays usable after the lock is dropped because the process's server is not deleted.
DeviceServer* continuity_listener_server() {
    std::lock_guard lock(continuity_listener::start_mutex());
    return continuity_listener::process_server();
}

}  // namespace orvel
