#pragma once
// One incremental HTTP/1.1 request framer for the project's two servers. It owns
// no socket: a driver feeds it the bytes it read and acts on the outcome, so the
// framing is the same whether the bytes came in one read or one at a time.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel::platform {

enum class HttpFramingPolicy {
    // The browser shell: CR LF lines, token names, a path target, HTTP/1.0 or
    // 1.1, a repeated header counts as absent, Content-Length exact.
    strict,
    // The device server: LF lines (one CR before it dropped), the last of
    // several equal headers wins, the first valid Content-Length frames the
    // body, a body cut short by the peer's close is served as it came.
    lenient,
};

struct HttpFramerLimits {
    std::size_t max_head_bytes;  // bytes buffered before the end of the head
    std::size_t max_body_bytes;  // largest Content-Length accepted
    // Caps on the head itself, none at zero: a head (its blank line included)
    // longer than this, or with more field lines, is answered 431 before it is read.
    std::size_t max_field_section_bytes = 0;
    std::size_t max_field_lines = 0;
    // Field lines holding a control character (tab aside), ending in a bare LF or
    // folded onto the line before are answered 400: a proxy in front could read
    // them as other fields than this framer does.
    bool refuses_malformed_field_lines = false;
};

struct ReceivedHttpRequest {
    HttpFramingPolicy policy = HttpFramingPolicy::strict;
    std::string method;
    std::string target;   // as sent
    std::string path;     // target before the first "?"
    std::string query;    // after it, empty when none
    std::string version;  // "HTTP/1.1"; whatever was sent under the lenient policy
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
    std::string body;

    // Strict: the value of the only header of that name, nothing when absent or
    // repeated (so callers refuse a second Host rather than pick one).
    // Lenient: the last one.
    std::optional<std::string> header(std::string_view lower_name) const;
    std::size_t header_count(std::string_view lower_name) const;
    // The form-decoded value of a query parameter; the last of equal names wins.
    std::optional<std::string> query_parameter(std::string_view name) const;
};

// Why framing stopped. Status 0: the connection closes without an answer.
struct HttpFramingStop {
    int status = 0;
    std::string error;
    bool about_body = false;  // the head was read; its length rules refused the body
};

class HttpRequestFramer {
public:
    enum class Outcome { need_more, request, stop };

    HttpRequestFramer(HttpFramingPolicy policy, HttpFramerLimits limits);

    // Appends the bytes and frames what it can. After `request`, take_request()
    // hands the request over and the framer starts on the bytes left behind
    // (feed an empty view to frame them). After `stop` every call returns stop.
    Outcome feed(std::string_view bytes);
    // The peer closed its sending side.
    Outcome finish();

    ReceivedHttpRequest take_request();
    const HttpFramingStop& stop_reason() const { return stop_; }
    bool has_head() const { return head_end_.has_value(); }
    // The head of the request whose body is still arriving (while has_head()).
    const ReceivedHttpRequest& pending_head() const { return request_; }
    // Nothing of a next request has arrived yet.
    bool is_idle() const { return !head_end_ && buffer_.empty(); }

private:
    Outcome frame();
    Outcome stop_with(int status, std::string error, bool about_body = false);
    Outcome read_head();
    Outcome complete_request(std::size_t body_bytes);

    HttpFramingPolicy policy_;
    HttpFramerLimits limits_;
    std::string buffer_;
    std::size_t scanned_ = 0;  // the end of the head is not before this offset
    std::optional<std::size_t> head_end_;  // offset of the CR LF CR LF
    std::size_t content_length_ = 0;
    ReceivedHttpRequest request_;
    bool has_request_ = false;
    bool stopped_ = false;
    HttpFramingStop stop_;
};

}  // namespace orvel::platform
