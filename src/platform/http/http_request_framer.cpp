#include "platform/http/http_request_framer.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "core/form_urlencoded.h"

namespace orvel::platform {
namespace http_framing {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

bool is_token_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text, bool (*is_space)(char)) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

bool is_optional_whitespace(char c) { return c == ' ' || c == '\t'; }

std::string lower_ascii_copy(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

void split_target(ReceivedHttpRequest& request) {
    auto question = request.target.find('?');
    request.path = request.target.substr(0, question);
    request.query = question == std::string::npos ? std::string() : request.target.substr(question + 1);
}

// The strict head: the rules the browser shell has always applied.
std::optional<std::string> parse_strict_head(std::string_view text, ReceivedHttpRequest& head) {
    auto line_end = text.find("\r\n");
    if (line_end == std::string_view::npos) return "request line is incomplete";
    std::string_view line = text.substr(0, line_end);
    auto first = line.find(' ');
    auto last = line.rfind(' ');
    if (first == std::string_view::npos || first == last) return "request line is malformed";
    head.method = std::string(line.substr(0, first));
    head.target = std::string(line.substr(first + 1, last - first - 1));
    head.version = std::string(line.substr(last + 1));
    if (head.method.empty() || !std::all_of(head.method.begin(), head.method.end(), is_token_char))
        return "request method is malformed";
    if (head.version != "HTTP/1.1" && head.version != "HTTP/1.0") return "unsupported HTTP version";
    if (head.target.empty() || head.target.front() != '/') return "request target must be a path";
    split_target(head);
    std::string_view rest = text.substr(line_end + 2);
    while (!rest.empty()) {
        auto end = rest.find("\r\n");
        std::string_view field = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        auto colon = field.find(':');
        if (colon == std::string_view::npos || colon == 0) return "header line is malformed";
        std::string_view name = field.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), is_token_char)) return "header name is malformed";
        head.headers.emplace_back(lower_ascii_copy(name), std::string(trim(field.substr(colon + 1), is_optional_whitespace)));
    }
    return std::nullopt;
}

// The lenient head: lines end at LF, lines without ":" are skipped, and the
// request line is read as whitespace-separated tokens.
std::optional<std::string> parse_lenient_head(std::string_view bytes, ReceivedHttpRequest& head) {
    const std::string text = replace_ill_formed_utf8(bytes);
    std::vector<std::string_view> lines;
    std::string_view rest = text;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
    }
    if (lines.empty()) return "invalid_http: missing request line";
    std::vector<std::string_view> tokens;
    for (std::string_view line = lines.front(); !line.empty();) {
        line = trim(line, is_ascii_space);
        if (line.empty()) break;
        auto end = std::find_if(line.begin(), line.end(), is_ascii_space) - line.begin();
        tokens.push_back(line.substr(0, static_cast<std::size_t>(end)));
        line.remove_prefix(static_cast<std::size_t>(end));
    }
    if (tokens.size() > 0) head.method = std::string(tokens[0]);
    if (tokens.size() > 1) head.target = std::string(tokens[1]);
    if (tokens.size() > 2) head.version = std::string(tokens[2]);
    split_target(head);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        head.headers.emplace_back(lower_ascii_copy(trim(lines[i].substr(0, colon), is_ascii_space)),
                                  std::string(trim(lines[i].substr(colon + 1), is_ascii_space)));
    }
    return std::nullopt;
}

// The field lines judged on the raw bytes, before either policy reads them.
// The head here is everything before its blank line: its last line has no line end.
std::optional<std::pair<int, std::string>> check_field_lines(std::string_view head, const HttpFramerLimits& limits) {
    if (limits.max_field_lines == 0 && !limits.refuses_malformed_field_lines) return std::nullopt;
    std::size_t field_lines = 0;
    std::optional<std::pair<int, std::string>> fault;
    for (std::size_t start = 0, line_number = 0; start <= head.size(); ++line_number) {
        const auto end = head.find('\n', start);
        std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? head.size() + 1 : end + 1;
        if (line_number > 0) ++field_lines;
        if (fault || !limits.refuses_malformed_field_lines) continue;
        if (end != std::string_view::npos) {
            if (line.empty() || line.back() != '\r') {
                fault = {400, "invalid_http: a head line ends in a bare LF"};
                continue;
            }
            line.remove_suffix(1);
        }
        if (line_number == 0) continue;
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            fault = {400, "invalid_http: folded header lines are not accepted"};
            continue;
        }
        for (char c : line) {
            const auto byte = static_cast<unsigned char>(c);
            if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
                fault = {400, "invalid_http: a header line holds a control character"};
                break;
            }
        }
    }
    if (limits.max_field_lines != 0 && field_lines > limits.max_field_lines)
        return std::pair<int, std::string>{431, "request_header_fields_too_large: request head has more than " +
                                                    std::to_string(limits.max_field_lines) + " header lines"};
    return fault;
}

std::string head_too_large_error(const HttpFramerLimits& limits) {
    return "request_header_fields_too_large: request head exceeds " + std::to_string(limits.max_field_section_bytes) +
           " bytes";
}

// Digits with at most one leading "+", below 2^64.
std::optional<std::uint64_t> lenient_length(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace http_framing

using namespace http_framing;

std::optional<std::string> ReceivedHttpRequest::header(std::string_view lower_name) const {
    std::optional<std::string> found;
    for (const auto& [name, value] : headers) {
        if (name != lower_name) continue;
        if (found && policy == HttpFramingPolicy::strict) return std::nullopt;
        found = value;
    }
    return found;
}

std::size_t ReceivedHttpRequest::header_count(std::string_view lower_name) const {
    return static_cast<std::size_t>(
        std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == lower_name; }));
}

std::optional<std::string> ReceivedHttpRequest::query_parameter(std::string_view name) const {
    return last_form_value(query, name);
}

HttpRequestFramer::HttpRequestFramer(HttpFramingPolicy policy, HttpFramerLimits limits)
    : policy_(policy), limits_(limits) {}

HttpRequestFramer::Outcome HttpRequestFramer::stop_with(int status, std::string error, bool about_body) {
    stopped_ = true;
    stop_ = HttpFramingStop{status, std::move(error), about_body};
    buffer_.clear();
    return Outcome::stop;
}

HttpRequestFramer::Outcome HttpRequestFramer::feed(std::string_view bytes) {
    if (stopped_) return Outcome::stop;
    buffer_.append(bytes);
    if (has_request_) return Outcome::request;
    return frame();
}

HttpRequestFramer::Outcome HttpRequestFramer::frame() {
    if (!head_end_) {
        // Resume three bytes back so a terminator split across reads is found.
        auto at = buffer_.find(kHeadEnd, scanned_ > 3 ? scanned_ - 3 : 0);
        if (at == std::string::npos) {
            scanned_ = buffer_.size();
            // The end of the head cannot come soon enough any more: refused now, not
            // after buffering up to the whole request limit.
            if (limits_.max_field_section_bytes != 0 && buffer_.size() > limits_.max_field_section_bytes)
                return stop_with(431, head_too_large_error(limits_));
            if (buffer_.size() >= limits_.max_head_bytes)
                return policy_ == HttpFramingPolicy::strict
                           ? stop_with(431, "request head too large")
                           : stop_with(0, "request_too_large: Ombrel HTTP request exceeds 4 MiB");
            return Outcome::need_more;
        }
        head_end_ = at;
        if (auto outcome = read_head(); outcome == Outcome::stop) return outcome;
    }
    const std::size_t body_start = *head_end_ + kHeadEnd.size();
    // The length was bounded when the head was read, so this sum cannot wrap.
    if (buffer_.size() - body_start >= content_length_) return complete_request(content_length_);
    if (policy_ == HttpFramingPolicy::lenient && buffer_.size() > limits_.max_head_bytes)
        return stop_with(0, "request_too_large: Ombrel HTTP request exceeds 4 MiB");
    return Outcome::need_more;
}

HttpRequestFramer::Outcome HttpRequestFramer::read_head() {
    request_ = ReceivedHttpRequest{};
    request_.policy = policy_;
    std::string_view head(buffer_.data(), *head_end_);
    if (limits_.max_field_section_bytes != 0 && *head_end_ + kHeadEnd.size() > limits_.max_field_section_bytes)
        return stop_with(431, head_too_large_error(limits_));
    if (auto fault = check_field_lines(head, limits_)) return stop_with(fault->first, std::move(fault->second));
    if (policy_ == HttpFramingPolicy::strict) {
        if (*head_end_ + kHeadEnd.size() > limits_.max_head_bytes) return stop_with(431, "request head too large");
        if (auto error = parse_strict_head(std::string(head) + "\r\n", request_)) return stop_with(400, *error);
        if (request_.header_count("transfer-encoding") > 0) return stop_with(411, "Content-Length is required", true);
        auto lengths = request_.header_count("content-length");
        content_length_ = 0;
        if (lengths == 0) return Outcome::need_more;
        auto text = request_.header("content-length");
        std::uint64_t length = 0;
        auto [end, ec] = text ? std::from_chars(text->data(), text->data() + text->size(), length)
                              : std::from_chars_result{nullptr, std::errc::invalid_argument};
        if (!text || ec != std::errc() || end != text->data() + text->size())
            return stop_with(400, "Content-Length is malformed", true);
        if (length > limits_.max_body_bytes) return stop_with(413, "Request body is too large", true);
        content_length_ = static_cast<std::size_t>(length);
        return Outcome::need_more;
    }
    if (auto error = parse_lenient_head(head, request_)) return stop_with(0, *error);
    // A body framed any other way than by one length would be read as something
    // else than the client sent: refused, not guessed.
    if (request_.header_count("transfer-encoding") > 0)
        return stop_with(400, "invalid_http: unsupported transfer encoding", true);
    std::optional<std::uint64_t> length;
    for (const auto& [name, value] : request_.headers) {
        if (name != "content-length") continue;
        auto parsed = lenient_length(value);
        if (!parsed) continue;
        if (length && *length != *parsed) return stop_with(400, "invalid_http: conflicting content length", true);
        length = parsed;
    }
    if (length && *length > limits_.max_body_bytes)
        return stop_with(400, "request_too_large: Ombrel HTTP request exceeds 4 MiB", true);
    content_length_ = static_cast<std::size_t>(length.value_or(0));
    return Outcome::need_more;
}

HttpRequestFramer::Outcome HttpRequestFramer::complete_request(std::size_t body_bytes) {
    const std::size_t body_start = *head_end_ + kHeadEnd.size();
    request_.body = buffer_.substr(body_start, body_bytes);
    buffer_.erase(0, body_start + body_bytes);
    head_end_.reset();
    scanned_ = 0;
    content_length_ = 0;
    has_request_ = true;
    return Outcome::request;
}

HttpRequestFramer::Outcome HttpRequestFramer::finish() {
    if (stopped_) return Outcome::stop;
    if (has_request_) return Outcome::request;
    if (policy_ == HttpFramingPolicy::lenient) {
        if (!head_end_) return stop_with(0, "invalid_http: missing headers");
        const std::size_t body_start = *head_end_ + kHeadEnd.size();
        return complete_request(std::min(content_length_, buffer_.size() - body_start));
    }
    return stop_with(0, is_idle() ? "" : "connection closed before the request was complete");
}

ReceivedHttpRequest HttpRequestFramer::take_request() {
    has_request_ = false;
    return std::move(request_);
}

}  // namespace orvel::platform
