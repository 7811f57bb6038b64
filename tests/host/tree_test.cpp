// The device-tree handover: where the tree comes from, what the kernel's
// copy holds, and what each failure releases.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "efi/guids.h"
#include "firmware/console.h"
#include "firmware/memory.h"
#include "handover/tree.h"
#include "inputs/options.h"
#include "libfdt.h"
#include "tests/sim/files.h"
#include "tests/sim/firmware.h"
#include "tests/sim/fixture.h"
#include "tests/sim/kernel_fake.h"
#include "tests/sim/rng_fake.h"
#include "tests/sim/tree_props.h"

namespace {

using namespace sim;

constexpr uint64_t kKernel = 0x48000000;  // only handed on to the jump
constexpr uint64_t kTreeBuffer = 0x200000;
constexpr EFI_GUID kVolumeGuid = {0x1d2c3b4a, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr char kFailed[] = "EFI stub: ERROR: Failed to update FDT and exit boot services\n";
constexpr char kConstruct[] = "EFI stub: ERROR: Unable to construct new device tree.\n";
const std::vector<uint8_t> kSeed = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07, 0x18};

using Tree = std::vector<uint8_t>;

// A tree made with libfdt: fill adds to an empty one, which is then packed.
Tree make_tree(const std::function<void(void*)>& fill, size_t room = 0x4000) {
    Tree t(room);
    EXPECT_EQ(fdt_create_empty_tree(t.data(), static_cast<int>(room)), 0);
    fill(t.data());
    EXPECT_EQ(fdt_pack(t.data()), 0);
    t.resize(fdt_totalsize(t.data()));
    return t;
}

int chosen_node(void* fdt) {
    const int node = fdt_subnode_offset(fdt, 0, "chosen");
    return node >= 0 ? node : fdt_add_subnode(fdt, 0, "chosen");
}

// A tree naming its source in "/chosen", with what a loader leaves there:
// reservations, a "bootargs", a "kaslr-seed" and the memory-map properties
// at other lengths. extra bytes of padding make it large.
Tree source_tree(const char* source, size_t extra = 0) {
    return make_tree(
        [&](void* fdt) {
            fdt_add_mem_rsv(fdt, 0x50000000, 0x1000);
            fdt_add_mem_rsv(fdt, 0x51000000, 0x2000);
            fdt_add_mem_rsv(fdt, 0x52000000, 0x3000);
            const int node = chosen_node(fdt);
            fdt_setprop_string(fdt, node, "tovra-test,source", source);
            fdt_setprop_string(fdt, node, "bootargs", "from the tree");
            fdt_setprop_u32(fdt, node, "tovra,uefi-mmap-start", 7);
            fdt_setprop_u64(fdt, node, "tovra,uefi-mmap-size", 7);
            fdt_setprop_u64(fdt, node, "kaslr-seed", 0x1111111111111111);
            const int soc = fdt_add_subnode(fdt, 0, "soc");
            fdt_setprop_string(fdt, soc, "compatible", "tovra,test");
            if (extra) {
                std::vector<uint8_t> pad(extra, 0x5c);
                fdt_setprop(fdt, soc, "padding", pad.data(), static_cast<int>(pad.size()));
            }
        },
        0x4000 + extra);
}

std::string text(const std::string& s) { return s + '\0'; }

// What a user sees of these messages by default, at the threshold the image
// starts with: only the error- and warning-level lines.
std::string shown_by_default(const std::string& messages) {
    std::string shown;
    for (size_t at = 0; at < messages.size();) {
        const size_t end = messages.find('\n', at) + 1;
        const std::string line = messages.substr(at, end - at);
        if (line.starts_with("EFI stub: ERROR: ") || line.starts_with("EFI stub: WARNING: "))
            shown += line;
        at = end;
    }
    return shown;
}

// One machine: a fresh firmware with the image on a volume of its own,
// which must end as clean as any host test. Its messages are all shown, as
// with "efi=debug", or (debug false) as the image starts.
struct Machine {
    CaseFirmware fw;
    FakeVolume volume;
    FakeRng rng;
    Tree firmware_tree;
    std::string command_line = "console=ttyAMA0";

    explicit Machine(bool debug = true) {
        if (debug) stub_log_threshold = 10;
        install_locate_device_path();
        fw.loaded_image.DeviceHandle = volume.install(vendor_hardware_node(kVolumeGuid));
        rng.bytes = kSeed;
    }

    void secure_boot(bool on, bool readable = true) {
        const uint32_t attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
        if (!readable) {  // two bytes: the one-byte read fails
            fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, attributes, {1, 0});
        } else if (on) {
            fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, attributes, {1});
            fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE_GUID, attributes, {0});
        }
    }

    // The same text as the load options (what the file loader reads) and as
    // the command line (what the refusal looks for).
    void options(const std::string& line) {
        command_line = line;
        fw.set_load_options(std::u16string(line.begin(), line.end()));
    }

    void firmware(Tree t) {
        firmware_tree = std::move(t);
        fw.set_table(EFI_DTB_TABLE_GUID, firmware_tree.data());
    }

    KernelOutcome run() {
        return run_to_kernel([this] {
            return stub_finalize_boot_tree(fw.image_handle(), &fw.loaded_image, kKernel,
                                           command_line.c_str());
        });
    }

    const MemoryMapRecord* final_map() const {
        return static_cast<const MemoryMapRecord*>(fw.table(MEMORY_MAP_TABLE_GUID));
    }

    // What the kernel keeps after the jump, or a failed exit leaves behind,
    // given back so that the ledger closes.
    void release_all() { fw.release_all({MEMORY_MAP_TABLE_GUID}); }
};

// ---- Where the tree comes from --------------------------------------------------

enum class Secure { Disabled, Enabled, Unknown };
enum class Dtb { Good, Absent, Unopenable };
enum class FwTree { Good, Bad, Absent };

// The messages of a boot from these sources, and the source the kernel's
// tree was copied from (null: an empty tree).
std::string expected_messages(Secure s, Dtb d, FwTree f, const char** source) {
    std::string m;
    *source = nullptr;
    if (s == Secure::Unknown) m += "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\n";
    if (s == Secure::Enabled) m += "EFI stub: UEFI Secure Boot is enabled.\n";
    if (s == Secure::Disabled && d == Dtb::Unopenable)
        return m + "EFI stub: ERROR: Failed to open file: missing.dtb\n"
                   "EFI stub: ERROR: Failed to load device tree!\n" + kFailed;
    if (s == Secure::Disabled && d == Dtb::Good) {
        *source = "file";
        m += "EFI stub: Using DTB from command line\n";
    } else {
        if (s != Secure::Disabled && d != Dtb::Absent)
            m += "EFI stub: ERROR: Ignoring DTB from command line.\n";
        if (f == FwTree::Good) {
            *source = "firmware";
            m += "EFI stub: Using DTB from configuration table\n";
        } else {
            if (f == FwTree::Bad)
                m += "EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n";
            m += "EFI stub: Generating empty DTB\n";
        }
    }
    return m + "EFI stub: Exiting boot services...\n";
}

TEST(Handover, SourceFollowsSecureBootStateFileAndFirmwareTable) {
    for (Secure s : {Secure::Disabled, Secure::Enabled, Secure::Unknown})
        for (Dtb d : {Dtb::Good, Dtb::Absent, Dtb::Unopenable})
            for (FwTree f : {FwTree::Good, FwTree::Bad, FwTree::Absent})
                for (const bool debug : {true, false}) {
                    SCOPED_TRACE(testing::Message() << "secure " << int(s) << ", dtb " << int(d)
                                                    << ", firmware tree " << int(f)
                                                    << (debug ? "" : ", default threshold"));
                    Machine m(debug);
                    if (s != Secure::Disabled) m.secure_boot(true, s == Secure::Enabled);
                    m.volume.add(u"board.dtb", source_tree("file"));
                    m.options(d == Dtb::Good         ? "root=/dev/vda dtb=board.dtb"
                              : d == Dtb::Unopenable ? "dtb=missing.dtb"
                                                     : "root=/dev/vda");
                    if (f != FwTree::Absent) {
                        Tree t = source_tree("firmware");
                        if (f == FwTree::Bad) t[0] ^= 0xff;  // the magic number
                        m.firmware(t);
                    }

                    const KernelOutcome out = m.run();
                    const char* source;
                    const std::string messages = expected_messages(s, d, f, &source);
                    EXPECT_EQ(m.fw.console_lines(), debug ? messages : shown_by_default(messages));
                    if (s != Secure::Disabled) EXPECT_TRUE(m.volume.opened.empty());
                    // The firmware's table is never released nor replaced.
                    if (f != FwTree::Absent)
                        EXPECT_EQ(m.fw.table(EFI_DTB_TABLE_GUID), m.firmware_tree.data());
                    if (s == Secure::Disabled && d == Dtb::Unopenable) {
                        EXPECT_FALSE(out.entered);
                        EXPECT_EQ(out.status, EFI_LOAD_ERROR);
                        EXPECT_EQ(m.fw.count(Call::ExitBootServices), 0);
                        continue;
                    }
                    ASSERT_TRUE(out.entered) << out;
                    const void* tree = reinterpret_cast<const void*>(out.kernel.x[0]);
                    ASSERT_EQ(fdt_check_header(tree), 0);
                    const Prop named = chosen_prop(tree, "tovra-test,source");
                    if (source) {
                        EXPECT_EQ(named.text(), text(source));
                    } else {
                        EXPECT_FALSE(named.present);
                        EXPECT_EQ(tree_prop(tree, "/", "#address-cells").be(), 2u);
                        EXPECT_EQ(tree_prop(tree, "/", "#size-cells").be(), 2u);
                        EXPECT_EQ(tree_prop(tree, "/", "#size-cells").bytes.size(), 4u);
                    }
                    m.release_all();
                }
}

// ---- What the kernel's tree holds -------------------------------------------------

TEST(Handover, KernelTreeHoldsTheBootParameters) {
    for (const bool from_file : {false, true}) {
        SCOPED_TRACE(from_file ? "dtb= file" : "firmware tree");
        Machine m;
        m.rng.install(m.fw);
        if (from_file) {
            m.volume.add(u"board.dtb", source_tree("file"));
            m.options("console=ttyAMA0 dtb=board.dtb");
        } else {
            m.firmware(source_tree("firmware"));
        }
        const KernelOutcome out = m.run();
        ASSERT_TRUE(out.entered) << out;
        EXPECT_EQ(out.kernel.entry, kKernel);
        EXPECT_EQ(out.kernel.x[1], 0u);
        EXPECT_EQ(out.kernel.x[2], 0u);
        EXPECT_EQ(out.kernel.x[3], 0u);

        // x0 is the 2 MiB buffer of the handover's own, not the source.
        const uint64_t buffer = out.kernel.x[0];
        EXPECT_EQ(buffer % 0x10000, 0u);
        bool in_buffer = false;
        for (const PageBlock& b : m.fw.pages())
            in_buffer |= b.start == buffer && b.pages == kTreeBuffer / 4096 && b.type == EfiLoaderData;
        EXPECT_TRUE(in_buffer);
        const void* tree = reinterpret_cast<const void*>(buffer);
        EXPECT_EQ(fdt_num_mem_rsv(tree), 0);
        EXPECT_LT(fdt_totalsize(tree), 0x4000u);  // packed
        EXPECT_EQ(tree_prop(tree, "/soc", "compatible").text(), text("tovra,test"));

        EXPECT_EQ(chosen_prop(tree, "bootargs").text(), text(m.command_line));
        const Prop table = chosen_prop(tree, "tovra,uefi-system-table");
        EXPECT_EQ(table.bytes.size(), 8u);
        EXPECT_EQ(table.be(), reinterpret_cast<uint64_t>(&m.fw.st));

        // The placeholders hold the final map, at their final lengths.
        const MemoryMapRecord* map = m.final_map();
        ASSERT_NE(map, nullptr);
        const struct {
            const char* name;
            size_t length;
            uint64_t value;
        } geometry[] = {
            {"tovra,uefi-mmap-start", 8, reinterpret_cast<uint64_t>(map + 1)},
            {"tovra,uefi-mmap-size", 4, map->map_size},
            {"tovra,uefi-mmap-desc-size", 4, map->descriptor_size},
            {"tovra,uefi-mmap-desc-ver", 4, map->descriptor_version},
        };
        for (const auto& g : geometry) {
            const Prop p = chosen_prop(tree, g.name);
            EXPECT_EQ(p.bytes.size(), g.length) << g.name;
            EXPECT_EQ(p.be(), g.value) << g.name;
        }
        // The seed's bytes exactly as the firmware produced them.
        EXPECT_EQ(chosen_prop(tree, "kaslr-seed").bytes, kSeed);
        m.release_all();
    }
}

TEST(Handover, WhatTheSourceKeepsWhenNothingReplacesIt) {
    struct Case {
        const char* name;
        bool empty_line, nokaslr, rng, source;
        const char* bootargs;  // null: none
        bool source_seed;      // the tree's own "kaslr-seed" survives
    } cases[] = {
        {"empty line keeps the tree's bootargs", true, false, true, true, "from the tree", false},
        {"nokaslr keeps the tree's seed", false, true, true, true, "console=ttyAMA0", true},
        {"no random bytes keep the tree's seed", false, false, false, true, "console=ttyAMA0", true},
        {"empty tree, empty line, nokaslr", true, true, true, false, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        if (c.rng) m.rng.install(m.fw);
        if (c.empty_line) m.command_line = "";
        opt_nokaslr = c.nokaslr;
        if (c.source) m.firmware(source_tree("firmware"));
        const KernelOutcome out = m.run();
        ASSERT_TRUE(out.entered) << out;
        const void* tree = reinterpret_cast<const void*>(out.kernel.x[0]);
        const Prop bootargs = chosen_prop(tree, "bootargs");
        EXPECT_EQ(bootargs.present, c.bootargs != nullptr);
        if (c.bootargs) EXPECT_EQ(bootargs.text(), text(c.bootargs));
        const Prop seed = chosen_prop(tree, "kaslr-seed");
        if (c.source_seed) EXPECT_EQ(seed.be(), 0x1111111111111111u);
        else if (!c.source) EXPECT_FALSE(seed.present);
        // Only the seed asks the random source here, and only without nokaslr.
        EXPECT_EQ(m.rng.requests_of(8), c.rng && !c.nokaslr ? 1u : 0u);
        m.release_all();
    }
}

// ---- Failures and what they release ------------------------------------------------

std::string free_pages(uint64_t pages) { return "FreePages(" + std::to_string(pages) + ")"; }

// The last n page and pool releases, in the order made.
std::vector<std::string> last_releases(const Firmware& fw, size_t n) {
    std::vector<std::string> all;
    for (const Record& r : fw.calls()) {
        if (r.call == Call::FreePages) all.push_back(free_pages(r.args[1]));
        if (r.call == Call::FreePool) all.push_back("FreePool");
    }
    return {all.end() - std::min(n, all.size()), all.end()};
}

TEST(Handover, FailuresReleaseWhatTheHandoverObtained) {
    Tree truncated = source_tree("file");
    const uint32_t claimed = static_cast<uint32_t>(truncated.size() + 64);
    for (int i = 0; i < 4; i++) truncated[4 + i] = static_cast<uint8_t>(claimed >> (24 - 8 * i));
    Tree bad_header = source_tree("file");
    bad_header[0] = 0;
    // A padding property makes the tree 2 MiB less 64 bytes.
    const size_t plain = source_tree("firmware").size();
    const Tree nearly_full = source_tree("firmware", (0x200000 - 64 - plain - 20) & ~size_t{3});
    ASSERT_LE(nearly_full.size(), kTreeBuffer - 64);
    ASSERT_GT(nearly_full.size(), kTreeBuffer - 128);
    // The header is valid, but the reservation map starts 16 bytes before the
    // end of the tree, with no entry of size 0 to end it there.
    Tree open_map = source_tree("file");
    const uint32_t map_at = static_cast<uint32_t>(open_map.size() - 16);
    for (int i = 0; i < 4; i++) open_map[16 + i] = static_cast<uint8_t>(map_at >> (24 - 8 * i));
    ASSERT_EQ(fdt_check_header(open_map.data()), 0);
    ASSERT_LT(fdt_num_mem_rsv(open_map.data()), 0);

    struct Case {
        const char* name;
        Tree file;                // named by "dtb=" when not empty
        Tree firmware;            // the firmware's table when not empty
        Call fail = Call::Count;  // the first call of it fails
        EFI_STATUS with = EFI_DEVICE_ERROR;
        std::string messages;     // after what a boot prints before the tree is built
        EFI_STATUS status = EFI_LOAD_ERROR;
        bool exit_called = false; // the final map stays installed
    };
    const std::string from_file = "EFI stub: Using DTB from command line\nEFI stub: Exiting boot services...\n";
    const std::string from_firmware =
        "EFI stub: Using DTB from configuration table\nEFI stub: Exiting boot services...\n";
    const Case cases[] = {
        {"runtime-map probe", {}, source_tree("firmware"), Call::GetMemoryMap, EFI_DEVICE_ERROR,
         std::string("EFI stub: ERROR: Unable to retrieve UEFI memory map.\n") + kFailed},
        {"runtime-map pool", {}, source_tree("firmware"), Call::AllocatePool, EFI_OUT_OF_RESOURCES,
         std::string("EFI stub: ERROR: Unable to retrieve UEFI memory map.\n") + kFailed,
         EFI_OUT_OF_RESOURCES},
        {"tree buffer", source_tree("file"), {}, Call::AllocatePages, EFI_OUT_OF_RESOURCES,
         from_file + "EFI stub: ERROR: Unable to allocate memory for new device tree.\n" + kFailed},
        {"bad header", bad_header, {}, Call::Count, 0,
         from_file + "EFI stub: ERROR: Device Tree header not valid!\n" + kConstruct + kFailed},
        {"truncated file", truncated, {}, Call::Count, 0,
         from_file + "EFI stub: ERROR: Truncated device tree! foo!\n" + kConstruct + kFailed},
        {"file too large for 2 MiB", source_tree("file", 0x200000), {}, Call::Count, 0,
         from_file + kConstruct + kFailed},
        {"firmware tree too large", {}, source_tree("firmware", 0x200000), Call::Count, 0,
         from_firmware + kConstruct + kFailed},
        // It fits, but the new properties do not.
        {"no room for the properties", {}, nearly_full, Call::Count, 0,
         from_firmware + kConstruct + kFailed},
        {"reservation map running past the file", open_map, {}, Call::Count, 0,
         from_file + kConstruct + kFailed},
        {"reservation map running past the firmware's tree", {}, open_map, Call::Count, 0,
         from_firmware + kConstruct + kFailed},
        {"exit", source_tree("file"), {}, Call::ExitBootServices, EFI_DEVICE_ERROR,
         from_file + "EFI stub: ERROR: Exit boot services failed.\n" + kFailed, EFI_LOAD_ERROR, true},
    };
    // Each case with and without the runtime map, and once as a user sees it
    // by default.
    const struct {
        bool novamap, debug;
    } runs[] = {{false, true}, {true, true}, {false, false}};
    for (const Case& c : cases)
        for (const auto& [novamap, debug] : runs) {
            SCOPED_TRACE(testing::Message() << c.name << (novamap ? ", novamap" : "")
                                            << (debug ? "" : ", default threshold"));
            const bool map_failed = c.fail == Call::GetMemoryMap || c.fail == Call::AllocatePool;
            if (novamap && map_failed) continue;
            Machine m(debug);
            opt_novamap = novamap;
            if (!c.file.empty()) {
                m.volume.add(u"board.dtb", c.file);
                m.options("dtb=board.dtb");
            }
            if (!c.firmware.empty()) m.firmware(c.firmware);
            // The file loader's allocation comes first; fail the tree buffer's.
            if (c.fail != Call::Count)
                m.fw.fail(c.fail, c.with, c.fail == Call::AllocatePages && !c.file.empty() ? 2 : 1);
            const KernelOutcome out = m.run();
            ASSERT_FALSE(out.entered);
            EXPECT_EQ(out.status, c.status);
            EXPECT_EQ(m.fw.console_lines(), debug ? c.messages : shown_by_default(c.messages));
            if (!map_failed) {
                // Given back in reverse: the tree buffer, the "dtb=" pages,
                // the runtime map.
                std::vector<std::string> released;
                if (c.fail != Call::AllocatePages)
                    released.push_back(free_pages(kTreeBuffer / 4096));
                if (!c.file.empty())  // in whole 64 KiB blocks
                    released.push_back(free_pages((c.file.size() + 0xffff) / 0x10000 * 16));
                if (!novamap) released.push_back("FreePool");
                EXPECT_EQ(last_releases(m.fw, released.size()), released) << m.fw.call_log();
            }
            if (novamap) EXPECT_EQ(m.fw.count(Call::GetMemoryMap), c.exit_called ? 2 : 0);
            if (c.exit_called) {
                // From the exit on the final map is the kernel's: it stays.
                ASSERT_NE(m.final_map(), nullptr);
                ASSERT_EQ(m.fw.pools().size(), 1u);
                EXPECT_EQ(m.fw.pools()[0].address, m.final_map());
                EXPECT_TRUE(m.fw.pages().empty());
                m.release_all();
            }
            if (!c.firmware.empty()) EXPECT_EQ(m.fw.table(EFI_DTB_TABLE_GUID), m.firmware_tree.data());
        }
}

TEST(Handover, ReadsTheTreeHeaderBigEndian) {
    const uint8_t bytes[] = {0x12, 0x34, 0x56, 0x78, 0x9a};
    EXPECT_EQ(stub_read_be32(bytes), 0x12345678u);
    EXPECT_EQ(stub_read_be32(bytes + 1), 0x3456789au);  // at any alignment
}

}  // namespace
