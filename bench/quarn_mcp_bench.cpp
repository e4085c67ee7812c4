// One MCP tools/call round trip (start or connect, initialize, call, close) to the
// reference server on loopback, over stdio and over streamable HTTP, beside the
// same call made by the reference client library in Node in the same run.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "quarn/mcp/mcp_client.h"

namespace {

using namespace orvel;
using namespace std::chrono_literals;

const std::filesystem::path kPeers = std::filesystem::path(ORVEL_MCP_FIXTURES) / "mcp_peers";
const std::filesystem::path kServer = kPeers / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";

std::uint16_t bench_free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool bench_port_accepts(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// The reference server's HTTP transport, held to 127.0.0.1, for the whole run.
struct ReferenceHttpServer {
    std::unique_ptr<platform::OwnedProcess> process;
    std::string url;

    static ReferenceHttpServer& instance() {
        static ReferenceHttpServer server = [] {
            ReferenceHttpServer started;
            auto port = bench_free_port();
            platform::ProcessSpec spec;
            spec.argv = {"node", "--require", (kPeers.parent_path() / "mcp_loopback_only.cjs").string(),
                         kServer.string(), "streamableHttp"};
            spec.environment.push_back({"PORT", std::to_string(port)});
            auto process = platform::OwnedProcess::start_held(spec);
            if (!process || !(*process)->resume()) return started;
            for (int i = 0; i < 200 && !bench_port_accepts(port); ++i) std::this_thread::sleep_for(25ms);
            started.process = std::move(*process);
            started.url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
            return started;
        }();
        return server;
    }
};

quarn::QuarnMcpServerConfig bench_config(bool over_http) {
    quarn::QuarnMcpServerConfig config;
    config.server_id = "everything";
    if (over_http) {
        config.transport = "http";
        config.url = ReferenceHttpServer::instance().url;
    } else {
        config.transport = "stdio";
        config.command = "node";
        config.args = {kServer.string(), "stdio"};
    }
    return config;
}

void run_quarn_mcp_round_trip(benchmark::State& state, bool over_http) {
    if (!std::filesystem::exists(kServer)) {
        state.SkipWithError("reference MCP server not installed");
        return;
    }
    auto config = bench_config(over_http);
    for (auto _ : state) {
        auto result = quarn::call_mcp_tool(config, {}, "echo", {{"message", "bench"}});
        if (!result) {
            state.SkipWithError(result.error().c_str());
            return;
        }
    }
}

// Each iteration lets the Node client make a few round trips and reports their median.
void run_node_client_round_trip(benchmark::State& state, bool over_http) {
    if (!std::filesystem::exists(kServer)) {
        state.SkipWithError("reference MCP server not installed");
        return;
    }
    std::string target = over_http ? ReferenceHttpServer::instance().url : kServer.string();
    for (auto _ : state) {
        platform::ProcessSpec spec;
        spec.argv = {"node", (kPeers / "node_client_round_trip.mjs").string(), over_http ? "http" : "stdio", target, "3"};
        spec.timeout = 120s;
        auto ran = platform::run_process(spec);
        if (!ran || !ran->succeeded()) {
            state.SkipWithError("the Node client failed");
            return;
        }
        auto report = nlohmann::json::parse(ran->standard_output, nullptr, false);
        if (!report.is_object() || !report["medianMs"].is_number()) {
            state.SkipWithError("the Node client gave no median");
            return;
        }
        state.SetIterationTime(report["medianMs"].get<double>() / 1000.0);
    }
}

void BM_QuarnMcpToolCallStdio(benchmark::State& state) { run_quarn_mcp_round_trip(state, false); }
void BM_QuarnMcpToolCallHttp(benchmark::State& state) { run_quarn_mcp_round_trip(state, true); }
void BM_NodeSdkToolCallStdio(benchmark::State& state) { run_node_client_round_trip(state, false); }
void BM_NodeSdkToolCallHttp(benchmark::State& state) { run_node_client_round_trip(state, true); }

BENCHMARK(BM_QuarnMcpToolCallStdio)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_NodeSdkToolCallStdio)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(3)->ReportAggregatesOnly(true)->UseManualTime();
BENCHMARK(BM_QuarnMcpToolCallHttp)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_NodeSdkToolCallHttp)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(3)->ReportAggregatesOnly(true)->UseManualTime();

}  // namespace
