// Compresses a kernel image into the payload block of the boot image: one
// Zstandard frame (content checksum on, no content size, long window) followed
// by the decompressed size as a 32-bit little-endian word.
//
//   zpack KERNEL CODE_LENGTH OUT
//
// CODE_LENGTH, the kernel's headers and code up to its data, must be a
// non-zero multiple of 64 KiB within the image.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

int fail(const std::string& message) {
    std::fprintf(stderr, "zpack: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return fail("usage: zpack KERNEL CODE_LENGTH OUT");

    std::ifstream in(argv[1], std::ios::binary);
    if (!in) return fail(std::string("cannot read ") + argv[1]);
    const std::vector<char> kernel((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());

    char* end = nullptr;
    errno = 0;
    const unsigned long long code_length = std::strtoull(argv[2], &end, 0);
    if (errno || !end || *end || code_length == 0 || code_length % 0x10000 != 0)
        return fail("the code length must be a non-zero multiple of 64 KiB");
    if (kernel.empty() || kernel.size() > 0xffffffffu)
        return fail("the kernel must hold 1 byte to 4 GiB - 1");
    if (code_length > kernel.size()) return fail("the code length exceeds the kernel image");

    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 19);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 27);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    // Compressed as a stream of unknown size, so the frame carries no content size.
    std::vector<char> frame(ZSTD_compressBound(kernel.size()) + 4);
    ZSTD_outBuffer out{frame.data(), frame.size() - 4, 0};
    ZSTD_inBuffer input{kernel.data(), kernel.size(), 0};
    size_t left;
    do {
        left = ZSTD_compressStream2(cctx, &out, &input, ZSTD_e_end);
        if (ZSTD_isError(left)) return fail(ZSTD_getErrorName(left));
    } while (left != 0);
    ZSTD_freeCCtx(cctx);

    const uint32_t size = static_cast<uint32_t>(kernel.size());
    for (int i = 0; i < 4; i++) frame[out.pos + i] = static_cast<char>(size >> (8 * i));
    frame.resize(out.pos + 4);

    std::ofstream o(argv[3], std::ios::binary | std::ios::trunc);
    o.write(frame.data(), static_cast<std::streamsize>(frame.size()));
    if (!o) return fail(std::string("cannot write ") + argv[3]);
    return 0;
}
