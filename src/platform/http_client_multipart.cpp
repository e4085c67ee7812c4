/*
 * Turns a list of form parts into one request body and the Content-Type value that names its
 * boundary. The parts are checked before any text is built, so a refused part yields an error and
 * no partial body.
 */
#include "platform/http_client_multipart.h"

#include "core/hex.h"
#include "core/random.h"

namespace orvel::platform {
namespace {

bool is_header_safe(std::string_view text) { return text.find_first_of("\"\r\n") == std::string_view::npos; }

}  // namespace

Result<MultipartBody> encode_multipart_form(std::span<const MultipartPart> parts) {
    for (const auto& part : parts)
        if (part.name.empty() || !is_header_safe(part.name) || !is_header_safe(part.file_name.value_or("")) ||
            !is_header_safe(part.content_type.value_or("")))
            return fail("Invalid multipart form part " + part.name);
    std::string boundary;
    for (bool clash = true; clash;) {
        boundary = "orvel-form-" + hex_lower(random_bytes(16));
        clash = false;
        // Only the data is searched, so binary content goes in without escaping; a clash draws a
        // new boundary.
        for (const auto& part : parts) clash = clash || part.data.find(boundary) != std::string::npos;
    }
    std::string body;
    std::size_t total = 0;
    // 160 bytes a part is an allowance for framing and headers; longer names merely cost a
    // reallocation.
    for (const auto& part : parts) total += part.data.size() + 160;
    body.reserve(total + boundary.size() + 8);
    for (const auto& part : parts) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
        if (part.file_name) body += "; filename=\"" + *part.file_name + "\"";
        body += "\r\n";
        if (part.content_type) body += "Content-Type: " + *part.content_type + "\r\n";
        body += "\r\n";
        body += part.data;
        // This CRLF belongs to the boundary line that follows, not to the data.
        body += "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return MultipartBody{"multipart/form-data; boundary=" + boundary, std::move(body)};
}

}  // namespace orvel::platform
