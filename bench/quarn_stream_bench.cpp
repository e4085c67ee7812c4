// Streamed provider answers on loopback: how soon a text delta reaches the Quarn
// client's sink once the server has sent it, and the client thread's CPU per
// 1,000 deltas, each beside a bare libcurl read of the same stream. The CPU is
// measured on the small chunks of the first measure and on each route's stream
// as its provider sends it (every member a real event carries, some escapes).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "quarn/provider/provider_chat_client.h"
#include "bench_loopback.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs a small event-stream server on a thread of this process and reads its answers over
// loopback, once through the Quarn client and once through plain libcurl. With a prepared body the
// server sends the whole answer at once, and the benchmark measures the reading thread's CPU time.
// With an empty body it sends one delta per release() call, and measure_delta_latency times the
// way from that send to the reader's callback. The server must exist before its URL is put in the
// environment variable for the client's route. In the stepwise mode finish() has to be called
// before the reader is joined, since the reader returns when the server closes the connection.
const std::string kDelta = "data: {\"choices\":[{\"delta\":{\"content\":\"tok \"}}]}\n\n";

std::string repeated_deltas(int count) {
    std::string body;
    for (int i = 0; i < count; ++i) body += kDelta;
    return body + "data: [DONE]\n\n";
}

// One SSE answer per connection: either `burst` (the whole body) at once, or when
// that is empty one delta each time `release()` is called until `finish()`.
class SseServer {
public:
    // The listener is opened first, so url() has its port as soon as the constructor returns. The
    // thread starts in the body and not in the initialiser list because mutex_ and changed_ are
    // declared after thread_ and would not exist yet.
    explicit SseServer(std::string burst) : burst_(std::move(burst)) {
        listener_ = orvel::bench::open_loopback_listener(16, port_);
        thread_ = std::thread([this] { serve(); });
    }
    // The order lets the thread leave from wherever it waits. The flag stops its loop, shutting
    // the listener down wakes a blocked accept, and finish() wakes a wait for the next delta.
    // Joining before these steps could block forever.
    ~SseServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        finish();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Sends one delta now; returns when it was written.
    Clock::time_point release() {
        // Blocks until a reader has connected and the delta has been handed to the socket. The
        // time returned was taken by the server thread just before the send, so waiting for the
        // first connection is not part of it, while the send itself is.
        std::unique_lock lock(mutex_);
        ++released_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return written_ == released_; });
        return written_at_;
    }
    // Ends the stepwise answer in progress. In burst mode nothing waits on the flag, so the call
    // has no effect on the answer.
    void finish() {
        std::lock_guard lock(mutex_);
        finished_ = true;
        changed_.notify_all();
    }

private:
    // Handles one connection at a time: a second client waits in the listen queue until the
    // current answer is closed.
    void serve() {
        while (!stopping_) {
            int client = ::accept(listener_, nullptr, nullptr);
            // Once the destructor has shut the listener down, accept fails and the thread ends
            // here.
            if (client < 0) return;
            // Without TCP_NODELAY the kernel may hold a small delta back until earlier data is
            // acknowledged, and the latency figures would include that wait.
            int yes = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            // The request is read to its end before answering, because closing a socket with
            // unread input can reset the connection and lose the tail of the answer.
            read_request(client);
            // There is no Content-Length, so the reader learns that the body is over from the
            // connection closing.
            const std::string head =
                "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
            write_all(client, head);
            if (!burst_.empty()) {
                write_all(client, burst_);
            } else {
                // The lock is held during the send as well and is given up only inside wait.
                // release() therefore sees written_ and written_at_ change together.
                std::unique_lock lock(mutex_);
                while (true) {
                    changed_.wait(lock, [&] { return finished_ || released_ > written_; });
                    // Pending deltas go before the finish flag. With released_ at 3, written_ at 2
                    // and finished_ set, the third delta is sent, the next wait returns at once,
                    // and then the loop breaks.
                    if (released_ > written_) {
                        written_at_ = Clock::now();
                        write_all(client, kDelta);
                        ++written_;
                        changed_.notify_all();
                        continue;
                    }
                    break;
                }
                // Cleared for the next connection, which would otherwise be closed before its
                // first delta.
                finished_ = false;
            }
            ::shutdown(client, SHUT_RDWR);
            ::close(client);
        }
    }
    // Collects input until the blank line after the headers and as many body bytes as
    // Content-Length announces. A request without that header counts as complete at the blank
    // line, and a closed or failed connection ends the reading early.
    static void read_request(int client) {
        std::string request;
        char buffer[4096];
        std::size_t body_length = 0;
        std::size_t head_end = std::string::npos;
        while (true) {
            auto n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            request.append(buffer, static_cast<std::size_t>(n));
            // The assignment inside the condition makes this block run once, on the read that
            // completes the headers; later reads just add body bytes.
            if (head_end == std::string::npos && (head_end = request.find("\r\n\r\n")) != std::string::npos) {
                auto at = request.find("Content-Length: ");
                if (at == std::string::npos) at = request.find("content-length: ");
                // Both spellings of the header name, with colon and space, are 16 characters long,
                // so one offset reaches the digits of either.
                if (at != std::string::npos) body_length = std::strtoul(request.c_str() + at + 16, nullptr, 10);
                // libcurl may announce a larger body with "Expect: 100-continue" and hold it back
                // for a while. The interim answer makes it send the body straight away.
                if (request.find("100-continue") != std::string::npos) write_all(client, "HTTP/1.1 100 Continue\r\n\r\n");
            }
            // The 4 is the length of the blank-line marker itself: with the marker at 200 and a
            // body of 95 bytes, the request is complete at 299 bytes.
            if (head_end != std::string::npos && request.size() >= head_end + 4 + body_length) return;
        }
    }
    static void write_all(int client, const std::string& text) {
        std::size_t sent = 0;
        while (sent < text.size()) {
            // send may take just part of the text, so the loop goes on from what was accepted.
            // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
            // SIGPIPE that would end the process.
            auto n = ::send(client, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }

    std::string burst_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    // Atomic because the destructor sets it without taking mutex_ while the server thread reads
    // it.
    std::atomic<bool> stopping_ = false;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Both counters run over the server's whole life and are guarded by mutex_. written_ never
    // passes released_, and the difference is the number of deltas still owed.
    long released_ = 0;
    long written_ = 0;
    bool finished_ = false;
    Clock::time_point written_at_;
};

orvel::quarn::ProviderChatRequest small_request() {
    orvel::quarn::ProviderChatRequest request;
    request.model = "gpt-bench";
    request.messages = {{"user", {}, "Say something long.", std::nullopt}};
    return request;
}

// Holds no address: the benchmarks direct the client to their own server through the environment.
orvel::quarn::ProviderClientSettings bench_settings() {
    orvel::quarn::ProviderClientSettings settings;
    settings.credential = "bench-credential";
    settings.route = orvel::quarn::ProviderRoute::openai;
    return settings;
}

std::size_t discard(char*, std::size_t size, std::size_t count, void* counter) {
    *static_cast<std::size_t*>(counter) += size * count;
    // libcurl treats a return value other than the size it passed as a write error and aborts the
    // transfer.
    return size * count;
}

// The same POST as the client sends, read by libcurl with nothing on top.
void bare_curl_read(const std::string& url, const std::string& body, curl_write_callback on_body, void* user) {
    // A new handle per call means a new connection per read, which suits a server that closes
    // after each answer.
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Authorization: Bearer bench-credential");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps this pointer without copying the text, so body must stay alive until the
    // transfer has ended. The header list has the same need and is freed after it.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, user);
    // Keeps libcurl from using signals for its timeouts, which matters because the latency
    // benchmark calls this on a second thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
}

// Carries the same model and user text as small_request; change them together, or the two readers
// no longer send comparable requests.
const std::string kBody = R"({"messages":[{"content":"Say something long.","role":"user"}],"model":"gpt-bench","stream":true})";

void BM_QuarnClient1000Deltas(benchmark::State& state) {
    SseServer server(repeated_deltas(1000));
    ::setenv("ORVEL_OPENAI_BASE_URL", server.url().c_str(), 1);
    const auto request = small_request();
    std::size_t pieces = 0;
    for (auto _ : state) {
        auto reply = orvel::quarn::stream_provider_chat_completion(bench_settings(), request,
                                                                   [&](std::string_view) { ++pieces; });
        // A reply that arrived without being streamed counts as a failure too, as its time would
        // say nothing about the cost per delta.
        if (!reply || !reply->streamed) state.SkipWithError("stream failed");
    }
    // kAvgIterations divides the total by the iterations: 50,000 pieces over 50 iterations show as
    // 1,000, one sink call per delta.
    state.counters["deltas"] = benchmark::Counter(static_cast<double>(pieces), benchmark::Counter::kAvgIterations);
}
// The default clock is the CPU time of the benchmark's own thread, so the server thread's sending
// is left out.
BENCHMARK(BM_QuarnClient1000Deltas)->Unit(benchmark::kMicrosecond);

void BM_BareCurl1000Deltas(benchmark::State& state) {
    SseServer server(repeated_deltas(1000));
    const std::string url = server.url() + "/v1/chat/completions";
    std::size_t bytes = 0;
    for (auto _ : state) bare_curl_read(url, kBody, discard, &bytes);
    // bytes adds up over the whole run, which is the total this call expects. It counts body
    // bytes, as libcurl does not pass response headers to the write callback by default.
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_BareCurl1000Deltas)->Unit(benchmark::kMicrosecond);

// Each route's stream as its provider sends it: 1,000 text deltas between the
// events that open and close the answer.
enum class RecordedRoute { chat_completions, anthropic, codex_responses };

// The entries are already escaped for JSON and can be pasted between quotes: "\\n" here is a
// backslash and an n on the wire, which a parser turns into a line break. Four of the 16 contain
// escapes.
constexpr const char* kTokens[] = {"The", " quick", " brown", " fox", " jumps", " over", "\\n", " caf\\u00e9",
                                   " \\\"lazy\\\"", " dog", ".", " It", " was", " not", " amused", "!\\n\\n"};

// Wraps around, so token(16) is "The" again. In 1,000 deltas the list runs 62 times and then
// through its first 8 entries, which makes 250 deltas with an escape.
std::string token(int i) { return kTokens[i % std::size(kTokens)]; }

std::string recorded_body(RecordedRoute route) {
    std::string body;
    switch (route) {
        case RecordedRoute::chat_completions: {
            // These members open every chunk of this route, so a reader has to get past them for
            // each token.
            const std::string head =
                R"(data: {"id":"chatcmpl-BxQ7aZk3","object":"chat.completion.chunk","created":1766000000,)"
                R"("model":"gpt-4.1-mini-2025-04-14","service_tier":"default","system_fingerprint":"fp_6f2eabb9a5",)";
            // Within a raw string \n would stay two characters, so the blank line that ends an
            // event comes from an ordinary literal placed beside it.
            body += head + R"("choices":[{"index":0,"delta":{"role":"assistant","content":"","refusal":null},)"
                           R"("logprobs":null,"finish_reason":null}],"usage":null})" "\n\n";
            for (int i = 0; i < 1000; ++i)
                body += head + R"("choices":[{"index":0,"delta":{"content":")" + token(i) +
                        R"("},"logprobs":null,"finish_reason":null}],"usage":null,"obfuscation":"Zk3"})" "\n\n";
            body += head + R"("choices":[{"index":0,"delta":{},"logprobs":null,"finish_reason":"stop"}],"usage":null})" "\n\n";
            // The usage chunk has an empty choices list, so a reader can't count on a first choice
            // being there. Its figures agree with the stream: 12 and 1,000 make 1,012.
            body += head + R"("choices":[],"usage":{"prompt_tokens":12,"completion_tokens":1000,"total_tokens":1012}})" "\n\n";
            body += "data: [DONE]\n\n";
            break;
        }
        // Events on this route have a name line before their data, and the stream ends with
        // message_stop instead of a [DONE] line.
        case RecordedRoute::anthropic:
            body += "event: message_start\n"
                    R"(data: {"type":"message_start","message":{"id":"msg_01XyZ","type":"message","role":"assistant",)"
                    R"("model":"claude-x-1","content":[],"stop_reason":null,"stop_sequence":null,)"
                    R"("usage":{"input_tokens":25,"output_tokens":1}}})" "\n\n"
                    "event: content_block_start\n"
                    R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})" "\n\n"
                    "event: ping\n"
                    R"(data: {"type": "ping"})" "\n\n";
            for (int i = 0; i < 1000; ++i)
                body += "event: content_block_delta\n"
                        R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
                        token(i) + "\"}}\n\n";
            body += "event: content_block_stop\n"
                    R"(data: {"type":"content_block_stop","index":0})" "\n\n"
                    "event: message_delta\n"
                    R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},)"
                    R"("usage":{"output_tokens":1000}})" "\n\n"
                    "event: message_stop\n"
                    R"(data: {"type":"message_stop"})" "\n\n";
            break;
        case RecordedRoute::codex_responses:
            body += "event: response.created\n"
                    R"(data: {"type":"response.created","sequence_number":0,"response":{"id":"resp_1","object":"response",)"
                    R"("created_at":1766000000,"status":"in_progress","model":"gpt-5.6-sol","output":[],"usage":null}})" "\n\n"
                    "event: response.output_item.added\n"
                    R"(data: {"type":"response.output_item.added","sequence_number":1,"output_index":0,)"
                    R"("item":{"id":"msg_1","type":"message","status":"in_progress","content":[],"role":"assistant"}})" "\n\n";
            // Sequence numbers 0 and 1 belong to the two opening events, so the deltas run from 2
            // to 1001 and the closing event takes 1002.
            for (int i = 0; i < 1000; ++i)
                body += "event: response.output_text.delta\n"
                        R"(data: {"type":"response.output_text.delta","sequence_number":)" + std::to_string(i + 2) +
                        R"(,"item_id":"msg_1","output_index":0,"content_index":0,"delta":")" + token(i) +
                        R"(","logprobs":[],"obfuscation":"aB3xQ"})" "\n\n";
            body += "event: response.completed\n"
                    R"(data: {"type":"response.completed","sequence_number":1002,"response":{"id":"resp_1",)"
                    R"("object":"response","status":"completed","model":"gpt-5.6-sol","output":[],)"
                    R"("usage":{"input_tokens":9,"output_tokens":1000,"total_tokens":1009}}})" "\n\n";
            break;
    }
    return body;
}

// Besides returning settings this changes the process environment, replacing the address left by
// an earlier benchmark. It therefore has to run after the server is up and before the client's
// first request.
orvel::quarn::ProviderClientSettings recorded_settings(RecordedRoute route, const std::string& url) {
    auto settings = bench_settings();
    switch (route) {
        case RecordedRoute::chat_completions: ::setenv("ORVEL_OPENAI_BASE_URL", url.c_str(), 1); break;
        case RecordedRoute::anthropic:
            settings.route = orvel::quarn::ProviderRoute::anthropic;
            ::setenv("ORVEL_ANTHROPIC_BASE_URL", url.c_str(), 1);
            break;
        case RecordedRoute::codex_responses:
            // The route stays openai, as set by bench_settings; the OAuth flag is what sets this
            // case apart from chat_completions.
            settings.uses_oauth = true;
            ::setenv("ORVEL_CHATGPT_BACKEND_BASE_URL", url.c_str(), 1);
            break;
    }
    return settings;
}

void BM_QuarnClientRecorded1000Deltas(benchmark::State& state, RecordedRoute route) {
    SseServer server(recorded_body(route));
    // Built once before the loop, so neither the environment change nor the settings are part of
    // the timing.
    const auto settings = recorded_settings(route, server.url());
    const auto request = small_request();
    std::size_t pieces = 0;
    for (auto _ : state) {
        auto reply = orvel::quarn::stream_provider_chat_completion(settings, request,
                                                                   [&](std::string_view) { ++pieces; });
        if (!reply || !reply->streamed) state.SkipWithError("stream failed");
    }
    state.counters["deltas"] = benchmark::Counter(static_cast<double>(pieces), benchmark::Counter::kAvgIterations);
}
BENCHMARK_CAPTURE(BM_QuarnClientRecorded1000Deltas, chat_completions, RecordedRoute::chat_completions)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_QuarnClientRecorded1000Deltas, anthropic, RecordedRoute::anthropic)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_QuarnClientRecorded1000Deltas, codex_responses, RecordedRoute::codex_responses)
    ->Unit(benchmark::kMicrosecond);

void BM_BareCurlRecorded1000Deltas(benchmark::State& state, RecordedRoute route) {
    SseServer server(recorded_body(route));
    // The path can be the same for the three routes because the server doesn't look at it; between
    // the baselines only the body differs.
    const std::string url = server.url() + "/v1/chat/completions";
    std::size_t bytes = 0;
    for (auto _ : state) bare_curl_read(url, kBody, discard, &bytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK_CAPTURE(BM_BareCurlRecorded1000Deltas, chat_completions, RecordedRoute::chat_completions)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BareCurlRecorded1000Deltas, anthropic, RecordedRoute::anthropic)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BareCurlRecorded1000Deltas, codex_responses, RecordedRoute::codex_responses)
    ->Unit(benchmark::kMicrosecond);

// One iteration: the server writes one delta; timed until the reader has it.
template <class StartReader>
void measure_delta_latency(benchmark::State& state, SseServer& server, std::atomic<long>& received,
                           StartReader start_reader) {
    // The reader needs its own thread because its call does not return until the stream ends,
    // while this thread releases the deltas.
    std::thread reader(start_reader);
    // A running total like received, since the whole measurement uses one connection.
    long expected = 0;
    for (auto _ : state) {
        const auto sent_at = server.release();
        ++expected;
        // Spins instead of sleeping, so that no wake-up delay of this thread is added to the
        // result. The acquire load pairs with the release increment in the reader's callback.
        while (received.load(std::memory_order_acquire) < expected) {
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - sent_at).count());
    }
    // Must come before the join: the reader returns when the server closes the stream, and without
    // this call both sides would wait forever.
    server.finish();
    reader.join();
}

void BM_QuarnClientDeltaLatency(benchmark::State& state) {
    // The empty body selects the mode in which deltas wait for release().
    SseServer server("");
    ::setenv("ORVEL_OPENAI_BASE_URL", server.url().c_str(), 1);
    // The reader thread uses this by reference, which holds because measure_delta_latency joins it
    // before returning.
    std::atomic<long> received = 0;
    measure_delta_latency(state, server, received, [&] {
        (void)orvel::quarn::stream_provider_chat_completion(
            bench_settings(), small_request(), [&](std::string_view) { received.fetch_add(1, std::memory_order_release); });
    });
}
// Manual time reports what SetIterationTime was given, leaving out the wait for the connection.
// The fixed count sends 2,000 deltas over one connection.
BENCHMARK(BM_QuarnClientDeltaLatency)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

std::size_t count_events(char*, std::size_t size, std::size_t count, void* counter) {
    // Deltas are written one per send on loopback, so a chunk is an event here.
    static_cast<std::atomic<long>*>(counter)->fetch_add(1, std::memory_order_release);
    return size * count;
}

void BM_BareCurlDeltaLatency(benchmark::State& state) {
    SseServer server("");
    const std::string url = server.url() + "/v1/chat/completions";
    std::atomic<long> received = 0;
    measure_delta_latency(state, server, received, [&] { bare_curl_read(url, kBody, count_events, &received); });
}
BENCHMARK(BM_BareCurlDeltaLatency)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
