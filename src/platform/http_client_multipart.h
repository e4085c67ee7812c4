#pragma once
// A multipart/form-data body (RFC 7578) for HttpRequest: parts in the order
// given, CRLF framing, a random boundary that none of the parts contains.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvel::platform {

struct MultipartPart {
    std::string name;
    std::string data;
    // A file part when set.
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
};

struct MultipartBody {
    std::string content_type;  // "multipart/form-data; boundary=..."
    std::string body;
};

// A name, file name or content type holding a quote, CR or LF is refused: it
// would end its header line early.
Result<MultipartBody> encode_multipart_form(std::span<const MultipartPart> parts);

}  // namespace orvel::platform
