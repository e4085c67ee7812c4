#include "quarn/tools/quarn_http_fetch.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>

#include "core/text.h"
#include "quarn/tools/quarn_builtin_tools.h"
#include "quarn/tools/quarn_tool_arguments.h"

namespace orvel {

namespace {

std::atomic<bool> http_fetch_loopback_allowed{false};

constexpr std::string_view http_fetch_private_refusal = "http.fetch refuses private, loopback and link-local addresses";

struct HttpFetchUrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct HttpFetchEasyFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HttpFetchListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

Status initialise_http_fetch_curl() {
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK)
        return fail(std::string("Unable to prepare bounded HTTP client: ") + curl_easy_strerror(code));
    return {};
}

std::optional<std::string> http_fetch_url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(url, part, &value, flags) != CURLUE_OK || !value) return std::nullopt;
    std::string text = value;
    curl_free(value);
    return text;
}

// The scheme as written before the first ':', lower-cased; nothing when the
// text does not start with one.
std::optional<std::string> http_fetch_scheme(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    if (!std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
    for (char c : text.substr(0, colon))
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    return lower_ascii(text.substr(0, colon));
}

bool is_public_ipv4(const std::uint8_t* a) {
    const std::uint32_t v =
        (std::uint32_t(a[0]) << 24) | (std::uint32_t(a[1]) << 16) | (std::uint32_t(a[2]) << 8) | a[3];
    struct Block {
        std::uint32_t base;
        int bits;
    };
    static constexpr Block refused[] = {
        {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8}, {0xA9FE0000, 16}, {0xAC100000, 12},
        {0xC0000000, 24}, {0xC0A80000, 16}, {0xC6120000, 15}, {0xE0000000, 4}, {0xF0000000, 4},
    };
    for (const auto& block : refused)
        if ((v >> (32 - block.bits)) == (block.base >> (32 - block.bits))) return false;
    return true;
}

bool is_loopback_address(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
    }
    return false;
}

bool is_reachable_destination(const sockaddr* address) {
    if (is_public_network_address(address)) return true;
    return http_fetch_loopback_allowed.load() && is_loopback_address(address);
}

struct HttpFetchTransfer {
    std::uint64_t max_bytes = 0;
    std::string body;
    bool truncated = false;
    std::optional<std::string> content_type;
    bool refused_destination = false;
};

curl_socket_t http_fetch_open_socket(void* data, curlsocktype, curl_sockaddr* address) {
    auto* transfer = static_cast<HttpFetchTransfer*>(data);
    if (!is_reachable_destination(&address->addr)) {
        transfer->refused_destination = true;
        return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Runs once connected, before the request goes out: the peer address must
// still pass, whatever name resolution or connection reuse did.
int http_fetch_prerequest(void* data, char* primary_ip, char*, int, int) {
    auto* transfer = static_cast<HttpFetchTransfer*>(data);
    sockaddr_storage storage{};
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, primary_ip, &in4->sin_addr) == 1) {
        in4->sin_family = AF_INET;
    } else if (::inet_pton(AF_INET6, primary_ip, &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
    } else {
        transfer->refused_destination = true;
        return CURL_PREREQFUNC_ABORT;
    }
    if (!is_reachable_destination(reinterpret_cast<sockaddr*>(&storage))) {
        transfer->refused_destination = true;
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

std::size_t http_fetch_write_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<HttpFetchTransfer*>(user);
    const std::size_t length = size * count;
    const std::uint64_t room = transfer->max_bytes + 1 - transfer->body.size();
    if (length < room) {
        transfer->body.append(data, length);
        return length;
    }
    // One byte past the limit tells a cut body from one that just fits; the
    // rest is dropped with the connection.
    transfer->body.append(data, static_cast<std::size_t>(room));
    transfer->truncated = true;
    return 0;
}

std::size_t http_fetch_read_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<HttpFetchTransfer*>(user);
    const std::size_t length = size * count;
    std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
        transfer->content_type.reset();
        return length;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || lower_ascii(line.substr(0, colon)) != "content-type") return length;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    transfer->content_type = std::string(value);
    return length;
}

bool is_printable_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
    });
}

}  // namespace

bool is_public_network_address(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        return is_public_ipv4(reinterpret_cast<const std::uint8_t*>(&in->sin_addr.s_addr));
    }
    if (address->sa_family != AF_INET6) return false;
    const auto* bytes = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr;
    static constexpr std::uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    static constexpr std::uint8_t nat64_prefix[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
    if (std::memcmp(bytes, mapped_prefix, 12) == 0 || std::memcmp(bytes, nat64_prefix, 12) == 0)
        return is_public_ipv4(bytes + 12);
    static constexpr std::uint8_t zero[12] = {};
    if (std::memcmp(bytes, zero, 12) == 0) return false;              // ::, ::1 and the old IPv4-compatible form
    if ((bytes[0] & 0xFE) == 0xFC) return false;                      // unique local
    if (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80) return false;  // link-local
    if (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0xC0) return false;  // site-local
    if (bytes[0] == 0xFF) return false;                               // multicast
    return true;
}

void allow_loopback_http_fetch_for_tests(bool allowed) { http_fetch_loopback_allowed.store(allowed); }

bool is_unsafe_http_content_type(std::string_view text) {
    if (text.find('\r') != std::string_view::npos || text.find('\n') != std::string_view::npos) return true;
    const std::string lowered = lower_ascii(text);
    return lowered.find("authorization") != std::string::npos || lowered.find("cookie") != std::string::npos;
}

Result<HttpFetchRequest> parse_http_fetch_request(const nlohmann::json& arguments) {
    const std::string url_text = TRY(required_string_argument(arguments, "url", 4096));
    const auto scheme = http_fetch_scheme(url_text);
    if (!scheme) return fail("http.fetch URL is invalid");
    if (*scheme != "http" && *scheme != "https")
        return fail("http.fetch allows only http:// and https:// URLs; file:// is refused");
    std::unique_ptr<CURLU, HttpFetchUrlFree> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, url_text.c_str(), CURLU_URLENCODE) != CURLUE_OK)
        return fail("http.fetch URL is invalid");
    const auto user = http_fetch_url_part(url.get(), CURLUPART_USER);
    if ((user && !user->empty()) || http_fetch_url_part(url.get(), CURLUPART_PASSWORD))
        return fail("http.fetch refuses credentials embedded in URLs");
    const auto host = http_fetch_url_part(url.get(), CURLUPART_HOST);
    if (!host || host->empty()) return fail("http.fetch requires an explicit network host");
    const std::string lowered_host = lower_ascii(*host);
    if (curl_url_set(url.get(), CURLUPART_SCHEME, scheme->c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_HOST, lowered_host.c_str(), 0) != CURLUE_OK)
        return fail("http.fetch URL is invalid");
    const auto serialised = http_fetch_url_part(url.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
    if (!serialised) return fail("http.fetch URL is invalid");

    HttpFetchRequest request;
    request.url = *serialised;
    request.host = lowered_host;
    const auto method = TRY(optional_string_argument(arguments, "method", 8));
    request.method = method ? *method : "GET";
    std::transform(request.method.begin(), request.method.end(), request.method.begin(), [](unsigned char c) {
        return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : static_cast<char>(c);
    });
    if (request.method != "GET" && request.method != "POST") return fail("http.fetch method must be GET or POST");
    request.body = TRY(optional_string_argument(arguments, "body", 262144));
    if (request.method == "GET" && request.body) return fail("http.fetch GET requests cannot include a body");
    request.content_type = TRY(optional_string_argument(arguments, "contentType", 120));
    if (request.content_type && is_unsafe_http_content_type(*request.content_type))
        return fail("http.fetch content type is unsafe");
    if (auto timeout = optional_u64_argument(arguments, "timeoutMs"))
        request.timeout = std::chrono::milliseconds(std::clamp<std::uint64_t>(*timeout, 100, 15000));
    if (auto max_bytes = optional_u64_argument(arguments, "maxBytes"))
        request.max_bytes = std::clamp<std::uint64_t>(*max_bytes, 1, 524288);
    return request;
}

Result<BuiltinToolExecution> execute_http_fetch(const QuarnToolContext& context, const nlohmann::json& arguments) {
    const HttpFetchRequest request = TRY(parse_http_fetch_request(arguments));
    const auto timeout = std::min<std::uint64_t>(request.timeout.count(), quarn_tool_budget_millis(context.time_limit));

    TRY(initialise_http_fetch_curl());
    std::unique_ptr<CURL, HttpFetchEasyFree> handle(curl_easy_init());
    if (!handle) return fail("Unable to prepare bounded HTTP client: curl_easy_init failed");
    HttpFetchTransfer transfer;
    transfer.max_bytes = request.max_bytes;
    std::unique_ptr<curl_slist, HttpFetchListFree> headers;
    auto add_header = [&](const std::string& line) {
        headers.reset(curl_slist_append(headers.release(), line.c_str()));
    };
    // curl would add a form content type and an Expect header of its own.
    if (request.content_type)
        add_header(request.content_type->empty() ? "Content-Type;" : "Content-Type: " + *request.content_type);
    else
        add_header("Content-Type:");
    add_header("Expect:");

    CURL* h = handle.get();
    bool prepared = curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout)) == CURLE_OK &&
                    // An outside proxy would connect for us, out of reach of the address check.
                    curl_easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, http_fetch_open_socket) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &transfer) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, http_fetch_prerequest) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, http_fetch_write_body) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, http_fetch_read_header) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
    if (prepared && request.method == "POST") {
        const std::string& body = request.body ? *request.body : std::string();
        prepared = curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK &&
                   curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) == CURLE_OK &&
                   curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str()) == CURLE_OK;
    } else if (prepared) {
        prepared = curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    }
    if (!prepared) return fail("Unable to prepare bounded HTTP client: an option was refused");

    const CURLcode code = curl_easy_perform(h);
    if (transfer.refused_destination) return fail(std::string(http_fetch_private_refusal));
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.truncated))
        return fail(std::string("Bounded HTTP request failed: ") + curl_easy_strerror(code));
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

    std::string kept = std::move(transfer.body);
    if (transfer.truncated) kept.resize(request.max_bytes);
    const std::size_t bytes_returned = kept.size();
    std::string body = append_truncation_marker(decode_lossy_utf8(kept), transfer.truncated);
    nlohmann::json content_type = nullptr;
    if (transfer.content_type && is_printable_header_value(*transfer.content_type))
        content_type = *transfer.content_type;

    nlohmann::json details = quarn_tool_receipt_details("http.fetch", arguments, "completed");
    details["method"] = request.method;
    details["host"] = request.host;
    details["status"] = status;
    details["bytesReturned"] = bytes_returned;
    details["truncated"] = transfer.truncated;
    details["credentialForwarding"] = false;
    details["redirects"] = false;
    return make_builtin_tool_execution("Quarn completed a consented bounded HTTP request",
                                       {{"ok", status >= 200 && status <= 299},
                                        {"status", status},
                                        {"url", request.url},
                                        {"contentType", std::move(content_type)},
                                        {"body", std::move(body)},
                                        {"truncated", transfer.truncated}},
                                       std::move(details));
}

}  // namespace orvel
