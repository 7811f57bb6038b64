// PLACEHOLDER until decompression lands.
#include "image/unpack.h"

#include "firmware/memory.h"
#include "image/payload.h"

uint64_t stub_unpack_workspace;

EFI_STATUS stub_unpack_prepare(uint64_t* size) {
    EFI_STATUS s = stub_alloc_pages_below(STUB_UNPACK_WORKSPACE_SIZE, &stub_unpack_workspace, ~0ull);
    if (efi_is_error(s)) return s;
    *size = stub_payload().decompressed_size;
    return EFI_SUCCESS;
}

EFI_STATUS stub_unpack_image(uint64_t, uint64_t) {
    stub_release_pages(STUB_UNPACK_WORKSPACE_SIZE, stub_unpack_workspace);
    return EFI_SUCCESS;
}
