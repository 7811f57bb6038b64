#include "image/payload.h"

// Placed by image/image.ld and image/payload.S.
extern "C" const uint8_t __payload_start[];
extern "C" const uint8_t __payload_end[];
extern "C" const uint32_t stub_kernel_code_length;

PayloadView stub_payload() {
    const uintptr_t start = reinterpret_cast<uintptr_t>(__payload_start);
    const uintptr_t size_word = reinterpret_cast<uintptr_t>(__payload_end) - 4;
    uint32_t size;
    __builtin_memcpy(&size, reinterpret_cast<const void*>(size_word), 4);  // unaligned
    return {__payload_start, size_word - start, size, stub_kernel_code_length};
}
