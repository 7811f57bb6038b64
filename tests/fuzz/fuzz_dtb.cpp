// Fuzzes the device-tree handover with a "dtb=" file of arbitrary bytes:
// secure boot off, the file on the image's volume, the whole handover
// through stub_finalize_boot_tree under sim::run_to_kernel, a fresh
// simulated firmware per input. The first byte chooses opt_novamap,
// opt_nokaslr, a random-number protocol, the command line and whether the
// bytes come as two files; the second where they are split; the rest are
// the file's bytes.
//
// The handover must either enter the kernel with a valid tree (its header
// good, no memory reservations, "/chosen" holding the boot parameters with
// the final memory map filled in, and, where the source's structure was
// sound, a sound structure) holding nothing but what the kernel keeps, or
// return EFI_LOAD_ERROR with everything released and boot services never
// left. A source whose header is bad, whose total size exceeds the bytes or
// whose reservation map runs past its end must fail; a sound one must enter.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "efi/guids.h"
#include "firmware/console.h"
#include "firmware/memory.h"
#include "firmware/system_table.h"
#include "handover/tree.h"
#include "inputs/options.h"
#include "libfdt.h"
#include "tests/sim/files.h"
#include "tests/fuzz/fuzz_firmware.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/sim/firmware.h"
#include "tests/sim/kernel_fake.h"
#include "tests/sim/rng_fake.h"
#include "tests/sim/tree_props.h"

namespace {

using fuzz::fail;
using sim::Bytes;

constexpr uint64_t kKernel = 0x48000000;  // only handed on to the jump
constexpr uint64_t kTreeBuffer = 0x200000;
constexpr EFI_GUID kVolumeGuid = {0x3c4d5e6f, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 9}};
const Bytes kSeed = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07, 0x18};

// Every node and property in order, each property's name a string of the
// strings block, up to the end tag: what a kernel walks.
bool sound(const void* fdt) {
    int depth = 0;
    int node = 0;
    for (;;) {
        if (!fdt_get_name(fdt, node, nullptr)) return false;
        int prop;
        fdt_for_each_property_offset(prop, fdt, node) {
            const char* name = nullptr;
            int length = 0;
            if (!fdt_getprop_by_offset(fdt, prop, &name, &length) || !name) return false;
        }
        if (prop != -FDT_ERR_NOTFOUND) return false;
        node = fdt_next_node(fdt, node, &depth);
        if (node < 0) return false;  // the end came before the root closed
        if (depth < 0) {             // the root closed: the end tag must follow
            int next = 0;
            return fdt_next_tag(fdt, node, &next) == FDT_END;
        }
    }
}

void expect_prop(const void* fdt, const char* name, size_t length, uint64_t value) {
    const sim::Prop p = sim::chosen_prop(fdt, name);
    if (p.bytes.size() != length || p.be() != value) {
        std::fprintf(stderr, "\"%s\": %zu bytes, 0x%llx\n", name, p.bytes.size(),
                     static_cast<unsigned long long>(p.be()));
        fail("a /chosen property is wrong");
    }
}

// What the source, the files' bytes back to back, requires of the handover.
struct Source {
    bool must_fail = false;
    bool must_enter = false;
};

Source judge(const Bytes& bytes) {
    Source s;
    if (bytes.empty()) {  // nothing loaded: an empty tree is made
        s.must_enter = true;
        return s;
    }
    // Header fields past the file are read from what follows it in its
    // pages; any such read means a header longer than the file, so the
    // source fails however those bytes are set. Zeros stand for them here.
    Bytes padded = bytes;
    if (padded.size() < 64) padded.resize(64, 0);
    const bool header = fdt_check_header(padded.data()) == 0;
    const uint32_t total = fdt_totalsize(padded.data());
    // A reservation map that runs past the tree's end cannot be copied.
    s.must_fail = !header || total > bytes.size() || fdt_num_mem_rsv(padded.data()) < 0;
    s.must_enter = !s.must_fail && fdt_version(padded.data()) == 17 &&
                   fdt_last_comp_version(padded.data()) == 16 && sound(padded.data());
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return -1;
    const uint8_t flags = data[0];
    const Bytes file(data + 2, data + size);
    const bool novamap = flags & 1, nokaslr = flags & 2, rng_present = flags & 4;
    const bool two_files = flags & 0x20;
    const char* const lines[] = {"console=ttyAMA0", "", "root=/dev/vda dtb=t.dtb", "quiet"};
    const std::string command_line = lines[flags >> 3 & 3];
    const size_t split = two_files ? file.size() * data[1] / 256 : file.size();
    const Source source = judge(file);

    sim::Firmware fw(16ull << 20);
    stub_system_table_ref = fw.system_table();
    stub_log_threshold = 10;
    opt_novamap = novamap;
    opt_nokaslr = nokaslr;
    sim::FakeVolume volume;
    sim::FakeRng rng;
    sim::install_locate_device_path();
    fw.loaded_image.DeviceHandle = volume.install(sim::vendor_hardware_node(kVolumeGuid));
    rng.bytes = kSeed;
    if (rng_present) rng.install(fw);
    volume.add(u"t.dtb", Bytes(file.begin(), file.begin() + static_cast<long>(split)));
    volume.add(u"u.dtb", Bytes(file.begin() + static_cast<long>(split), file.end()));
    fw.set_load_options(two_files ? u"dtb=t.dtb dtb=u.dtb" : u"dtb=t.dtb");

    const sim::KernelOutcome out = sim::run_to_kernel([&] {
        return stub_finalize_boot_tree(fw.image_handle(), &fw.loaded_image, kKernel, command_line.c_str());
    });

    fuzz::expect_no_misuse(fw);
    if (volume.open_handles() != 0) fail("a file left open");
    const std::string console = fw.console_text();
    if (!out.entered) {
        if (source.must_enter) fail("a sound tree did not reach the kernel");
        if (out.status != EFI_LOAD_ERROR) fail("failure status is not EFI_LOAD_ERROR");
        if (fw.count(sim::Call::ExitBootServices) != 0) fail("boot services left on a failure");
        fuzz::expect_nothing_held(fw, "something held after the failure");
        const std::string last = "EFI stub: ERROR: Failed to update FDT and exit boot services\r\n";
        if (console.size() < last.size() || console.compare(console.size() - last.size(), last.size(), last) != 0)
            fail("the failure's last message is missing");
        return 0;
    }

    if (source.must_fail) fail("a bad or truncated tree reached the kernel");
    if (!fw.boot_services_exited()) fail("entered without leaving boot services");
    if (out.kernel.entry != kKernel || out.kernel.x[1] || out.kernel.x[2] || out.kernel.x[3])
        fail("kernel entered wrongly");
    const uint64_t tree = out.kernel.x[0];
    const void* fdt = reinterpret_cast<const void*>(tree);

    // Held now: the tree buffer and the source's pages; the runtime map and
    // the final memory map in pools.
    const auto pages = fw.pages();
    bool in_buffer = false;
    uint64_t page_bytes = 0;
    for (const sim::PageBlock& b : pages) {
        in_buffer |= b.start == tree && b.pages * 4096 == kTreeBuffer && b.type == EfiLoaderData;
        page_bytes += b.pages * 4096;
    }
    const uint64_t source_pages = (file.size() + STUB_ALLOC_UNIT - 1) & ~(STUB_ALLOC_UNIT - 1);
    if (!in_buffer || page_bytes != kTreeBuffer + source_pages) fail("pages held are not the tree's and the source's");
    const MemoryMapRecord* map = static_cast<const MemoryMapRecord*>(fw.table(MEMORY_MAP_TABLE_GUID));
    if (!map) fail("no final memory map");
    if (fw.pools().size() != (novamap ? 1u : 2u)) fail("pools held are not the maps'");

    if (fdt_check_header(fdt) != 0 || fdt_totalsize(fdt) > kTreeBuffer) fail("the kernel's header is bad");
    if (fdt_num_mem_rsv(fdt) != 0) fail("memory reservations left");
    if (source.must_enter && !sound(fdt)) fail("a sound source gave an unsound tree");
    if (!command_line.empty() && sim::chosen_prop(fdt, "bootargs").text() != command_line + '\0')
        fail("bootargs is not the command line");
    expect_prop(fdt, "tovra,uefi-system-table", 8, reinterpret_cast<uint64_t>(fw.system_table()));
    expect_prop(fdt, "tovra,uefi-mmap-start", 8, reinterpret_cast<uint64_t>(map + 1));
    expect_prop(fdt, "tovra,uefi-mmap-size", 4, map->map_size & 0xffffffff);
    expect_prop(fdt, "tovra,uefi-mmap-desc-size", 4, map->descriptor_size & 0xffffffff);
    expect_prop(fdt, "tovra,uefi-mmap-desc-ver", 4, map->descriptor_version);
    if (!nokaslr && rng_present && sim::chosen_prop(fdt, "kaslr-seed").bytes != kSeed) fail("kaslr-seed is not the random bytes");
    if (file.empty() && (nokaslr || !rng_present) && sim::chosen_prop(fdt, "kaslr-seed").present)
        fail("kaslr-seed without random bytes");

    // What the kernel keeps, given back so that the firmware closes.
    fw.release_all({MEMORY_MAP_TABLE_GUID});
    return 0;
}
