// The initial RAM disk: from a boot loader's load-file-2 provider on the
// vendor media path, else from "initrd=" files; measured into PCR 9 and
// published for the kernel as a location table.
#include "inputs/initrd.h"

#include "efi/guids.h"
#include "efi/protocols.h"
#include "firmware/console.h"
#include "firmware/memory.h"
#include "firmware/system_table.h"
#include "inputs/files.h"
#include "inputs/options.h"
#include "inputs/tpm.h"

namespace {

// The vendor media node and the end node, as the provider's handle carries them.
#pragma pack(push, 1)
struct InitrdDevicePath {
    VENDOR_DEVICE_PATH vendor;
    EFI_DEVICE_PATH_PROTOCOL end;
};
#pragma pack(pop)
static_assert(sizeof(InitrdDevicePath) == 24);

constexpr InitrdDevicePath InitrdMediaDevicePath = {
    {{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {20, 0}}, INITRD_MEDIA_GUID},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}},
};

constexpr CHAR16 kInitrdKey[] = u"initrd=";
constexpr int kInitrdKeyBytes = 14;
static_assert(sizeof kInitrdKey == kInitrdKeyBytes + 2);

// The RAM disk below the ceiling, from the provider: its address, its size
// and the bytes its pages were allocated for. EFI_NOT_FOUND sends the caller
// on to the files.
EFI_STATUS load_from_provider(uint64_t ceiling, uint64_t* address, uint64_t* size,
                              uint64_t* reserved) {
    EFI_DEVICE_PATH_PROTOCOL* path = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(
        reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(&InitrdMediaDevicePath));
    EFI_HANDLE handle = nullptr;
    EFI_STATUS status = stub_bs()->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &handle);
    if (efi_is_error(status)) return status;

    EFI_LOAD_FILE2_PROTOCOL* provider = nullptr;
    status = stub_bs()->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID,
                                       reinterpret_cast<void**>(&provider));
    if (efi_is_error(status)) return status;

    UINTN length = 0;
    if (provider->LoadFile(provider, path, false, &length, nullptr) != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;
    // A disk of no bytes is no disk; one too large for memory fails its
    // allocation below.
    if (length == 0) return EFI_LOAD_ERROR;

    uint64_t pages = 0;
    status = stub_alloc_pages_below(length, &pages, ceiling);
    if (efi_is_error(status)) return status;

    const UINTN allocated = length;
    status = provider->LoadFile(provider, path, false, &length, reinterpret_cast<void*>(pages));
    // The disk must lie inside the pages it was given.
    if (efi_is_error(status) || length > allocated) {
        stub_release_pages(allocated, pages);
        return EFI_LOAD_ERROR;
    }
    stub_log(STUB_LOG_INFO "Loaded initrd from TOVRA_EFI_INITRD_MEDIA_GUID device path\n");
    *address = pages;
    *size = length;
    *reserved = allocated;
    return EFI_SUCCESS;
}

// Measures and publishes the disk; on failure releases it.
EFI_STATUS publish(uint64_t address, uint64_t size, uint64_t reserved, InitrdLocationTable** out) {
    if (size != 0 && stub_log_pcr9_event(address, size, STUB_EVENT_INITRD) == EFI_SUCCESS)
        stub_log(STUB_LOG_INFO "Measured initrd data into PCR 9\n");

    InitrdLocationTable* record = nullptr;
    EFI_STATUS status = stub_bs()->AllocatePool(EfiLoaderData, sizeof *record,
                                                reinterpret_cast<void**>(&record));
    if (!efi_is_error(status)) {
        record->base = address;
        record->size = size;
        status = stub_bs()->InstallConfigurationTable(&INITRD_MEDIA_GUID, record);
        if (efi_is_error(status)) stub_bs()->FreePool(record);
    }
    if (efi_is_error(status)) {
        stub_release_pages(reserved, address);
        return status;
    }
    if (out) *out = record;
    return EFI_SUCCESS;
}

EFI_STATUS fetch(EFI_LOADED_IMAGE_PROTOCOL* loaded, uint64_t soft_ceiling, uint64_t hard_ceiling,
                 InitrdLocationTable** out) {
    uint64_t address = 0, size = 0, reserved = 0;
    EFI_STATUS status = load_from_provider(hard_ceiling, &address, &size, &reserved);
    if (status == EFI_SUCCESS) return publish(address, size, reserved, out);
    if (status != EFI_NOT_FOUND) return status;

    if (!loaded) return EFI_SUCCESS;
    status = stub_read_files_from_option(loaded, kInitrdKey, kInitrdKeyBytes, soft_ceiling,
                                         hard_ceiling, &address, &size);
    if (status == EFI_NOT_READY || status == EFI_UNSUPPORTED) return EFI_SUCCESS;
    if (efi_is_error(status)) return status;
    stub_log(STUB_LOG_INFO "Loaded initrd from command line option\n");
    return publish(address, size, size, out);
}

}  // namespace

EFI_STATUS stub_fetch_initrd(EFI_LOADED_IMAGE_PROTOCOL* loaded, uint64_t soft_ceiling,
                             uint64_t hard_ceiling, InitrdLocationTable** out) {
    if (opt_noinitrd) return EFI_SUCCESS;
    const EFI_STATUS status = fetch(loaded, soft_ceiling, hard_ceiling, out);
    if (efi_is_error(status)) stub_log(STUB_LOG_ERROR "ERROR: Failed to load initrd: 0x%lx\n", status);
    return status;
}
