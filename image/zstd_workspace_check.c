/* Compiled with the library's own flags: the build stops when the workspace
 * size differs from what ZSTD_estimateDCtxSize() reports, sizeof(ZSTD_DCtx). */
#define ZSTD_STATIC_LINKING_ONLY
#include "decompress/zstd_decompress_internal.h"
#include "image/workspace_size.h"

_Static_assert(sizeof(ZSTD_DCtx) == STUB_ZSTD_DCTX_SIZE,
               "the decompressor workspace size does not match the Zstandard build");
