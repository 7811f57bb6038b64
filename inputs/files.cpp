// Files named in the raw load options: each name after the key is read whole
// from a UEFI file system, and all of them lie back to back in one block of
// 64 KiB-aligned loader-data pages.
//
// Sizes come from the file system and names from the command line, so no
// size is trusted to fit: a file that could never be allocated fails as an
// allocation, a Read that breaks its contract fails as a read, and a
// converted device path's file node must fit the name field it is copied to.
#include "inputs/files.h"

#include <stddef.h>
#include <string.h>

#include "efi/guids.h"
#include "efi/protocols.h"
#include "firmware/console.h"
#include "firmware/memory.h"
#include "firmware/system_table.h"

EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* stub_device_path_from_text;

namespace {

// The name is assembled in the information record's FileName field, which
// GetInfo fills later: 256 units, so at most 255 and the terminator.
constexpr int32_t kNameUnits = 256;
constexpr int32_t kNameBytes = kNameUnits * 2;
constexpr UINTN kInfoBytes = offsetof(EFI_FILE_INFO, FileName) + kNameBytes;
static_assert(kInfoBytes == 592);

// No block at or below the 2^48 - 1 ceiling can hold more than this; with
// totals kept below it neither their sum nor its rounding can wrap.
constexpr uint64_t kMaxTotal = STUB_ADDRESS_CEILING + 1;

constexpr uint16_t kNodeHeaderBytes = 4;

union FileInfoBuffer {
    EFI_FILE_INFO info;
    uint8_t bytes[kInfoBytes];
};

CHAR16* name_of(FileInfoBuffer* buffer) {
    return reinterpret_cast<CHAR16*>(buffer->bytes + offsetof(EFI_FILE_INFO, FileName));
}

// The gathered files: their pages (none while total is 0) and byte count.
struct Gathered {
    uint64_t address;
    uint64_t total;
};

// The first position at which the key starts and at least one unit follows
// it, or -1. No token boundaries: the key matches inside words too.
int32_t find_key(const CHAR16* options, int32_t count, const CHAR16* key, int key_bytes) {
    const int32_t key_units = key_bytes / 2;
    if (key_units >= count) return -1;
    for (int32_t at = 0; at + key_units < count; at++)
        if (memcmp(options + at, key, key_bytes) == 0) return at;
    return -1;
}

// Copies the name that starts at options, after any '\' or '/', into name
// and closes it; returns the units consumed. A space, LF or U+0000 ends it
// and is consumed; after 255 units the rest is left to the next search.
int32_t take_name(const CHAR16* options, int32_t count, CHAR16* name) {
    int32_t at = 0;
    while (at < count && (options[at] == u'\\' || options[at] == u'/')) at++;
    int32_t length = 0;
    while (at < count && length < kNameUnits - 1) {
        const CHAR16 unit = options[at++];
        if (unit == 0 || unit == u'\n' || unit == u' ') break;
        name[length++] = unit;
    }
    name[length] = 0;
    return at;
}

// Puts the PathName of a media file-path node in place of the name. False
// when the node is of another kind, or its Length cannot be a file-path
// node's that fits the field (below its header, or a name of more than 255
// units); a name without a terminator ends where the node does.
bool take_node_name(const EFI_DEVICE_PATH_PROTOCOL* node, CHAR16* name) {
    if (node->Type != MEDIA_DEVICE_PATH || node->SubType != MEDIA_FILEPATH_DP) return false;
    const uint16_t length = static_cast<uint16_t>(node->Length[0] | node->Length[1] << 8);
    if (length < kNodeHeaderBytes || length - kNodeHeaderBytes > kNameBytes) return false;
    // Nodes are byte-packed: the units may lie at any address.
    const uint8_t* path = reinterpret_cast<const uint8_t*>(node) + kNodeHeaderBytes;
    const int32_t units = (length - kNodeHeaderBytes) / 2;
    int32_t copied = 0;
    for (; copied < units; copied++) {
        CHAR16 unit;
        memcpy(&unit, path + copied * 2, sizeof unit);
        if (unit == 0) break;
        if (copied == kNameUnits - 1) return false;
        name[copied] = unit;
    }
    name[copied] = 0;
    return true;
}

// Opens the volume's root; a failure is reported.
EFI_STATUS open_volume(void* volume, EFI_FILE_PROTOCOL** root) {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*>(volume);
    const EFI_STATUS status = fs->OpenVolume(fs, root);
    if (efi_is_error(status)) stub_log(STUB_LOG_ERROR "ERROR: Failed to open volume\n");
    return status;
}

// The device-path route: when the name, read as a text device path, names
// a volume, opens that volume's root and takes the file name from the path.
// Returns false when the caller must try the image's own volume instead;
// otherwise *status tells how the route ended.
bool open_named_volume(CHAR16* name, EFI_FILE_PROTOCOL** root, EFI_STATUS* status) {
    EFI_BOOT_SERVICES* bs = stub_bs();
    if (!stub_device_path_from_text) {
        void* found = nullptr;
        if (efi_is_error(
                bs->LocateProtocol(&EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, nullptr, &found)))
            return false;
        stub_device_path_from_text = static_cast<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL*>(found);
        if (!stub_device_path_from_text) return false;
    }
    EFI_DEVICE_PATH_PROTOCOL* converted = stub_device_path_from_text->ConvertTextToDevicePath(name);
    if (!converted) return false;

    bool settled = false;
    EFI_DEVICE_PATH_PROTOCOL* rest = converted;
    EFI_HANDLE handle = nullptr;
    void* volume = nullptr;
    if (!efi_is_error(
            bs->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &rest, &handle)) &&
        !efi_is_error(bs->HandleProtocol(handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &volume))) {
        settled = true;
        if (!take_node_name(rest, name)) {
            stub_log(STUB_LOG_WARNING "WARNING: Unexpected device path node type: (%x, %x)\n",
                     rest->Type, rest->SubType);
            *status = EFI_LOAD_ERROR;
        } else {
            *status = open_volume(volume, root);
            // The name taken from the node stays for the image's volume.
            if (efi_is_error(*status))
                settled = *status != EFI_NOT_FOUND && *status != EFI_UNSUPPORTED;
        }
    }
    // The path as converted, not the remainder LocateDevicePath left.
    bs->FreePool(converted);
    return settled;
}

// The root of the volume the name is to be opened on; the name may be
// replaced by the one a device path carries.
EFI_STATUS open_root(EFI_LOADED_IMAGE_PROTOCOL* loaded, CHAR16* name, EFI_FILE_PROTOCOL** root) {
    EFI_STATUS status = EFI_SUCCESS;
    if (open_named_volume(name, root, &status)) return status;

    void* volume = nullptr;
    status = stub_bs()->HandleProtocol(loaded->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                       &volume);
    if (efi_is_error(status)) {
        stub_log(STUB_LOG_ERROR "ERROR: Failed to handle fs_proto\n");
        return status;
    }
    return open_volume(volume, root);
}

// Makes the gathered pages hold total bytes: a new block for the whole total
// only when its 64 KiB rounding grows, the old data copied once into it.
EFI_STATUS make_room(Gathered* files, uint64_t total, uint64_t soft_ceiling,
                     uint64_t hard_ceiling) {
    if (stub_alloc_units(total) <= stub_alloc_units(files->total)) {
        files->total = total;
        return EFI_SUCCESS;
    }
    uint64_t address = 0;
    EFI_STATUS status;
    if (soft_ceiling < hard_ceiling) {
        status = stub_alloc_pages_below(total, &address, soft_ceiling);
        if (status == EFI_OUT_OF_RESOURCES)
            status = stub_alloc_pages_below(total, &address, hard_ceiling);
    } else {
        status = stub_alloc_pages_below(total, &address, hard_ceiling);
    }
    if (efi_is_error(status)) return status;
    if (files->total != 0) {
        memmove(reinterpret_cast<void*>(address), reinterpret_cast<const void*>(files->address),
                files->total);
        stub_release_pages(files->total, files->address);
    }
    files->address = address;
    files->total = total;
    return EFI_SUCCESS;
}

// Reads exactly size bytes to address. Read may deliver less than asked, but
// a success with no byte would never end, and a report of more than asked
// would carry the next read past the block.
EFI_STATUS read_exactly(EFI_FILE_PROTOCOL* file, uint64_t address, uint64_t size) {
    uint64_t done = 0;
    while (done < size) {
        const UINTN asked = size - done;
        UINTN got = asked;
        const EFI_STATUS status = file->Read(file, &got, reinterpret_cast<void*>(address + done));
        if (efi_is_error(status)) return status;
        if (got == 0) return EFI_END_OF_FILE;
        if (got > asked) return EFI_PROTOCOL_ERROR;
        done += got;
    }
    return EFI_SUCCESS;
}

// Appends the open file to the gathered ones.
EFI_STATUS append_file(EFI_FILE_PROTOCOL* file, FileInfoBuffer* info, uint64_t soft_ceiling,
                       uint64_t hard_ceiling, Gathered* files) {
    UINTN info_size = kInfoBytes;
    EFI_STATUS status = file->GetInfo(file, &EFI_FILE_INFO_GUID, &info_size, info);
    if (efi_is_error(status)) {
        stub_log(STUB_LOG_ERROR "ERROR: Failed to get file info\n");
        return status;
    }

    const uint64_t offset = files->total;
    const uint64_t file_size = info->info.FileSize;
    status = file_size > kMaxTotal - offset
                 ? EFI_OUT_OF_RESOURCES
                 : make_room(files, offset + file_size, soft_ceiling, hard_ceiling);
    if (efi_is_error(status)) {
        stub_log(STUB_LOG_ERROR "ERROR: Failed to allocate memory for files\n");
        return status;
    }

    status = read_exactly(file, files->address + offset, file_size);
    if (efi_is_error(status)) stub_log(STUB_LOG_ERROR "ERROR: Failed to read file\n");
    return status;
}

// One named file, from opening its volume to closing it again.
EFI_STATUS load_file(EFI_LOADED_IMAGE_PROTOCOL* loaded, FileInfoBuffer* info, uint64_t soft_ceiling,
                     uint64_t hard_ceiling, Gathered* files) {
    CHAR16* name = name_of(info);
    EFI_FILE_PROTOCOL* root = nullptr;
    EFI_STATUS status = open_root(loaded, name, &root);
    if (efi_is_error(status)) return status;

    for (CHAR16* unit = name; *unit; unit++)
        if (*unit == u'/') *unit = u'\\';
    EFI_FILE_PROTOCOL* file = nullptr;
    status = root->Open(root, &file, name, EFI_FILE_MODE_READ, 0);
    if (efi_is_error(status)) {
        stub_log(STUB_LOG_ERROR "ERROR: Failed to open file: %ls\n", name);
    } else {
        status = append_file(file, info, soft_ceiling, hard_ceiling, files);
        file->Close(file);
    }
    root->Close(root);
    return status;
}

}  // namespace

EFI_STATUS stub_read_files_from_option(EFI_LOADED_IMAGE_PROTOCOL* loaded, const CHAR16* key,
                                       int key_bytes, uint64_t soft_ceiling, uint64_t hard_ceiling,
                                       uint64_t* address, uint64_t* size) {
    if (!address || !size) return EFI_INVALID_PARAMETER;

    const void* options = loaded->LoadOptions;
    uint32_t options_size = loaded->LoadOptionsSize;
    stub_load_options_hook(&options, &options_size);
    const CHAR16* cursor = static_cast<const CHAR16*>(options);
    int32_t remaining = options ? static_cast<int32_t>(options_size / 2) : 0;

    Gathered files = {0, 0};
    EFI_STATUS status = EFI_SUCCESS;
    for (;;) {
        FileInfoBuffer info;
        memset(&info, 0, sizeof info);
        const int32_t at = find_key(cursor, remaining, key, key_bytes);
        if (at < 0) break;
        const int32_t name_start = at + key_bytes / 2;
        const int32_t used =
            name_start + take_name(cursor + name_start, remaining - name_start, name_of(&info));
        cursor += used;
        remaining -= used;

        status = load_file(loaded, &info, soft_ceiling, hard_ceiling, &files);
        if (efi_is_error(status)) break;
    }

    if (efi_is_error(status)) {
        stub_release_pages(files.total, files.address);
        return status;
    }
    *address = files.address;
    *size = files.total;
    return files.total == 0 ? EFI_NOT_READY : EFI_SUCCESS;
}

void stub_load_options_hook(const void**, uint32_t*) {}
