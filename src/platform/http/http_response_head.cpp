#include "platform/http/http_response_head.h"

namespace orvel::platform {

std::string write_http_response_head(int status, std::string_view reason, const HttpHeaderLines& fields) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " ";
    head += reason;
    head += "\r\n";
    for (const auto& [name, value] : fields) {
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    head += "\r\n";
    return head;
}

}  // namespace orvel::platform
