// Feeds random bytes to the chat content decoder: whatever a peer sends, it reads only what it
// was given, and every picture it keeps has the pixels its sides promise.
#include <cstdint>
#include <string_view>

#include "shell/chat/chat_content.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 20)) return 0;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    shell::ChatContent c = shell::decode_chat_content(bytes);
    if (c.text.size() > size || c.pictures.size() > shell::pictures_per_message) __builtin_trap();
    for (const auto& p : c.pictures) {
        if (p.width < 1 || p.height < 1 || p.width > shell::picture_side_limit ||
            p.height > shell::picture_side_limit ||
            p.pixels.size() != static_cast<size_t>(p.width) * static_cast<size_t>(p.height) * 4)
            __builtin_trap();
    }
    // What decoded as text travels back as the same text.
    if (c.format == shell::content_structured && c.kind == shell::kind_text && c.complete) {
        shell::ChatContent again =
            shell::decode_chat_content(shell::encode_text_content(c.size, c.colour, c.text, {}));
        if (again.text != c.text) __builtin_trap();
    }
    shell::gbk_cut(c.text, 30);
    shell::gbk_char_offset(c.text, shell::gbk_char_count(c.text) / 2);
    return 0;
}
