// One MCP tools/call round trip (start or connect, initialize, call, close) to the
// reference server on loopback, over stdio and over streamable HTTP, beside the
// same call made by the reference client library in Node in the same run.
#include <benchmark/benchmark.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "quarn/mcp/mcp_client.h"
#include "quarn/mcp_test_support.h"

namespace {

using namespace orvel;
using namespace std::chrono_literals;

const std::filesystem::path kPeers = orvel::testing::mcp_fixture_path("mcp_peers");
// A script path only: both runners check that the file exists before they start a server or a Node
// process.
const std::filesystem::path kServer = orvel::testing::reference_mcp_server_script();

// The reference server's HTTP transport for the whole run.
orvel::testing::ReferenceMcpHttpServer& reference_http_server() {
    // Built on the first call that wants HTTP, so a run filtered to the stdio cases starts no HTTP
    // server. Both HTTP benchmarks then share this one instance until the process exits.
    static orvel::testing::ReferenceMcpHttpServer server;
    return server;
}

// Called once before the timed loop. Over HTTP, asking for the URL may start the shared server,
// and that start stays out of the measured time.
quarn::QuarnMcpServerConfig bench_config(bool over_http) {
    quarn::QuarnMcpServerConfig config;
    config.server_id = "everything";
    if (over_http) {
        config.transport = "http";
        config.url = reference_http_server().url();
    } else {
        config.transport = "stdio";
        config.command = "node";
        config.args = {kServer.string(), "stdio"};
    }
    return config;
}

void run_quarn_mcp_round_trip(benchmark::State& state, bool over_http) {
    // Must come before bench_config, which over HTTP would build the server fixture.
    if (!std::filesystem::exists(kServer)) {
        state.SkipWithError("reference MCP server not installed");
        return;
    }
    auto config = bench_config(over_http);
    for (auto _ : state) {
        auto result = quarn::call_mcp_tool(config, {}, "echo", {{"message", "bench"}});
        if (!result) {
            // SkipWithError does not leave a range-based loop by itself, so the return has to
            // follow it.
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
    std::string target = over_http ? reference_http_server().url() : kServer.string();
    for (auto _ : state) {
        platform::ProcessSpec spec;
        spec.argv = {"node", (kPeers / "node_client_round_trip.mjs").string(), over_http ? "http" : "stdio", target,
                     "3"};
        spec.timeout = 120s;
        auto ran = platform::run_process(spec);
        if (!ran || !ran->succeeded()) {
            state.SkipWithError("the Node client failed");
            return;
        }
        // With exceptions off, bad JSON gives a discarded value, which fails is_object(). That
        // test has to come first: operator[] with a string key throws on anything but an object or
        // null, while on an object a missing key gives null, which fails is_number().
        auto report = nlohmann::json::parse(ran->standard_output, nullptr, false);
        if (!report.is_object() || !report["medianMs"].is_number()) {
            state.SkipWithError("the Node client gave no median");
            return;
        }
        // Manual time is in seconds, so a median of 12.5 ms is set as 0.0125. The start of the
        // Node process is not counted, and the registration needs UseManualTime for this value to
        // be used.
        state.SetIterationTime(report["medianMs"].get<double>() / 1000.0);
    }
}

void BM_QuarnMcpToolCallStdio(benchmark::State& state) { run_quarn_mcp_round_trip(state, false); }
void BM_QuarnMcpToolCallHttp(benchmark::State& state) { run_quarn_mcp_round_trip(state, true); }
void BM_NodeSdkToolCallStdio(benchmark::State& state) { run_node_client_round_trip(state, false); }
void BM_NodeSdkToolCallHttp(benchmark::State& state) { run_node_client_round_trip(state, true); }

// Wall time, because much of the call is spent waiting for another process, which this process's
// CPU time would miss. 5 iterations in 3 repetitions make 15 calls.
BENCHMARK(BM_QuarnMcpToolCallStdio)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
// Each iteration is a whole Node process that reports a median, so 2 by 3 gives six processes.
BENCHMARK(BM_NodeSdkToolCallStdio)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseManualTime();
BENCHMARK(BM_QuarnMcpToolCallHttp)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK(BM_NodeSdkToolCallHttp)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseManualTime();

}  // namespace
