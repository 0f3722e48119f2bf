// A function module in miniature: it sees nothing of the client but the SDK header.
#include "qzmodule.h"

extern "C" int32_t sdk_probe_module(qz_get_service_fn get_service, char hex_out[5]) {
    if (get_service(0) || get_service(QZ_SLOT_COUNT + 1)) return -1;
    auto padded = reinterpret_cast<qz_aes_padded_length_fn>(get_service(QZ_SLOT_AES_PADDED_LENGTH));
    auto to_hex = reinterpret_cast<qz_to_hex_fn>(get_service(QZ_SLOT_TO_HEX));
    auto count = reinterpret_cast<qz_text_list_count_fn>(get_service(QZ_SLOT_TEXT_LIST_COUNT));
    const uint8_t bytes[2] = {0x00, 0xAB};
    if (!to_hex(bytes, 2, hex_out, 4)) return -2;
    hex_out[4] = '\0';
    return padded(0) + count();
}
