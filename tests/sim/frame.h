// A payload frame as the packer makes it, for the tests that hand the entry
// a kernel of their own: the content checksum on, no content size.
#pragma once

#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

// Empty when the encoder fails.
inline std::vector<uint8_t> packed_frame(const uint8_t* content, size_t size) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    std::vector<uint8_t> frame(ZSTD_compressBound(size));
    ZSTD_outBuffer out{frame.data(), frame.size(), 0};
    ZSTD_inBuffer in{content, size, 0};
    size_t left;
    do {
        left = ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end);
    } while (!ZSTD_isError(left) && left != 0);
    ZSTD_freeCCtx(cctx);
    frame.resize(ZSTD_isError(left) ? 0 : out.pos);
    return frame;
}

}  // namespace sim
