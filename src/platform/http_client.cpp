#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "core/text.h"

namespace orvel::platform {

namespace {

std::string_view trim_header_line(std::string_view text) {
    auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// curl_global_init is not thread-safe and must run once before any handle exists.
Status initialise_curl_once() {
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) return fail(std::string("Unable to initialise libcurl: ") + curl_easy_strerror(code));
    return {};
}

struct EasyCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct MultiCleanup {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

struct Transfer {
    const HttpRequest* request = nullptr;
    CURL* handle = nullptr;
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
    bool head_reported = false;
    bool cancelled = false;
    bool idle_timed_out = false;
    std::chrono::milliseconds idle_allowed{0};
    HttpResponse response;
    std::size_t body_bytes = 0;
    bool aborted_by_callback = false;
    bool aborted_at_head = false;
    bool body_too_large = false;
};

// Once per request, for the final answer: true when the request goes on.
bool report_head(Transfer& transfer) {
    if (transfer.head_reported) return true;
    transfer.head_reported = true;
    if (!transfer.request->on_head) return true;
    long status = 0;
    curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
    if (transfer.request->on_head(static_cast<int>(status), transfer.response.headers)) return true;
    transfer.aborted_at_head = true;
    return false;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    transfer.last_activity = std::chrono::steady_clock::now();
    std::string_view line(data, size * count);
    // A status line starts the headers of a new answer (after a redirect or 100 Continue).
    if (line.starts_with("HTTP/")) {
        transfer.response.headers.clear();
        return size * count;
    }
    // The blank line ends a head; only the final answer's is reported (not a
    // 1xx, nor a redirect libcurl goes on to follow).
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
        const bool followed = transfer.request->follow_redirects && status >= 300 && status <= 399;
        if (status >= 200 && !followed && !report_head(transfer)) return 0;
        return size * count;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * count;
    transfer.response.headers.push_back(
        {lower_ascii(trim_header_line(line.substr(0, colon))), std::string(trim_header_line(line.substr(colon + 1)))});
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t length = size * count;
    transfer.last_activity = std::chrono::steady_clock::now();
    if (!report_head(transfer)) return CURL_WRITEFUNC_ERROR;
    transfer.body_bytes += length;
    std::size_t limit = transfer.request->max_body_bytes;
    if (limit != 0 && transfer.body_bytes > limit) {
        transfer.body_too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    if (transfer.request->on_body_chunk) {
        if (!transfer.request->on_body_chunk(std::string_view(data, length))) {
            transfer.aborted_by_callback = true;
            return CURL_WRITEFUNC_ERROR;
        }
        return length;
    }
    transfer.response.body.append(data, length);
    return length;
}

long to_milliseconds(std::chrono::milliseconds duration) {
    return static_cast<long>(std::max<std::chrono::milliseconds::rep>(duration.count(), 1));
}

bool method_sends_body(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "PATCH";
}

// Drives the transfer in short polls so a cancellation or a silent peer is noticed
// within tens of milliseconds, not at libcurl's next once-a-second progress call.
CURLcode perform_polled(CURL* curl, Transfer& transfer) {
    std::unique_ptr<CURLM, MultiCleanup> multi(curl_multi_init());
    if (!multi) return CURLE_OUT_OF_MEMORY;
    if (curl_multi_add_handle(multi.get(), curl) != CURLM_OK) return CURLE_FAILED_INIT;
    const auto& request = *transfer.request;
    CURLcode result = CURLE_OK;
    bool done = false;
    transfer.last_activity = std::chrono::steady_clock::now();
    while (!done) {
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
            if (message->msg == CURLMSG_DONE) {
                result = message->data.result;
                done = true;
            }
        }
        if (done || running == 0) break;
        if (request.should_cancel && request.should_cancel()) {
            transfer.cancelled = true;
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        auto idle = request.idle_timeout;
        if (transfer.body_bytes > 0 && request.body_idle_timeout.count() > 0 &&
            (idle.count() == 0 || request.body_idle_timeout < idle))
            idle = request.body_idle_timeout;
        if (idle.count() > 0 && std::chrono::steady_clock::now() - transfer.last_activity > idle) {
            transfer.idle_timed_out = true;
            transfer.idle_allowed = idle;
            result = CURLE_OPERATION_TIMEDOUT;
            break;
        }
        curl_multi_poll(multi.get(), nullptr, 0, 50, nullptr);
    }
    curl_multi_remove_handle(multi.get(), curl);
    return result;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    std::string wanted = lower_ascii(name);
    for (const auto& header : headers)
        if (header.name == wanted) return header.value;
    return std::nullopt;
}

Result<HttpResponse> send(const HttpRequest& request) {
    TRY(initialise_curl_once());
    if (request.method.empty() || request.method.find_first_of(" \r\n") != std::string::npos)
        return fail("Invalid HTTP method");
    std::unique_ptr<CURL, EasyCleanup> handle(curl_easy_init());
    if (!handle) return fail("Unable to create HTTP handle");
    CURL* curl = handle.get();

    Transfer transfer;
    transfer.request = &request;
    transfer.handle = curl;
    char error_text[CURL_ERROR_SIZE] = {};

    std::unique_ptr<curl_slist, ListFree> header_list;
    for (const auto& header : request.headers) {
        // A line break would smuggle a header of the caller's input into the request.
        if (header.name.empty() || header.name.find_first_of(":\r\n") != std::string::npos ||
            header.value.find_first_of("\r\n") != std::string::npos)
            return fail("Invalid HTTP header " + header.name);
        std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
        curl_slist* extended = curl_slist_append(header_list.get(), line.c_str());
        if (!extended) return fail("Unable to build HTTP headers");
        header_list.release();
        header_list.reset(extended);
    }
    if (request.user_agent.find_first_of("\r\n") != std::string::npos) return fail("Invalid HTTP user agent");

    CURLcode setup = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (setup == CURLE_OK) setup = curl_easy_setopt(curl, option, value);
    };
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_ERRORBUFFER, error_text);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.extra_ca_file.empty()) set(CURLOPT_CAINFO, request.extra_ca_file.c_str());
    set(CURLOPT_TIMEOUT_MS, to_milliseconds(request.total_timeout));
    set(CURLOPT_CONNECTTIMEOUT_MS, to_milliseconds(request.connect_timeout));
    set(CURLOPT_ACCEPT_ENCODING, "");  // every encoding libcurl can decode
    set(CURLOPT_HEADERFUNCTION, on_header);
    set(CURLOPT_HEADERDATA, &transfer);
    set(CURLOPT_WRITEFUNCTION, on_body);
    set(CURLOPT_WRITEDATA, &transfer);
    if (request.follow_redirects) {
        set(CURLOPT_FOLLOWLOCATION, 1L);
        set(CURLOPT_MAXREDIRS, 10L);
        set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    }
    if (!request.user_agent.empty()) set(CURLOPT_USERAGENT, request.user_agent.c_str());
    if (header_list) set(CURLOPT_HTTPHEADER, header_list.get());
    if (!request.body.empty() || method_sends_body(request.method)) {
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        set(CURLOPT_POSTFIELDS, request.body.data());
        if (request.method != "POST") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "GET") {
        set(CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else {
        set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (setup != CURLE_OK) return fail(std::string("Unable to configure HTTP request: ") + curl_easy_strerror(setup));

    CURLcode code = perform_polled(curl, transfer);
    if (code != CURLE_OK) {
        if (transfer.cancelled) return fail("HTTP request cancelled");
        if (transfer.idle_timed_out)
            return fail("HTTP request timed out: no data received for " +
                        std::to_string(transfer.idle_allowed.count()) + " ms");
        if (transfer.aborted_at_head) return fail("HTTP request aborted after the response head");
        if (transfer.aborted_by_callback) return fail("HTTP request aborted while reading the body");
        if (transfer.body_too_large)
            return fail("HTTP response body exceeds " + std::to_string(request.max_body_bytes) + " bytes");
        std::string cause = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
        if (code == CURLE_OPERATION_TIMEDOUT) return fail("HTTP request timed out: " + cause);
        return fail("HTTP request failed: " + cause);
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);
    return std::move(transfer.response);
}

}  // namespace orvel::platform
