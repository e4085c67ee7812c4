/*
 * Checks the multipart encoder byte for byte, including part order and CRLF framing, and checks
 * that names or types that would break a part's header lines are refused.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http_client_multipart.h"

namespace orvel::platform {
namespace {

TEST(HttpClientMultipart, PartsInOrderWithCrlfFraming) {
    // The length is explicit because the data starts with a NUL. It also holds CRLF and two
    // dashes, the beginning of a delimiter line, and must still be copied unchanged.
    const std::string audio("\x00\x01\r\n--x", 7);
    const MultipartPart parts[] = {
        {"file", audio, "orvel-voice.webm", "audio/webm"},
        {"model_id", "scribe_v2"},
    };
    auto form = encode_multipart_form(parts);
    ASSERT_TRUE(form.has_value()) << form.error();
    const std::string prefix = "multipart/form-data; boundary=";
    ASSERT_TRUE(form->content_type.starts_with(prefix));
    // The boundary differs between calls, so the expected body is built from the one announced in
    // the content type.
    const std::string boundary = form->content_type.substr(prefix.size());
    EXPECT_EQ(form->body, "--" + boundary +
                              "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"orvel-voice.webm\"\r\n"
                              "Content-Type: audio/webm\r\n\r\n" +
                              audio + "\r\n--" + boundary +
                              "\r\nContent-Disposition: form-data; name=\"model_id\"\r\n\r\nscribe_v2\r\n--" +
                              boundary + "--\r\n");
    // A fresh boundary each time.
    EXPECT_NE(encode_multipart_form(parts)->content_type, form->content_type);
}

TEST(HttpClientMultipart, HeaderBreakingTextsAreRefused) {
    // In turn: a quote in the name, an empty name, CRLF in the file name and LF in the content
    // type.
    for (const MultipartPart& part : {MultipartPart{"a\"b", ""}, MultipartPart{"", ""},
                                      MultipartPart{"f", "", "x\r\nInjected: 1"}, MultipartPart{"f", "", "x", "a\nb"}}) {
        const MultipartPart parts[] = {part};
        EXPECT_FALSE(encode_multipart_form(parts).has_value()) << part.name;
    }
}

}  // namespace
}  // namespace orvel::platform
