#pragma once
// A blocking HTTP(S) client over libcurl: one fresh handle per request, TLS
// verification always on, no cookies, nothing shared between requests.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/result.h"

namespace orvel::platform {

struct HttpHeader {
    std::string name;
    std::string value;
};

// Told about the final answer's head (status and headers) before any byte of its
// body is read. A callable that returns bool ends the request when it says false;
// one that takes only the status is accepted too.
class HttpHeadCallback {
public:
    HttpHeadCallback() = default;
    template <class F>
        requires std::is_invocable_r_v<bool, F&, int, const std::vector<HttpHeader>&> &&
                 (!std::is_void_v<std::invoke_result_t<F&, int, const std::vector<HttpHeader>&>>)
    HttpHeadCallback(F f) : call_(std::move(f)) {}
    template <class F>
        requires std::is_invocable_v<F&, int, const std::vector<HttpHeader>&> &&
                 std::is_void_v<std::invoke_result_t<F&, int, const std::vector<HttpHeader>&>>
    HttpHeadCallback(F f)
        : call_([f = std::move(f)](int status, const std::vector<HttpHeader>& headers) mutable {
              f(status, headers);
              return true;
          }) {}
    template <class F>
        requires std::is_invocable_v<F&, int> && (!std::is_invocable_v<F&, int, const std::vector<HttpHeader>&>)
    HttpHeadCallback(F f)
        : call_([f = std::move(f)](int status, const std::vector<HttpHeader>&) mutable {
              f(status);
              return true;
          }) {}

    explicit operator bool() const { return static_cast<bool>(call_); }
    // False: the request is to end now.
    bool operator()(int status, const std::vector<HttpHeader>& headers) const { return call_(status, headers); }

private:
    std::function<bool(int, const std::vector<HttpHeader>&)> call_;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<HttpHeader> headers;
    // Sent as is when not empty, or when the method is POST, PUT or PATCH (then with
    // Content-Length 0). Set the Content-Type header yourself.
    std::string body;
    // From the start of connecting until the whole body has been read.
    std::chrono::milliseconds total_timeout{20'000};
    std::chrono::milliseconds connect_timeout{10'000};
    // Empty: no User-Agent header.
    std::string user_agent;
    // Redirects are followed only when asked (at most 10, http and https only).
    bool follow_redirects = false;
    // 0: no limit. A larger body ends the request with a transport error.
    std::size_t max_body_bytes = 0;
    // When set, the body is handed over piece by piece instead of being kept in
    // HttpResponse::body; returning false aborts the request (a transport error).
    std::function<bool(std::string_view chunk)> on_body_chunk;
    // Called once the final answer's head is in, before its first body byte; a
    // false answer ends the request unread ("HTTP request aborted after the response head").
    HttpHeadCallback on_head;
    // 0: none. Otherwise the request fails as timed out when no byte of the answer
    // (head or body) arrives for this long, however long the whole exchange lasts.
    std::chrono::milliseconds idle_timeout{0};
    // 0: none. Once a body byte is in, the silence allowed between bytes when it is
    // shorter than `idle_timeout`: an answer that has begun and then stalls.
    std::chrono::milliseconds body_idle_timeout{0};
    // Asked about every 50 ms while the request runs; true abandons it (a
    // transport error "HTTP request cancelled").
    std::function<bool()> should_cancel;
    // Tests only: a PEM file of CAs trusted besides the system's folder of CAs.
    std::string extra_ca_file;
};

struct HttpResponse {
    int status = 0;
    // In arrival order, names lower-cased, values without surrounding blanks; the
    // headers of the final answer only (not those of redirects or 100 Continue).
    std::vector<HttpHeader> headers;
    std::string body;

    // The first header of that name (any case), if any.
    std::optional<std::string> header(std::string_view name) const;
    bool is_success() const { return status >= 200 && status <= 299; }
};

// Sends one request. The error is a transport failure only (bad URL, no connection,
// DNS, TLS, time-out, aborted by the body callback, body too large); any answer
// the server gave, whatever its status, is a response. The text carries the cause,
// never the request's headers or body.
Result<HttpResponse> send(const HttpRequest& request);

// "404 Not Found", "503 Service Unavailable"; "NNN <unknown status code>" for a
// code without a registered reason phrase.
std::string http_reason_phrase(int status);

}  // namespace orvel::platform
