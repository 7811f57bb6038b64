/* Bytes of one Zstandard decompression context in this build (release 1.5.7,
 * no legacy formats, no tracing). Checked against the library at build time
 * by image/zstd_workspace_check.c, for the image and for the host. */
#define STUB_ZSTD_DCTX_SIZE 95968
