// Memory-map snapshots, the aligned page allocator and its release, and the
// configuration-table lookup.
#include "firmware/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "efi/guids.h"
#include "firmware/system_table.h"
#include "inputs/options.h"
#include "tests/sim/firmware.h"
#include "tests/sim/fixture.h"
#include "tests/sim/member_call.h"

namespace {

using sim::Call;

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;
constexpr uint64_t kTop48 = 1ull << 48;

struct Memory : ::testing::Test {
    sim::RoutineFirmware fw;
    void TearDown() override { EXPECT_TRUE(fw.errors().empty()) << fw.errors().front(); }
    // Pages the program holds, as (start, pages, type).
    std::vector<std::tuple<uint64_t, uint64_t, EFI_MEMORY_TYPE>> held() const {
        std::vector<std::tuple<uint64_t, uint64_t, EFI_MEMORY_TYPE>> out;
        for (const sim::PageBlock& b : fw.pages()) out.emplace_back(b.start, b.pages, b.type);
        return out;
    }
};

// ---- The allocator against a firmware whose answer the test picks ----------------

// The address the next AllocatePages answer starts at; the request must leave
// room for it, as it would on a real firmware.
uint64_t g_answer;

EFI_STATUS answer_at_chosen_address(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type,
                                    UINTN pages, EFI_PHYSICAL_ADDRESS* memory) {
    return sim::member_call(Call::AllocatePages, {type, memory_type, pages, *memory}, [&] {
        sim::Firmware& fw = sim::Firmware::current();
        if (type != AllocateMaxAddress || g_answer + pages * 4096 - 1 > *memory) {
            fw.error("the chosen answer does not satisfy the request");
            return EFI_OUT_OF_RESOURCES;
        }
        EFI_PHYSICAL_ADDRESS at = g_answer;
        const EFI_STATUS status = fw.allocate_pages(AllocateAddress, memory_type, pages, &at);
        if (!efi_is_error(status)) *memory = at;
        return status;
    });
}

struct SlackCase {
    uint64_t size;
    uint64_t alignment;   // as asked; 0 means through stub_alloc_pages_below
    uint64_t misaligned;  // 4 KiB pages the answer lies past an aligned address
    uint64_t asked;       // pages requested from the firmware
    uint64_t kept;        // pages that stay allocated
    uint64_t head;        // pages given back before the block
    uint64_t tail;        // pages given back behind it
};

// The firmware's answer, misaligned by every kind of amount; what stays owned
// is exactly the requested span at the first aligned address.
TEST_F(Memory, AllocatorKeepsExactlyTheAlignedSpanAndReturnsTheSlack) {
    const SlackCase cases[] = {
        {95960, 0, 0, 47, 32, 0, 15},
        {95960, 0, 1, 47, 32, 15, 0},
        {95960, 0, 2, 47, 32, 14, 1},
        {95960, 0, 15, 47, 32, 1, 14},
        {2 * MiB, 0, 0, 527, 512, 0, 15},
        {2 * MiB, 0, 9, 527, 512, 7, 8},
        {1, 0, 3, 31, 16, 13, 2},
        {0, 0, 0, 15, 0, 0, 15},
        {0, 0, 5, 15, 0, 11, 4},
        {64 * KiB, 4 * KiB, 4, 31, 16, 12, 3},  // alignment raised to 64 KiB
        {1 * MiB, 2 * MiB, 0, 767, 256, 0, 511},
        {1 * MiB, 2 * MiB, 1, 767, 256, 511, 0},
        {1 * MiB, 2 * MiB, 300, 767, 256, 212, 299},
    };
    fw.bs.AllocatePages = answer_at_chosen_address;
    for (const SlackCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "size " << c.size << " alignment " << c.alignment
                                          << " misaligned by " << c.misaligned << " pages");
        const uint64_t align = c.alignment < 64 * KiB ? 64 * KiB : c.alignment;
        const uint64_t aligned = fw.backed_base() + 4 * MiB;
        g_answer = aligned - align + c.misaligned * 4096;
        if (c.misaligned == 0) g_answer = aligned;
        const size_t before = fw.calls().size();

        uint64_t at = 0;
        const EFI_STATUS status =
            c.alignment ? stub_alloc_aligned_below(c.size, &at, ~0ull, c.alignment, EfiLoaderCode)
                        : stub_alloc_pages_below(c.size, &at, ~0ull);
        ASSERT_EQ(status, EFI_SUCCESS);
        EXPECT_EQ(at, aligned);
        const EFI_MEMORY_TYPE type = c.alignment ? EfiLoaderCode : EfiLoaderData;

        std::vector<sim::Record> asked, freed;
        for (size_t i = before; i < fw.calls().size(); i++) {
            if (fw.calls()[i].call == Call::AllocatePages) asked.push_back(fw.calls()[i]);
            if (fw.calls()[i].call == Call::FreePages) freed.push_back(fw.calls()[i]);
        }
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].args[0], AllocateMaxAddress);
        EXPECT_EQ(asked[0].args[1], type);
        EXPECT_EQ(asked[0].args[2], c.asked);
        EXPECT_EQ(asked[0].args[3], kTop48 - 1);

        std::vector<std::pair<uint64_t, uint64_t>> want_freed;
        if (c.head) want_freed.push_back({g_answer, c.head});
        if (c.tail) want_freed.push_back({aligned + c.kept * 4096, c.tail});
        std::vector<std::pair<uint64_t, uint64_t>> got_freed;
        for (const sim::Record& r : freed) got_freed.push_back({r.args[0], r.args[1]});
        EXPECT_EQ(got_freed, want_freed);

        using Held = std::vector<std::tuple<uint64_t, uint64_t, EFI_MEMORY_TYPE>>;
        Held want;
        if (c.kept) want.emplace_back(aligned, c.kept, type);
        EXPECT_EQ(held(), want);

        // Released by the same byte size, nothing is left.
        const int frees = fw.count(Call::FreePages);
        stub_release_pages(c.size, at);
        EXPECT_EQ(fw.count(Call::FreePages), frees + (c.size ? 1 : 0));
        EXPECT_TRUE(fw.ledger_empty()) << fw.describe_ledger();
    }
}

// No block reaches above 2^48 - 1, whatever ceiling the caller gives; below
// that, the block ends at the highest aligned address under the ceiling. The
// simulation does not merge freed ranges, so each case has its own firmware.
TEST(MemoryCeiling, IsLoweredTo2To48) {
    struct Case {
        uint64_t highest;
        uint64_t alignment;
        uint64_t max_asked;  // the highest address given to the firmware
        uint64_t start;
    };
    const Case cases[] = {
        {~0ull, 64 * KiB, kTop48 - 1, kTop48 - 1 * MiB},
        {kTop48 + 16 * MiB, 64 * KiB, kTop48 - 1, kTop48 - 1 * MiB},
        {kTop48, 64 * KiB, kTop48 - 1, kTop48 - 1 * MiB},
        {kTop48 - 1, 64 * KiB, kTop48 - 1, kTop48 - 1 * MiB},
        {kTop48 - 4 * MiB + 0x1234, 64 * KiB, kTop48 - 4 * MiB - 1, kTop48 - 5 * MiB},
        {~0ull, 2 * MiB, kTop48 - 1, kTop48 - 2 * MiB},
        {kTop48 - 3 * MiB, 2 * MiB, kTop48 - 4 * MiB - 1, kTop48 - 6 * MiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << std::hex << "highest 0x" << c.highest << " alignment 0x" << c.alignment);
        sim::RoutineFirmware fw;
        fw.add_region(EfiConventionalMemory, kTop48 - 32 * MiB, (64 * MiB) / 4096);
        uint64_t at = 0;
        const EFI_STATUS status =
            c.alignment == 64 * KiB
                ? stub_alloc_pages_below(1 * MiB, &at, c.highest)
                : stub_alloc_aligned_below(1 * MiB, &at, c.highest, c.alignment, EfiLoaderData);
        ASSERT_EQ(status, EFI_SUCCESS);
        EXPECT_EQ(fw.calls_of(Call::AllocatePages).back().args[3], c.max_asked);
        EXPECT_EQ(at, c.start);
        stub_release_pages(1 * MiB, at);
        sim::expect_clean(fw);
    }
}

// Sizes from outside the image that cannot fit below 2^48 are refused before
// rounding: rounded up they would wrap to a block of no pages.
TEST_F(Memory, SizesBeyondTheCeilingAreRefusedBeforeRounding) {
    const uint64_t sizes[] = {~0ull, ~0ull - 0x7fff, 0ull - 64 * KiB + 1, kTop48 + 1};
    for (uint64_t size : sizes) {
        uint64_t at = 0x1234;
        EXPECT_EQ(stub_alloc_pages_below(size, &at, ~0ull), EFI_OUT_OF_RESOURCES) << size;
        EXPECT_EQ(stub_alloc_aligned_below(size, &at, ~0ull, 2 * MiB, EfiLoaderCode),
                  EFI_OUT_OF_RESOURCES)
            << size;
        EXPECT_EQ(at, 0x1234u);
    }
    EXPECT_EQ(fw.count(Call::AllocatePages), 0);
    EXPECT_TRUE(fw.ledger_empty()) << fw.describe_ledger();
}

// A ceiling below the alignment leaves no aligned block; without the guard the
// highest address would wrap to the top of memory.
TEST_F(Memory, CeilingBelowTheAlignmentAllocatesNothing) {
    fw.add_region(EfiConventionalMemory, 0, (4 * MiB) / 4096);
    struct Case {
        uint64_t highest, alignment;
    };
    const Case refused[] = {{0, 64 * KiB},
                            {0x8000, 64 * KiB},
                            {0xfffe, 64 * KiB},
                            {0x1ffffe, 2 * MiB},
                            {0xffff, 2 * MiB}};
    for (const Case& c : refused) {
        uint64_t at = 0x1234;
        EXPECT_EQ(stub_alloc_aligned_below(64 * KiB, &at, c.highest, c.alignment, EfiLoaderData),
                  EFI_OUT_OF_RESOURCES)
            << c.highest;
        EXPECT_EQ(at, 0x1234u);
    }
    EXPECT_EQ(fw.count(Call::AllocatePages), 0);
    EXPECT_TRUE(fw.ledger_empty()) << fw.describe_ledger();

    // Just enough room under a low ceiling still works, and stays under it.
    uint64_t at = 0;
    ASSERT_EQ(stub_alloc_pages_below(64 * KiB, &at, 0x1ffff), EFI_SUCCESS);
    EXPECT_EQ(at, 64 * KiB);
    stub_release_pages(64 * KiB, at);
    EXPECT_TRUE(fw.ledger_empty()) << fw.describe_ledger();
}

TEST_F(Memory, AllocatorFailureLeavesNothing) {
    fw.fail(Call::AllocatePages, EFI_OUT_OF_RESOURCES);
    uint64_t at = 0x1234;
    EXPECT_EQ(stub_alloc_pages_below(95960, &at, ~0ull), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(at, 0x1234u);
    EXPECT_EQ(fw.count(Call::FreePages), 0);
    EXPECT_TRUE(fw.ledger_empty()) << fw.describe_ledger();
}

// Failures while giving the slack back are ignored: the block is still the
// caller's.
TEST_F(Memory, SlackThatCannotBeFreedIsIgnored) {
    fw.fail(Call::FreePages, EFI_DEVICE_ERROR, 1, 0);
    uint64_t at = 0;
    ASSERT_EQ(stub_alloc_pages_below(95960, &at, ~0ull), EFI_SUCCESS);
    EXPECT_EQ(at % (64 * KiB), 0u);
    EXPECT_GE(fw.count(Call::FreePages), 1);
}

// ---- Snapshots -----------------------------------------------------------------------

void add_some_regions(sim::Firmware& fw) {
    fw.add_region(EfiLoaderData, 0x40000000, 16, EFI_MEMORY_WB);
    fw.add_region(EfiRuntimeServicesCode, 0x50000000, 3, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME);
    fw.add_region(EfiReservedMemoryType, 0x60000000, 1, EFI_MEMORY_UC);
}

// The record's header and descriptors at the firmware's stride, for strides
// equal to and larger than the descriptor structure.
TEST_F(Memory, SnapshotHoldsTheMapAtTheFirmwaresStride) {
    for (uint64_t stride : {40, 48, 72}) {
        SCOPED_TRACE(stride);
        fw.set_descriptor_size(stride);
        fw.clear_map();
        add_some_regions(fw);
        const uint64_t entries = fw.regions().size();

        MemoryMapRecord* map = nullptr;
        ASSERT_EQ(stub_fetch_memory_map(&map, 0), EFI_SUCCESS);
        ASSERT_NE(map, nullptr);
        EXPECT_EQ(map->map_size, entries * stride);
        EXPECT_EQ(map->descriptor_size, stride);
        EXPECT_EQ(map->descriptor_version, 1u);
        EXPECT_EQ(map->map_key, fw.map_key());
        EXPECT_EQ(map->buffer_size, (entries + 32) * stride);
        ASSERT_EQ(fw.pools().size(), 1u);
        EXPECT_EQ(fw.pools()[0].address, map);
        EXPECT_EQ(fw.pools()[0].size, 40 + (entries + 32) * stride);
        EXPECT_EQ(fw.pools()[0].type, EfiLoaderData);
        for (uint64_t i = 0; i < entries; i++) {
            const EFI_MEMORY_DESCRIPTOR* d = stub_map_descriptor(map, i);
            EXPECT_EQ(d->Type, fw.regions()[i].type);
            EXPECT_EQ(d->PhysicalStart, fw.regions()[i].start);
            EXPECT_EQ(d->NumberOfPages, fw.regions()[i].pages);
            EXPECT_EQ(d->Attribute, fw.regions()[i].attribute);
        }
        EXPECT_EQ(fw.table(MEMORY_MAP_TABLE_GUID), nullptr);
        fw.bs.FreePool(map);
    }
    EXPECT_TRUE(fw.ledger_empty()) << fw.describe_ledger();
}

// As the final map the record is the table itself, in ACPI-reclaim pool, and
// installed before the map is read into it.
TEST_F(Memory, FinalMapIsInstalledBeforeTheRead) {
    MemoryMapRecord* map = nullptr;
    ASSERT_EQ(stub_fetch_memory_map(&map, STUB_MAP_INSTALL_AS_TABLE), EFI_SUCCESS);
    EXPECT_EQ(fw.table(MEMORY_MAP_TABLE_GUID), map);
    ASSERT_EQ(fw.pools().size(), 1u);
    EXPECT_EQ(fw.pools()[0].type, EfiACPIReclaimMemory);
    std::vector<Call> order;
    for (const sim::Record& r : fw.calls())
        if (r.call == Call::GetMemoryMap || r.call == Call::InstallConfigurationTable)
            order.push_back(r.call);
    EXPECT_EQ(order, (std::vector<Call>{Call::GetMemoryMap, Call::InstallConfigurationTable,
                                        Call::GetMemoryMap}));
    // The read saw the record's buffer size and wrote at offset 40.
    const sim::Record read = fw.calls_of(Call::GetMemoryMap).back();
    EXPECT_EQ(read.args[0], map->buffer_size);
    EXPECT_EQ(read.args[1], reinterpret_cast<uint64_t>(map) + 40);
    EXPECT_EQ(map->map_key, fw.map_key());

    fw.bs.InstallConfigurationTable(&MEMORY_MAP_TABLE_GUID, nullptr);
    fw.bs.FreePool(map);
}

// Room for 32 more descriptors than the probe saw, and no retry. Hooks and
// injected failures last a firmware's life, so each case has its own.
TEST(MemorySnapshot, MapThatGrowsAfterTheProbe) {
    struct Case {
        int grow;
        uint32_t flags;
        EFI_STATUS status;
    };
    const Case cases[] = {
        {32, 0, EFI_SUCCESS},
        {32, STUB_MAP_INSTALL_AS_TABLE, EFI_SUCCESS},
        {33, 0, EFI_BUFFER_TOO_SMALL},
        {33, STUB_MAP_INSTALL_AS_TABLE, EFI_BUFFER_TOO_SMALL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "grow " << c.grow << " flags " << c.flags);
        sim::RoutineFirmware local;
        local.set_descriptor_size(56);
        local.after(Call::GetMemoryMap, [&local, &c](int n) {
            if (n != 1) return;
            for (int i = 0; i < c.grow; i++)
                local.add_region(EfiBootServicesData, 0x100000000ull + i * 0x10000, 1);
        });
        MemoryMapRecord* map = reinterpret_cast<MemoryMapRecord*>(0x1234);
        ASSERT_EQ(stub_fetch_memory_map(&map, c.flags), c.status);
        EXPECT_EQ(local.count(Call::GetMemoryMap), 2);
        if (c.status == EFI_SUCCESS) {
            EXPECT_EQ(map->map_size, map->buffer_size);
            EXPECT_EQ(map->map_size, local.regions().size() * 56);
            if (c.flags) local.bs.InstallConfigurationTable(&MEMORY_MAP_TABLE_GUID, nullptr);
            local.bs.FreePool(map);
        } else {
            EXPECT_EQ(map, reinterpret_cast<MemoryMapRecord*>(0x1234));
        }
        EXPECT_EQ(local.table(MEMORY_MAP_TABLE_GUID), nullptr);
        sim::expect_clean(local);
    }
}

TEST_F(Memory, ProbeMustAnswerBufferTooSmall) {
    const EFI_STATUS answers[] = {EFI_SUCCESS, EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR,
                                  EFI_UNSUPPORTED, 4 /* EFI_WARN_BUFFER_TOO_SMALL */};
    for (EFI_STATUS answer : answers) {
        const int probes = fw.count(Call::GetMemoryMap);
        fw.fail(Call::GetMemoryMap, answer, probes + 1);
        MemoryMapRecord* map = nullptr;
        EXPECT_EQ(stub_fetch_memory_map(&map, STUB_MAP_INSTALL_AS_TABLE), EFI_LOAD_ERROR) << answer;
        EXPECT_EQ(fw.count(Call::GetMemoryMap), probes + 1);
        EXPECT_EQ(map, nullptr);
    }
    EXPECT_EQ(fw.count(Call::AllocatePool), 0);
    EXPECT_EQ(fw.count(Call::InstallConfigurationTable), 0);
    EXPECT_TRUE(fw.ledger_empty()) << fw.describe_ledger();
}

// Each later step's failure: its status, no record, no table.
TEST(MemorySnapshot, FailuresLeaveNothing) {
    struct Case {
        Call call;
        int nth;
        uint32_t flags;
    };
    const Case cases[] = {
        {Call::AllocatePool, 1, 0},
        {Call::AllocatePool, 1, STUB_MAP_INSTALL_AS_TABLE},
        {Call::InstallConfigurationTable, 1, STUB_MAP_INSTALL_AS_TABLE},
        {Call::GetMemoryMap, 2, 0},
        {Call::GetMemoryMap, 2, STUB_MAP_INSTALL_AS_TABLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << sim::call_name(c.call) << " flags " << c.flags);
        sim::RoutineFirmware local;
        local.fail(c.call, EFI_DEVICE_ERROR, c.nth);
        MemoryMapRecord* map = nullptr;
        EXPECT_EQ(stub_fetch_memory_map(&map, c.flags), EFI_DEVICE_ERROR);
        EXPECT_EQ(map, nullptr);
        EXPECT_EQ(local.table(MEMORY_MAP_TABLE_GUID), nullptr);
        sim::expect_clean(local);
    }
}

// ---- First fit ------------------------------------------------------------------

struct Span {
    EFI_MEMORY_TYPE type;
    uint64_t start;
    uint64_t bytes;
    uint64_t attribute = EFI_MEMORY_WB;
    uint64_t pages = 0;  // when not bytes / 4096
};

struct FirstFitCase {
    const char* name;
    std::vector<Span> map;
    uint64_t size, alignment, lowest;
    EFI_STATUS status;
    uint64_t address;             // on success
    std::vector<uint64_t> tried;  // the addresses asked for, in order
    int refused = 0;              // the first this many requests are refused
    uint8_t nosoftreserve = 0;
};

// The first block in map order that fits above the lowest address; regions
// that are not free conventional memory, or too small once aligned, are
// passed over, and so is a block the firmware refuses. Descriptors whose
// arithmetic would run past 2^64 hold nothing.
TEST(FirstFit, FirstFittingBlockInMapOrder) {
    constexpr uint64_t GiB = 1024 * MiB, top = 0;  // top: 2^64, as a start minus bytes
    const uint64_t sp = EFI_MEMORY_WB | EFI_MEMORY_SP, hot = EFI_MEMORY_WB | EFI_MEMORY_HOT_PLUGGABLE;
    const FirstFitCase cases[] = {
        {"map order, not address order",
         {{EfiLoaderData, 0, 1 * GiB}, {EfiConventionalMemory, 3 * GiB, 4 * MiB},
          {EfiConventionalMemory, 1 * GiB, 4 * MiB}},
         1 * MiB, 64 * KiB, 0, EFI_SUCCESS, 3 * GiB, {3 * GiB}},
        {"too small, then one that fits",
         {{EfiConventionalMemory, 1 * GiB, 512 * KiB}, {EfiConventionalMemory, 2 * GiB, 4 * MiB}},
         1 * MiB, 64 * KiB, 0, EFI_SUCCESS, 2 * GiB, {2 * GiB}},
        {"exactly the region",
         {{EfiConventionalMemory, 1 * GiB, 1 * MiB}}, 1 * MiB, 64 * KiB, 0, EFI_SUCCESS, 1 * GiB,
         {1 * GiB}},
        {"size rounded up to 64 KiB",
         {{EfiConventionalMemory, 1 * GiB, 64 * KiB}, {EfiConventionalMemory, 2 * GiB, 128 * KiB}},
         64 * KiB + 1, 64 * KiB, 0, EFI_SUCCESS, 2 * GiB, {2 * GiB}},
        {"alignment raised to 64 KiB",
         {{EfiConventionalMemory, 0x12345000, 4 * MiB}}, 1 * MiB, 4 * KiB, 0, EFI_SUCCESS,
         0x12350000, {0x12350000}},
        {"alignment pushes the block past the end",
         {{EfiConventionalMemory, 1 * GiB + 4 * KiB, 2 * MiB}, {EfiConventionalMemory, 4 * GiB, 4 * MiB}},
         1 * MiB, 2 * MiB, 0, EFI_SUCCESS, 4 * GiB, {4 * GiB}},
        {"lowest address inside a region",
         {{EfiConventionalMemory, 1 * GiB, 16 * MiB}}, 1 * MiB, 64 * KiB, 1 * GiB + 5 * MiB + 1,
         EFI_SUCCESS, 1 * GiB + 5 * MiB + 64 * KiB, {1 * GiB + 5 * MiB + 64 * KiB}},
        {"lowest address above a region",
         {{EfiConventionalMemory, 1 * GiB, 4 * MiB}, {EfiConventionalMemory, 2 * GiB, 4 * MiB}},
         1 * MiB, 64 * KiB, 1 * GiB + 3 * MiB + 1, EFI_SUCCESS, 2 * GiB, {2 * GiB}},
        {"not conventional, hot-pluggable, specific purpose",
         {{EfiBootServicesData, 1 * GiB, 4 * MiB}, {EfiPersistentMemory, 2 * GiB, 4 * MiB},
          {EfiConventionalMemory, 3 * GiB, 4 * MiB, hot}, {EfiConventionalMemory, 4 * GiB, 4 * MiB, sp},
          {EfiConventionalMemory, 5 * GiB, 4 * MiB}},
         1 * MiB, 64 * KiB, 0, EFI_SUCCESS, 5 * GiB, {5 * GiB}},
        {"specific purpose with nosoftreserve",
         {{EfiConventionalMemory, 4 * GiB, 4 * MiB, sp}, {EfiConventionalMemory, 5 * GiB, 4 * MiB}},
         1 * MiB, 64 * KiB, 0, EFI_SUCCESS, 4 * GiB, {4 * GiB}, 0, 1},
        {"a refused block is passed over",
         {{EfiConventionalMemory, 1 * GiB, 4 * MiB}, {EfiConventionalMemory, 2 * GiB, 4 * MiB}},
         1 * MiB, 64 * KiB, 0, EFI_SUCCESS, 2 * GiB, {1 * GiB, 2 * GiB}, 1},
        {"every block refused",
         {{EfiConventionalMemory, 1 * GiB, 4 * MiB}, {EfiConventionalMemory, 2 * GiB, 4 * MiB}},
         1 * MiB, 64 * KiB, 0, EFI_NOT_FOUND, 0, {1 * GiB, 2 * GiB}, 2},
        {"no free memory",
         {{EfiLoaderCode, 1 * GiB, 4 * MiB}, {EfiConventionalMemory, 2 * GiB, 512 * KiB}},
         1 * MiB, 64 * KiB, 0, EFI_NOT_FOUND, 0, {}},
        {"above 2^48: no ceiling here",
         {{EfiConventionalMemory, kTop48, 4 * MiB}}, 1 * MiB, 64 * KiB, 0, EFI_SUCCESS, kTop48,
         {kTop48}},
        {"ends at 2^64",
         {{EfiConventionalMemory, top - 4 * MiB, 4 * MiB}}, 4 * MiB, 64 * KiB, 0, EFI_SUCCESS,
         top - 4 * MiB, {top - 4 * MiB}},
        {"end past 2^64",
         {{EfiConventionalMemory, top - 4 * MiB, 8 * MiB}, {EfiConventionalMemory, 1 * GiB, 4 * MiB}},
         1 * MiB, 64 * KiB, 0, EFI_SUCCESS, 1 * GiB, {1 * GiB}},
        {"length past 2^64",
         {{EfiConventionalMemory, 1 * GiB, 0, EFI_MEMORY_WB, (1ull << 52) + 256},
          {EfiConventionalMemory, 2 * GiB, 4 * MiB}},
         1 * MiB, 64 * KiB, 0, EFI_SUCCESS, 2 * GiB, {2 * GiB}},
        {"first aligned address past 2^64",
         {{EfiConventionalMemory, top - 60 * KiB, 60 * KiB}}, 0, 64 * KiB, 0, EFI_NOT_FOUND, 0, {}},
        {"lowest address near 2^64",
         {{EfiConventionalMemory, 1 * GiB, 4 * MiB}}, 1 * MiB, 64 * KiB, ~0ull - 100, EFI_NOT_FOUND,
         0, {}},
        {"size rounding past 2^64",
         {{EfiConventionalMemory, 1 * GiB, 4 * MiB}}, ~0ull - 100, 64 * KiB, 0, EFI_NOT_FOUND, 0, {}},
        {"size beyond every region",
         {{EfiConventionalMemory, 0, 1ull << 40}}, (1ull << 40) + 1, 64 * KiB, 0, EFI_NOT_FOUND, 0,
         {}},
    };
    for (const FirstFitCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::RoutineFirmware fw(0);
        for (const Span& r : c.map)
            fw.add_region(r.type, r.start, r.pages ? r.pages : r.bytes / 4096, r.attribute);
        if (c.refused) fw.fail(Call::AllocatePages, EFI_NOT_FOUND, 1, c.refused);
        opt_nosoftreserve = c.nosoftreserve;
        const uint64_t pages = (c.size + 64 * KiB - 1) / (64 * KiB) * 16;

        uint64_t at = 0x1234;
        EXPECT_EQ(stub_alloc_first_fit_from(c.size, c.alignment, &at, c.lowest), c.status);
        EXPECT_EQ(at, c.status == EFI_SUCCESS ? c.address : 0x1234);
        std::vector<uint64_t> tried;
        for (const sim::Record& r : fw.calls_of(Call::AllocatePages)) {
            EXPECT_EQ(r.args[0], AllocateAddress);
            EXPECT_EQ(r.args[1], EfiLoaderData);
            EXPECT_EQ(r.args[2], pages);
            tried.push_back(r.args[3]);
        }
        EXPECT_EQ(tried, c.tried);
        // The snapshot is gone; only the block is held, and released by its size.
        EXPECT_TRUE(fw.pools().empty());
        if (c.status == EFI_SUCCESS) {
            ASSERT_EQ(fw.pages().size(), 1u);
            EXPECT_EQ(fw.pages()[0].start, c.address);
            EXPECT_EQ(fw.pages()[0].pages, pages);
            EXPECT_EQ(fw.pages()[0].type, EfiLoaderData);
            stub_release_pages(c.size, at);
        }
        sim::expect_clean(fw);
    }
    opt_nosoftreserve = 0;
}

// A snapshot that cannot be taken ends it with the snapshot's status.
TEST(FirstFit, SnapshotFailureIsReturned) {
    struct Case {
        Call call;
        int nth;
        EFI_STATUS status;
    };
    const Case cases[] = {{Call::GetMemoryMap, 1, EFI_LOAD_ERROR},
                          {Call::AllocatePool, 1, EFI_OUT_OF_RESOURCES},
                          {Call::GetMemoryMap, 2, EFI_OUT_OF_RESOURCES}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << sim::call_name(c.call) << " " << c.nth);
        sim::RoutineFirmware fw;
        fw.fail(c.call, EFI_OUT_OF_RESOURCES, c.nth);
        uint64_t at = 0x1234;
        EXPECT_EQ(stub_alloc_first_fit_from(1 * MiB, 64 * KiB, &at, 0), c.status);
        EXPECT_EQ(at, 0x1234u);
        EXPECT_EQ(fw.count(Call::AllocatePages), 0);
        sim::expect_clean(fw);
    }
}

// ---- Configuration tables and the soft-reserve answer --------------------------------

constexpr EFI_GUID kGuidA = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kGuidB = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};

TEST_F(Memory, LookupTakesTheFirstExactMatch) {
    int first = 0, second = 0, other = 0;
    EFI_CONFIGURATION_TABLE entries[] = {{kGuidB, &other}, {kGuidA, &first}, {kGuidA, &second}};
    fw.st.ConfigurationTable = entries;
    struct Case {
        uint64_t count;
        EFI_GUID guid;
        void* want;
    };
    const Case cases[] = {
        {3, kGuidA, &first},
        {3, kGuidB, &other},
        {1, kGuidA, nullptr},              // only the first entry is counted
        {0x100000002ull, kGuidA, &first},  // the count is its low 32 bits
        {0xffffffffull, kGuidA, nullptr},  // negative as a signed count
        {0x80000000ull, kGuidA, nullptr},
    };
    for (const Case& c : cases) {
        fw.st.NumberOfTableEntries = c.count;
        EXPECT_EQ(stub_lookup_vendor_table(c.guid), c.want) << std::hex << c.count;
    }
    EXPECT_EQ(stub_lookup_vendor_table(EFI_DTB_TABLE_GUID), nullptr);

    // An empty table is not read at all.
    fw.st.NumberOfTableEntries = 0;
    fw.st.ConfigurationTable = nullptr;
    EXPECT_EQ(stub_lookup_vendor_table(kGuidA), nullptr);
}

TEST_F(Memory, SoftReservedIsHonouredUnlessTheOptionSaysOtherwise) {
    EXPECT_EQ(stub_soft_reserved_honoured(), 1);
    opt_nosoftreserve = 1;
    EXPECT_EQ(stub_soft_reserved_honoured(), 0);
    opt_nosoftreserve = 0;
    EXPECT_EQ(stub_soft_reserved_honoured(), 1);
}

}  // namespace
