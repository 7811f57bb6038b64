// Decompression of the payload straight into the kernel's pages, then what
// makes those pages runnable code: cache maintenance and memory attributes.
#include "image/unpack.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "efi/guids.h"
#include "efi/protocols.h"
#include "firmware/console.h"
#include "firmware/memory.h"
#include "firmware/system_table.h"
#include "image/cpu.h"
#include "image/payload.h"

uint64_t stub_unpack_workspace;

namespace {

constexpr uint64_t kCtrIdc = 1ull << 28;
constexpr unsigned kCtrDminLineShift = 16;
constexpr uint64_t kClidrLouisLouu = 0x38e00000;
constexpr uint64_t kClidrLoc = 0x07000000;

}  // namespace

EFI_STATUS stub_unpack_prepare(uint64_t* size) {
    EFI_STATUS status =
        stub_alloc_pages_below(STUB_UNPACK_WORKSPACE_SIZE, &stub_unpack_workspace, ~0ull);
    if (efi_is_error(status)) return status;
    *size = stub_payload().decompressed_size;
    return EFI_SUCCESS;
}

EFI_STATUS stub_unpack_image(uint64_t destination, uint64_t capacity) {
    const PayloadView payload = stub_payload();
    ZSTD_DCtx* context = ZSTD_initStaticDCtx(reinterpret_cast<void*>(stub_unpack_workspace),
                                             STUB_UNPACK_WORKSPACE_SIZE);
    // The library refuses a workspace that is too small or misaligned; that is
    // a failed decompression like any other, not a context to use.
    size_t result = static_cast<size_t>(-ZSTD_error_workSpace_tooSmall);
    if (context)
        result = ZSTD_decompressDCtx(context, reinterpret_cast<void*>(destination), capacity,
                                     payload.frame, payload.frame_length);
    stub_release_pages(STUB_UNPACK_WORKSPACE_SIZE, stub_unpack_workspace);

    if (ZSTD_isError(result)) {
        stub_log(STUB_LOG_ERROR "ERROR: ZSTD-decompression failed with status %d\n",
                 static_cast<int32_t>(ZSTD_getErrorCode(result)));
        return EFI_LOAD_ERROR;
    }
    // The frame decompresses to exactly the size word's count.
    stub_sync_caches_after_unpack(destination, capacity);
    return EFI_SUCCESS;
}

void stub_sync_caches_after_unpack(uint64_t base, uint64_t image_size) {
    const uint32_t code_length = stub_payload().code_length;

    // Cleaning is needed unless the cache type says the data cache need not
    // be cleaned for the instruction side, or the cache levels show nothing
    // to clean to.
    const uint64_t ctr = stub_cpu_read_ctr_el0();
    if (!(ctr & kCtrIdc)) {
        const uint64_t clidr = stub_cpu_read_clidr_el1();
        if ((clidr & kClidrLouisLouu) && (clidr & kClidrLoc)) {
            // The smallest data-cache line, so that no line of the code is missed.
            const uint64_t line = 4ull << ((ctr >> kCtrDminLineShift) & 0xf);
            uint64_t address = base;
            for (uint64_t n = code_length / line; n; n--, address += line)
                stub_cpu_dc_civac(address);
        }
    }
    // The cleans, and the decompressor's own stores when nothing was cleaned,
    // must reach the point of unification before the instruction caches are
    // invalidated: a fetch in between could bring stale lines back.
    stub_cpu_dsb_ish();
    stub_cpu_ic_ialluis();
    stub_cpu_dsb_ish();
    stub_cpu_isb();

    stub_protect_image_ranges(base, static_cast<uint32_t>(image_size), code_length);
}

void stub_protect_image_ranges(uint64_t base, uint32_t image_size, uint32_t code_length) {
    EFI_MEMORY_ATTRIBUTE_PROTOCOL* memory = nullptr;
    EFI_STATUS status = stub_bs()->LocateProtocol(&EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, nullptr,
                                                  reinterpret_cast<void**>(&memory));
    if (efi_is_error(status)) return;

    // The firmware takes whole 4 KiB pages only. The image's last page lies
    // inside the kernel's pages, which come in 64 KiB units; the code length
    // is already a multiple of 64 KiB.
    const uint64_t length =
        (static_cast<uint64_t>(image_size) + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1);

    // Each step needs the one before; none is undone when a later one fails.
    uint64_t attributes = 0;
    status = memory->GetMemoryAttributes(memory, base, length, &attributes);
    if (efi_is_error(status)) {
        stub_log(STUB_LOG_WARNING
                 "WARNING: Failed to retrieve memory attributes for image region: 0x%lx\n",
                 status);
        return;
    }
    status = memory->SetMemoryAttributes(memory, base, code_length, EFI_MEMORY_RO);
    if (efi_is_error(status)) {
        stub_log(STUB_LOG_WARNING "WARNING: Failed to remap code region read-only\n");
        return;
    }
    if (attributes & EFI_MEMORY_XP) {
        // Mapped non-executable: the data keeps XP, the code loses it.
        status = memory->ClearMemoryAttributes(memory, base, code_length, EFI_MEMORY_XP);
        if (efi_is_error(status))
            stub_log(STUB_LOG_WARNING "WARNING: Failed to remap code region executable\n");
    } else {
        status = memory->SetMemoryAttributes(memory, base + code_length, length - code_length,
                                             EFI_MEMORY_XP);
        if (efi_is_error(status))
            stub_log(STUB_LOG_WARNING "WARNING: Failed to remap data region non-executable\n");
    }
}
