// One Zstandard frame as the boot image carries its kernel: the content
// checksum on and no content size (the image's own size word gives it). The
// packer, the benchmark and the tests' payloads are all made here.
#pragma once

#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zstd_frame {

// The packer's settings: what the image's decompression workspace is sized for.
constexpr int kPackerLevel = 19;
constexpr int kPackerWindowLog = 27;

// window_log 0 keeps the level's own window. Empty on an encoder failure,
// with the library's reason in *error when error is given.
inline std::vector<uint8_t> compress(const uint8_t* content, size_t size, int level,
                                     int window_log, const char** error = nullptr) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    if (!cctx) {
        if (error) *error = "out of memory";
        return {};
    }
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
    if (window_log != 0) ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_log);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    // Compressed as a stream of unknown size, so the frame states none.
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    std::vector<uint8_t> frame(ZSTD_compressBound(size));
    ZSTD_outBuffer out{frame.data(), frame.size(), 0};
    ZSTD_inBuffer in{content, size, 0};
    size_t left;
    do {
        left = ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end);
    } while (!ZSTD_isError(left) && left != 0);
    ZSTD_freeCCtx(cctx);
    if (ZSTD_isError(left)) {
        if (error) *error = ZSTD_getErrorName(left);
        return {};
    }
    frame.resize(out.pos);
    return frame;
}

}  // namespace zstd_frame
