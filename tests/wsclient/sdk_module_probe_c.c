/* The SDK header is plain C as well. */
#include "qzmodule.h"

int32_t sdk_probe_c_module(qz_get_service_fn get_service) {
    qz_aes_padded_length_fn padded =
        (qz_aes_padded_length_fn)get_service(QZ_SLOT_AES_PADDED_LENGTH);
    return padded(16);
}
