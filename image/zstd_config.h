/* Configuration of Zstandard as the boot program builds it, forced into each
 * of the library's files (and the workspace check): the decoder only, with no
 * legacy formats, tracing, assembly, threads or allocator; its context lives
 * in a workspace the caller provides. */
#define ZSTD_LEGACY_SUPPORT 0
#define ZSTD_TRACE 0
#define ZSTD_DISABLE_ASM 1
#define DEBUGLEVEL 0
#define ZSTD_STRIP_ERROR_STRINGS 1
#define XXH_NO_STDLIB 1
#define ZSTD_DEPS_MALLOC 1
#define ZSTD_malloc(s) ((void)(s), (void*)0)
#define ZSTD_calloc(n, s) ((void)(n), (void)(s), (void*)0)
#define ZSTD_free(p) ((void)(p))
