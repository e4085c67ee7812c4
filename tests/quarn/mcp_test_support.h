#pragma once
// Starting the MCP servers the client tests talk to: the scripted fake
// (tests/fixtures/mcp_fake_server.mjs) and the reference server from npm.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "fixtures/loopback_ports.h"
#include "fixtures/temp_folder.h"
#include "fixtures/wait_until.h"
#include "quarn/mcp/mcp_server_config.h"
#include "test_paths.h"

namespace orvel::testing {

inline std::filesystem::path mcp_fixture_path(const std::string& name) {
    return std::filesystem::path(ORVEL_MCP_FIXTURES) / name;
}

inline std::filesystem::path reference_mcp_server_script() {
    return mcp_fixture_path("mcp_peers/node_modules/@modelcontextprotocol/server-everything/dist/index.js");
}

// Every byte of a database file, its write-ahead log and its shared memory file,
// for checks that a value never reached them.
inline std::string database_file_bytes(const std::filesystem::path& database) {
    std::string bytes;
    for (const auto* suffix : {"", "-wal", "-shm"}) {
        std::ifstream file(database.string() + suffix, std::ios::binary);
        bytes.append(std::istreambuf_iterator<char>(file), {});
    }
    return bytes;
}

inline bool reference_mcp_server_installed() { return std::filesystem::exists(reference_mcp_server_script()); }

inline quarn::QuarnMcpServerConfig fake_mcp_stdio_server(std::vector<std::string> behaviour) {
    quarn::QuarnMcpServerConfig config;
    config.server_id = "fake";
    config.transport = "stdio";
    config.command = "node";
    config.args = {mcp_fixture_path("mcp_fake_server.mjs").string()};
    config.args.insert(config.args.end(), behaviour.begin(), behaviour.end());
    return config;
}

inline quarn::QuarnMcpServerConfig reference_mcp_stdio_server() {
    quarn::QuarnMcpServerConfig config;
    config.server_id = "everything";
    config.transport = "stdio";
    config.command = "node";
    config.args = {reference_mcp_server_script().string(), "stdio"};
    return config;
}

// The reference server's streamable HTTP transport on 127.0.0.1 (it would bind every
// interface; a preloaded script holds it to loopback).
class ReferenceMcpHttpServer {
public:
    // The server asks for port 0 and says which it got: a free port chosen here could
    // be taken by another test's program before the server binds it, and that
    // program would then answer in its place.
    ReferenceMcpHttpServer() {
        const auto port_file = folder_.path() / "port";
        platform::ProcessSpec spec;
        spec.argv = {"node", "--require", mcp_fixture_path("mcp_loopback_only.cjs").string(),
                     reference_mcp_server_script().string(), "streamableHttp"};
        spec.environment.push_back({"PORT", "0"});
        spec.environment.push_back({"ORVEL_TEST_MCP_PORT_FILE", port_file.string()});
        // Nothing reads its log: a pipe would fill and stop it.
        spec.streams_to_null = true;
        auto started = platform::OwnedProcess::start_held(spec);
        if (!started) return;
        process_ = std::move(*started);
        if (!process_->resume()) return;
        // Node can take many seconds to start on a loaded two-core machine.
        if (!wait_until([&] { return std::filesystem::exists(port_file); })) return;
        std::ifstream(port_file) >> port_;
        ready_ = port_ != 0 && loopback_port_accepts(port_);
    }
    ~ReferenceMcpHttpServer() {
        if (process_) (void)process_->terminate(std::chrono::milliseconds(500), std::chrono::milliseconds(3000));
    }
    bool ready() const { return ready_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

private:
    TempFolder folder_{"orvel-mcp-http"};
    std::unique_ptr<platform::OwnedProcess> process_;
    std::uint16_t port_ = 0;
    bool ready_ = false;
};

}  // namespace orvel::testing
