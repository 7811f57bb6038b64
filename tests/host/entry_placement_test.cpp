// The entry point's random value, alignment and placement of the kernel:
// which slot the kernel gets, what is said, and that a failed placement
// leaves nothing allocated.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "efi/guids.h"
#include "firmware/console.h"
#include "firmware/system_table.h"
#include "inputs/options.h"
#include "tests/sim/firmware.h"
#include "tests/sim/fixture.h"
#include "tests/sim/frame.h"
#include "tests/sim/member_call.h"
#include "tests/sim/payload_fake.h"
#include "tests/sim/rng_fake.h"

// The image's entry point, which the firmware calls.
extern "C" EFI_STATUS stub_unpack_and_boot(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table);

namespace {

using sim::Call;

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;
// Rounds up to 0x130000: 1 MiB and 3 units of 64 KiB.
constexpr uint32_t kKernelSize = 0x123456;
constexpr uint64_t kKernelBlock = 0x130000;

// A real frame, so that the decompression can run wherever it is built.
const std::vector<uint8_t>& kernel_frame() {
    static const std::vector<uint8_t> frame = [] {
        std::vector<uint8_t> kernel(kKernelSize);
        for (size_t i = 0; i < kernel.size(); i++)
            kernel[i] = static_cast<uint8_t>(i * 7 + i / 4096);
        return sim::packed_frame(kernel.data(), kernel.size());
    }();
    return frame;
}

constexpr uint64_t kCeiling = (1ull << 48) - 1;

// The kernel's pages must lie below 2^48. Pages asked for above it are
// refused and recorded as misuse: no host memory backs them.
EFI_STATUS allocate_below_the_ceiling(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type,
                                      UINTN pages, EFI_PHYSICAL_ADDRESS* memory) {
    return sim::member_call(Call::AllocatePages, {type, memory_type, pages, *memory}, [&] {
        sim::Firmware& fw = sim::Firmware::current();
        if (type == AllocateAddress && *memory + pages * 4096 - 1 > kCeiling) {
            fw.error("pages above 2^48 - 1 asked for");
            return EFI_OUT_OF_RESOURCES;
        }
        return fw.allocate_pages(type, memory_type, pages, memory);
    });
}

// The backed memory split in two: the kernel's region below, and a top
// megabyte where the firmware's top-down allocator puts the decompressor's
// workspace but the kernel cannot fit. Slots are then independent of where
// exactly the workspace lands. Last in the map, free memory above 2^48,
// where a placement that ignored the ceiling would find most of its slots.
struct EntryPlacement : sim::EntryTest {
    sim::FakeRng rng;
    uint64_t base = 0;
    uint64_t kernel_region_end = 0;

    void lay_out_map() {
        fw.clear_map();
        fw.add_region(EfiConventionalMemory, base, (kernel_region_end - base) / 4096);
        fw.add_region(EfiConventionalMemory, kernel_region_end, (1 * MiB) / 4096);
        fw.add_region(EfiConventionalMemory, kCeiling + 1, (1024 * MiB) / 4096);
    }

    void SetUp() override {
        base = fw.backed_base();
        kernel_region_end = base + fw.backed_bytes() - 1 * MiB;
        lay_out_map();
        fw.bs.AllocatePages = allocate_below_the_ceiling;
        ASSERT_FALSE(kernel_frame().empty());
        sim::payload() = {kernel_frame().data(), kernel_frame().size(), kKernelSize, 0x10000};
        stub_log_threshold = 10;  // information-level messages shown
    }

    // Each boot starts as loaded, without the system-table reference.
    EFI_STATUS boot() {
        stub_system_table_ref = nullptr;
        const EFI_STATUS status = stub_unpack_and_boot(fw.image_handle(), fw.system_table());
        EXPECT_EQ(stub_system_table_ref, fw.system_table());
        return status;
    }
    // A boot that is refused the device tree's buffer, the first page
    // allocation after the workspace's and the kernel's: the entry then
    // unwinds, and the next case starts from the same memory.
    EFI_STATUS boot_to_the_tree() {
        fw.fail(Call::AllocatePages, EFI_OUT_OF_RESOURCES, fw.count(Call::AllocatePages) + 3);
        const EFI_STATUS status = boot();
        // What the boot sequence leaves installed for a kernel.
        for (const EFI_GUID& g : {MEMRESERVE_TABLE_GUID, BOOT_SEED_TABLE_GUID}) fw.release_table(g);
        return status;
    }

    // Where the kernel's pages were last asked for, or 0 when they never were.
    uint64_t kernel_address() const {
        uint64_t at = 0;
        for (const sim::Record& r : fw.calls_of(Call::AllocatePages))
            if (r.args[0] == AllocateAddress && r.args[1] == EfiLoaderCode) at = r.args[3];
        return at;
    }
    uint64_t last_slot(uint64_t alignment) const {
        return (kernel_region_end - kKernelBlock) & ~(alignment - 1);
    }
};

enum class Rng { Absent, Answers };

struct SeedCase {
    const char* name;
    bool nokaslr;
    Rng rng;
    EFI_STATUS status;  // what GetRNG returns
    bool writes;        // whether it fills the buffer
    uint32_t value;     // what it fills it with
    const char* message;
    uint64_t alignment;
    enum { First, Middle, Last } slot;
};

TEST_F(EntryPlacement, SeedAndAlignmentChooseTheSlot) {
    const SeedCase cases[] = {
        {"random 0", false, Rng::Answers, EFI_SUCCESS, true, 0, nullptr, 64 * KiB, SeedCase::First},
        {"random 2^31", false, Rng::Answers, EFI_SUCCESS, true, 0x80000000, nullptr, 64 * KiB,
         SeedCase::Middle},
        {"random all ones", false, Rng::Answers, EFI_SUCCESS, true, 0xffffffff, nullptr, 64 * KiB,
         SeedCase::Last},
        {"no protocol", false, Rng::Absent, EFI_SUCCESS, false, 0,
         "EFI stub: EFI_RNG_PROTOCOL unavailable\r\n", 64 * KiB, SeedCase::Last},
        {"GetRNG fails", false, Rng::Answers, EFI_DEVICE_ERROR, false, 0,
         "EFI stub: ERROR: efi_get_random_bytes() failed (0x8000000000000007)\r\n", 64 * KiB,
         SeedCase::Last},
        // The placement takes what the failed call left in the buffer.
        {"GetRNG fails after writing", false, Rng::Answers, EFI_NOT_READY, true, 0,
         "EFI stub: ERROR: efi_get_random_bytes() failed (0x8000000000000006)\r\n", 64 * KiB,
         SeedCase::First},
        {"nokaslr", true, Rng::Answers, EFI_SUCCESS, true, 0,
         "EFI stub: KASLR disabled on kernel command line\r\n", 2 * MiB, SeedCase::Last},
    };
    for (const SeedCase& c : cases) {
        SCOPED_TRACE(c.name);
        fw.clear_console();
        rng.requests.clear();
        rng.status = c.status;
        rng.writes = c.writes;
        rng.set_value(c.value);
        if (c.rng == Rng::Answers && !rng.installed) rng.install(fw);
        // The protocol is missing for this boot's lookup only.
        if (c.rng == Rng::Absent)
            fw.fail(Call::LocateProtocol, EFI_NOT_FOUND, fw.count(Call::LocateProtocol) + 1);
        opt_nokaslr = c.nokaslr;
        const int allocations = fw.count(Call::AllocatePages);

        boot_to_the_tree();

        // The random value is fetched once, for 4 bytes, unless randomisation is off.
        EXPECT_EQ(rng.requests_of(4), c.nokaslr || c.rng == Rng::Absent ? 0u : 1u);
        if (c.message)
            EXPECT_NE(fw.console_text().find(c.message), std::string::npos) << fw.console_text();
        // A failed fetch turns randomisation off for the rest of the boot.
        EXPECT_EQ(opt_nokaslr, c.nokaslr || c.status != EFI_SUCCESS || c.rng == Rng::Absent);
        ASSERT_GT(fw.count(Call::AllocatePages), allocations);

        const uint64_t slots = (last_slot(c.alignment) - base) / c.alignment + 1;
        const uint64_t want = c.slot == SeedCase::First  ? base
                              : c.slot == SeedCase::Last ? last_slot(c.alignment)
                                                         : base + slots / 2 * c.alignment;
        const uint64_t got = kernel_address();
        EXPECT_EQ(got, want) << std::hex << got - base;
        EXPECT_EQ(got % c.alignment, 0u);
        // The kernel's block, of the rounded size, given back when the boot fails.
        bool released = false;
        for (const sim::Record& r : fw.calls_of(Call::FreePages))
            released |= r.args[0] == got && r.args[1] == kKernelBlock / 4096;
        EXPECT_TRUE(released);
        EXPECT_TRUE(fw.ledger_empty()) << fw.describe_ledger();
        lay_out_map();  // the next case starts from the same map
    }
}

// At the load-time level only the error-level message of a failed fetch is
// shown; a missing protocol says nothing.
TEST_F(EntryPlacement, LoadTimeLevelShowsOnlyErrors) {
    stub_log_threshold = 5;
    boot_to_the_tree();
    EXPECT_EQ(fw.console_text().find("EFI_RNG_PROTOCOL"), std::string::npos);

    fw.clear_console();
    rng.install(fw);
    rng.status = EFI_DEVICE_ERROR;
    opt_nokaslr = 0;
    boot_to_the_tree();
    EXPECT_NE(fw.console_text().find("ERROR: efi_get_random_bytes() failed (0x8000000000000007)"),
              std::string::npos);
}

struct PlacementFailure {
    const char* name;
    uint32_t kernel_size;
    Call call;  // the failing firmware call, Count for none
    int nth;
    EFI_STATUS injected;
    EFI_STATUS status;
};

// The message, the status of the placement, and neither workspace nor
// command line left behind.
TEST_F(EntryPlacement, FailedPlacementReleasesEverything) {
    const PlacementFailure cases[] = {
        {"larger than memory", 0xf0000000, Call::Count, 0, 0, EFI_OUT_OF_RESOURCES},
        {"map probe", kKernelSize, Call::GetMemoryMap, 1, EFI_DEVICE_ERROR, EFI_LOAD_ERROR},
        {"map read", kKernelSize, Call::GetMemoryMap, 2, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
        {"address refused", kKernelSize, Call::AllocatePages, 2, EFI_NOT_FOUND, EFI_NOT_FOUND},
    };
    rng.install(fw);
    rng.set_value(0x12345678);
    stub_log_threshold = 5;
    for (const PlacementFailure& c : cases) {
        SCOPED_TRACE(c.name);
        sim::payload().decompressed_size = c.kernel_size;
        fw.clear_console();
        const int maps = fw.count(Call::GetMemoryMap), allocations = fw.count(Call::AllocatePages);
        if (c.call == Call::GetMemoryMap) fw.fail(c.call, c.injected, maps + c.nth);
        if (c.call == Call::AllocatePages) fw.fail(c.call, c.injected, allocations + c.nth);

        EXPECT_EQ(boot(), c.status);
        EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to allocate memory\r\n");
        sim::expect_clean(fw);
    }
}

}  // namespace
