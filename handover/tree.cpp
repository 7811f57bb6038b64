// The device-tree handover: chooses the kernel's tree, copies it into a
// buffer of its own, writes the boot parameters into "/chosen", then leaves
// boot services and enters the kernel.
#include "handover/tree.h"

#include <string.h>

#include "efi/guids.h"
#include "firmware/console.h"
#include "firmware/memory.h"
#include "firmware/system_table.h"
#include "handover/exit.h"
#include "inputs/files.h"
#include "inputs/options.h"
#include "inputs/random.h"
#include "inputs/secure_boot.h"
#include "libfdt.h"

namespace {

// Also the room libfdt is given, so the tree and the properties added before fdt_pack must fit in
// these 2 MiB.
constexpr uint64_t kTreeBufferSize = 0x200000;
// stub_alloc_pages_below lowers this to STUB_ADDRESS_CEILING, so there it means anywhere below
// 2^48.
constexpr uint64_t kNoCeiling = ~0ull;
constexpr CHAR16 kDtbKey[] = u"dtb=";
// Four UTF-16 units of two bytes, 4 * 2 = 8, without the terminator's two.
constexpr int kDtbKeyBytes = 8;
static_assert(sizeof kDtbKey == kDtbKeyBytes + 2);

// Writes the copy of the source (or an empty tree) and the "/chosen"
// properties into the buffer; false when the tree cannot be built there.
bool build_tree(void* fdt, const void* source, uint64_t source_size, const char* command_line) {
    if (source) {
        if (fdt_check_header(source) != 0) {
            stub_log(STUB_LOG_ERROR "ERROR: Device Tree header not valid!\n");
            return false;
        }
        // The header's second big-endian word is the tree's total size: bytes 00 01 20 00 give
        // 0x12000. A source_size of 0 skips the comparison.
        const uint32_t total = stub_read_be32(static_cast<const uint8_t*>(source) + 4);
        if (source_size != 0 && source_size < total) {
            stub_log(STUB_LOG_ERROR "ERROR: Truncated device tree! foo!\n");
            return false;
        }
        // The copy and the pack take the reservation map's length on trust:
        // one that runs past the tree's end would have them move a negative
        // length.
        if (fdt_num_mem_rsv(source) < 0) return false;
        // Besides copying, this sets the copy's total size to the whole buffer, which gives the
        // fdt_setprop calls below room to grow it.
        if (fdt_open_into(source, fdt, kTreeBufferSize) != 0) return false;
    } else {
        if (fdt_create_empty_tree(fdt, kTreeBufferSize) != 0) return false;
        const int root = fdt_path_offset(fdt, "/");
        // Two 32-bit cells each, so the empty tree's addresses and sizes are 64 bits wide.
        fdt_setprop_u32(fdt, root, "#address-cells", 2);
        fdt_setprop_u32(fdt, root, "#size-cells", 2);
    }

    // The kernel learns of reserved memory from the firmware's map instead.
    for (int n = fdt_num_mem_rsv(fdt); n >= 1; n--) fdt_del_mem_rsv(fdt, n - 1);

    int node = fdt_subnode_offset(fdt, 0, "chosen");
    if (node < 0) node = fdt_add_subnode(fdt, 0, "chosen");
    if (node < 0) return false;
    // An empty command line leaves any bootargs the source tree already carries. Otherwise the
    // text replaces them, stored with its NUL, hence the + 1.
    if (command_line[0] != '\0' &&
        fdt_setprop(fdt, node, "bootargs", command_line, static_cast<int>(strlen(command_line) + 1)))
        return false;

    // The placeholders have their final lengths: the exit fills them in place.
    node = fdt_subnode_offset(fdt, 0, "chosen");
    // Only the system table's address is final here. The all-ones values stand until
    // stub_on_final_memory_map overwrites them; its in-place setters fail on a missing property or
    // another length, which would stop the exit.
    if (fdt_setprop_u64(fdt, node, "tovra,uefi-system-table",
                        reinterpret_cast<uint64_t>(stub_system_table_ref)) ||
        fdt_setprop_u64(fdt, node, "tovra,uefi-mmap-start", ~0ull) ||
        fdt_setprop_u32(fdt, node, "tovra,uefi-mmap-size", ~0u) ||
        fdt_setprop_u32(fdt, node, "tovra,uefi-mmap-desc-size", ~0u) ||
        fdt_setprop_u32(fdt, node, "tovra,uefi-mmap-desc-ver", ~0u))
        return false;

    if (!opt_nokaslr) {
        uint8_t seed[8];
        // Getting no random bytes is not an error: the tree goes on without a new seed. Only a
        // seed that cannot be stored fails the build.
        if (efi_get_random_bytes(sizeof seed, seed) == EFI_SUCCESS &&
            fdt_setprop(fdt, node, "kaslr-seed", seed, sizeof seed))
            return false;
    }
    // Cuts the total size down to the contents. The spare room is gone afterwards, so later
    // changes must keep property lengths.
    fdt_pack(fdt);
    return true;
}

}  // namespace

// Reads bytewise, so the address needs no alignment. Widening before the shift keeps a first byte
// of 0x80 or more out of int's sign bit.
uint32_t stub_read_be32(const void* address) {
    const uint8_t* p = static_cast<const uint8_t*>(address);
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Null covers both a missing table and a bad header, and size is written only along with a tree.
// The result is the firmware's own table, not a copy.
const void* stub_find_firmware_tree(uint64_t* size) {
    const void* tree = stub_lookup_vendor_table(EFI_DTB_TABLE_GUID);
    if (!tree) return nullptr;
    if (fdt_check_header(tree) != 0) {
        stub_log(STUB_LOG_ERROR "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
        return nullptr;
    }
    *size = stub_read_be32(static_cast<const uint8_t*>(tree) + 4);
    return tree;
}

// Returns only on failure, since the jump into the kernel does not come back. Once the runtime map
// buffer exists, ok carries a failure past the remaining steps to the shared cleanup.
EFI_STATUS stub_finalize_boot_tree(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL* loaded,
                                   uint64_t image_base, const char* command_line) {
    FinalMapContext context = {};
    uint64_t descriptor_size = 0;
    uint32_t descriptor_version = 0;
    // Allocated this early because an allocation after the final map is read could make its key
    // stale.
    if (!opt_novamap) {
        const EFI_STATUS status = stub_alloc_runtime_map_buffer(
            &context.runtime_map, &context.runtime_map_size, &descriptor_size, &descriptor_version);
        if (efi_is_error(status)) {
            stub_log(STUB_LOG_ERROR "ERROR: Unable to retrieve UEFI memory map.\n");
            stub_log(STUB_LOG_ERROR "ERROR: Failed to update FDT and exit boot services\n");
            return status;
        }
    }

    uint64_t source_address = 0, source_size = 0;
    const void* source = nullptr;
    bool source_from_files = false;
    uint64_t tree = 0;
    bool ok = true;

    if (stub_query_secure_boot_state() == SECURE_BOOT_DISABLED) {
        const EFI_STATUS status = stub_read_files_from_option(
            loaded, kDtbKey, kDtbKeyBytes, kNoCeiling, kNoCeiling, &source_address, &source_size);
        // EFI_NOT_READY is no failure: source stays null and the firmware's tree is tried next.
        // Other errors end the handover.
        if (status == EFI_SUCCESS) {
            source = reinterpret_cast<const void*>(source_address);
            source_from_files = true;
        } else if (status != EFI_NOT_READY) {
            stub_log(STUB_LOG_ERROR "ERROR: Failed to load device tree!\n");
            ok = false;
        }
    } else if (strstr(command_line, "dtb=")) {
        stub_log(STUB_LOG_ERROR "ERROR: Ignoring DTB from command line.\n");
    }

    if (ok) {
        if (source) {
            stub_log(STUB_LOG_INFO "Using DTB from command line\n");
        } else if ((source = stub_find_firmware_tree(&source_size))) {
            stub_log(STUB_LOG_INFO "Using DTB from configuration table\n");
        } else {
            stub_log(STUB_LOG_INFO "Generating empty DTB\n");
        }
        stub_log(STUB_LOG_INFO "Exiting boot services...\n");

        if (efi_is_error(stub_alloc_pages_below(kTreeBufferSize, &tree, kNoCeiling))) {
            stub_log(STUB_LOG_ERROR "ERROR: Unable to allocate memory for new device tree.\n");
            ok = false;
        }
    }

    if (ok && !build_tree(reinterpret_cast<void*>(tree), source, source_size, command_line)) {
        stub_log(STUB_LOG_ERROR "ERROR: Unable to construct new device tree.\n");
        ok = false;
    }

    if (ok) {
        context.device_tree = tree;
        // The context must be complete by now: the callback reads the tree and runtime map from
        // it, and runs again if the first exit attempt finds the map key stale.
        if (efi_is_error(stub_leave_boot_services(image, &context, stub_on_final_memory_map))) {
            stub_log(STUB_LOG_ERROR "ERROR: Exit boot services failed.\n");
            ok = false;
        }
    }

    if (ok) {
        stub_switch_to_virtual_map(&context, descriptor_size, descriptor_version);
        stub_jump_to_kernel(image_base, tree);
    }

    // tree is nonzero only once its allocation succeeded. Of the sources, only one loaded from
    // files is released; the firmware's table is left alone.
    if (tree) stub_release_pages(kTreeBufferSize, tree);
    if (source_from_files) stub_release_pages(source_size, source_address);
    if (!opt_novamap) stub_bs()->FreePool(context.runtime_map);
    stub_log(STUB_LOG_ERROR "ERROR: Failed to update FDT and exit boot services\n");
    return EFI_LOAD_ERROR;
}
