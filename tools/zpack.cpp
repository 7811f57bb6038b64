// Compresses a kernel image into the payload block of the boot image: one
// Zstandard frame (content checksum on, no content size, long window) followed
// by the decompressed size as a 32-bit little-endian word.
//
//   zpack KERNEL CODE_LENGTH OUT
//
// KERNEL holds 1 byte to 4 GiB - 1. CODE_LENGTH, the kernel's headers and code
// up to its data, is a non-zero multiple of 64 KiB within the image, written
// in decimal or 0x hexadecimal. The kernel's size is checked before it is read.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/host_input.h"

namespace {

int fail(const std::string& message) {
    std::fprintf(stderr, "zpack: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: zpack KERNEL CODE_LENGTH OUT\n");
        return 2;
    }
    uint64_t code_length = 0;
    if (!host_input::parse_length(argv[2], &code_length))
        return fail(std::string("the code length must be a decimal or 0x hexadecimal number, not '") +
                    argv[2] + "'");
    if (code_length == 0 || code_length % 0x10000 != 0)
        return fail("the code length must be a non-zero multiple of 64 KiB");

    std::vector<uint8_t> kernel;
    std::string why;
    if (!host_input::read_file(argv[1], 0xffffffffu, &kernel, &why)) return fail(why);
    if (kernel.empty()) return fail(std::string(argv[1]) + " is empty");
    if (code_length > kernel.size()) return fail("the code length exceeds the kernel image");

    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    if (!cctx) return fail("out of memory");
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 19);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 27);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    // Compressed as a stream of unknown size, so the frame carries no content size.
    std::vector<uint8_t> frame(ZSTD_compressBound(kernel.size()) + 4);
    ZSTD_outBuffer out{frame.data(), frame.size() - 4, 0};
    ZSTD_inBuffer input{kernel.data(), kernel.size(), 0};
    size_t left;
    do {
        left = ZSTD_compressStream2(cctx, &out, &input, ZSTD_e_end);
        if (ZSTD_isError(left)) {
            ZSTD_freeCCtx(cctx);
            return fail(ZSTD_getErrorName(left));
        }
    } while (left != 0);
    ZSTD_freeCCtx(cctx);

    const uint32_t size = static_cast<uint32_t>(kernel.size());
    for (int i = 0; i < 4; i++) frame[out.pos + i] = static_cast<uint8_t>(size >> (8 * i));
    frame.resize(out.pos + 4);

    FILE* o = std::fopen(argv[3], "wb");
    if (!o) return fail(std::string("cannot write ") + argv[3]);
    const bool written = std::fwrite(frame.data(), 1, frame.size(), o) == frame.size();
    if (std::fclose(o) != 0 || !written) return fail(std::string("cannot write ") + argv[3]);
    return 0;
}
