/*
 * Serves an initial RAM disk from memory in the usual two calls: one that learns the size, one
 * that fetches the bytes. install() puts the device path and the protocol on the same handle and
 * sets up the path lookup that leads to it.
 */
#include "tests/sim/load_file.h"

#include <algorithm>
#include <type_traits>

#include "efi/guids.h"
#include "tests/sim/files.h"
#include "tests/sim/firmware.h"
#include "tests/sim/member_call.h"

namespace sim {

static_assert(std::is_standard_layout_v<FakeInitrdProvider>);

namespace {

EFI_STATUS load_file(EFI_LOAD_FILE2_PROTOCOL* self, EFI_DEVICE_PATH_PROTOCOL* path,
                     BOOLEAN boot_policy, UINTN* size, VOID* buffer) {
    auto* p = reinterpret_cast<FakeInitrdProvider*>(self);
    // The size is logged as the caller passed it, before the body overwrites it; a null size
    // pointer is logged as 0.
    return member_call(Call::LoadFile, {pointer_arg(path), boot_policy, size ? *size : 0,
                                        pointer_arg(buffer)},
                       [&]() -> EFI_STATUS {
        if (!size) return EFI_INVALID_PARAMETER;
        const bool at_end = path && path->Type == END_DEVICE_PATH_TYPE &&
                            path->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
        if (!at_end || boot_policy) return EFI_INVALID_PARAMETER;
        // The real disk size decides, not reported_size. With a disk of 100 bytes and a reported
        // size of 50, a second call with 50 bytes lands here again.
        if (!buffer || *size < p->disk.size()) {
            *size = p->reported_size.value_or(p->disk.size());
            return p->query_status.value_or(EFI_BUFFER_TOO_SMALL);
        }
        std::copy(p->disk.begin(), p->disk.end(), static_cast<uint8_t*>(buffer));  // an empty disk too
        *size = p->delivered_size.value_or(p->disk.size());
        return EFI_SUCCESS;
    });
}

}  // namespace

FakeInitrdProvider::FakeInitrdProvider() { protocol.LoadFile = load_file; }

void FakeInitrdProvider::install() {
    Firmware& fw = Firmware::current();
    path = device_path({vendor_media_node(INITRD_MEDIA_GUID)});
    const EFI_HANDLE handle = fw.new_handle();
    fw.install_protocol(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, path.data());
    fw.install_protocol(handle, EFI_LOAD_FILE2_PROTOCOL_GUID, &protocol);
    install_locate_device_path();
}

}  // namespace sim
