// Where the packed kernel lies. The image finds these at link-time positions,
// relative to the program counter (image/payload_target.cpp); the host tests
// supply their own frames.
#pragma once

#include <stdint.h>

struct PayloadView {
    const uint8_t* frame;       // first byte of the Zstandard frame
    uint64_t frame_length;      // up to the decompressed-size word
    uint32_t decompressed_size; // the size word behind the frame
    uint32_t code_length;       // the kernel's headers and code
};

PayloadView stub_payload();
