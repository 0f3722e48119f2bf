// The content of a chat message: the bytes a 0x50001 message carries between two users.
//
// Format 1 is plain text. Format 2 starts with a kind: 1 text in a size and colour, 2 a file
// offer, 3 text with pictures. Integers are big-endian; texts are GBK. What arrives comes from
// another user's client, so the decoder takes nothing on trust: it never throws and never
// reads past the bytes it was given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/offers.h"

namespace shell {

constexpr int16_t content_plain = 1;
constexpr int16_t content_structured = 2;
enum ContentKind : int16_t { kind_text = 1, kind_file_offer = 2, kind_pictures = 3 };

// At most this many pictures travel in one message, each side at most picture_side_limit.
constexpr size_t pictures_per_message = 100;
constexpr int32_t picture_side_limit = 4096;

// A picture as it travels: 32 bits per pixel, rows top to bottom, each pixel B, G, R, A, and
// bytes per line = width × 4.
struct ChatPicture {
    int32_t position = 0;  // character index in the text as typed
    int32_t width = 0;
    int32_t height = 0;
    std::string pixels;  // width × height × 4 bytes
    bool operator==(const ChatPicture&) const = default;
};

struct ChatContent {
    int16_t format = 0;  // 0 when not even the format word arrived
    int16_t kind = 0;    // format 2 only
    int32_t size = 0;    // font size number, as sent (display clamps it)
    int32_t colour = 0;  // COLORREF 0x00BBGGRR
    std::string text;    // format 1: everything after the format word; format 2: the body
    std::vector<ChatPicture> pictures;            // kind 3, the records that were sound
    std::optional<transfer::OfferContent> offer;  // kind 2, when complete
    // False when the content ended before a declared part: what is here is what was complete.
    bool complete = true;
};

// Window message 2026 as a conversation window receives it.
struct ChatEntry {
    std::string sender_name;  // GBK
    std::string content;
    int32_t time = 0;   // seconds since 1970, 0 = not given
    bool self = false;  // the window's own echo
};

// Format 2, kind 3 when there are pictures (at most the first 100 are taken), else kind 1.
// L and N are both the text's byte count.
std::string encode_text_content(int32_t size, int32_t colour, std::string_view text,
                                const std::vector<ChatPicture>& pictures);
std::string encode_plain_content(std::string_view text);
// The byte count encode_text_content gives, without building it.
size_t text_content_size(std::string_view text, const std::vector<ChatPicture>& pictures);

// Reads any content. The body is min(L, N, bytes left); a picture record whose sizes do not
// fit its own bytes or exceed 4096 × 4096 is skipped; a record that ends early ends the list.
// 24-bit pictures are widened to the 32-bit form.
ChatContent decode_chat_content(std::string_view bytes);

// Characters of GBK text as the conversation counts them: a double-byte character, a single
// byte and a "\r\n" are one each.
size_t gbk_char_count(std::string_view text);
// Byte offset of character index n (the text's length when it has fewer).
size_t gbk_char_offset(std::string_view text, size_t n);
// The longest prefix of at most max_bytes that does not split a character.
std::string_view gbk_cut(std::string_view text, size_t max_bytes);

}  // namespace shell
