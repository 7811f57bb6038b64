// What the host tests rely on in the simulated firmware itself: freed memory
// reads as poison, free memory merges again, and the ledger of tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "efi/guids.h"
#include "firmware/memory.h"
#include "tests/sim/firmware.h"
#include "tests/sim/fixture.h"
#include "tests/sim/memory_attributes.h"

namespace {

using sim::Call;

struct Simulation : sim::SimTest {};

// Pages read after their release hold the poison, whoever freed them; pages
// still held keep what was written.
TEST_F(Simulation, FreedPagesReadAsPoison) {
    EFI_PHYSICAL_ADDRESS a = 0;
    ASSERT_EQ(fw.bs.AllocatePages(AllocateAnyPages, EfiLoaderData, 4, &a), EFI_SUCCESS);
    uint8_t* p = reinterpret_cast<uint8_t*>(a);
    std::memset(p, 0x11, 4 * 4096);
    ASSERT_EQ(fw.bs.FreePages(a + 4096, 2), EFI_SUCCESS);
    for (size_t i = 0; i < 4 * 4096; i++) {
        const uint8_t want = i >= 4096 && i < 3 * 4096 ? sim::kFreedByte : 0x11;
        ASSERT_EQ(p[i], want) << i;
    }
    ASSERT_EQ(fw.bs.FreePages(a, 1), EFI_SUCCESS);
    ASSERT_EQ(fw.bs.FreePages(a + 3 * 4096, 1), EFI_SUCCESS);
    EXPECT_EQ(p[0], sim::kFreedByte);
    EXPECT_EQ(p[4 * 4096 - 1], sim::kFreedByte);
}

// The allocator's pattern, taken and given back many times over: the freed
// pieces merge with their neighbours, so the map returns to one region and
// every round gets the same block.
TEST_F(Simulation, FreeMemoryMergesAgain) {
    const sim::Region before = fw.regions().at(0);
    ASSERT_EQ(fw.regions().size(), 1u);
    uint64_t first = 0;
    for (int round = 0; round < 500; round++) {
        uint64_t a = 0, b = 0;
        ASSERT_EQ(stub_alloc_pages_below(95960, &a, ~0ull), EFI_SUCCESS) << round;
        ASSERT_EQ(stub_alloc_pages_below(0x210000, &b, ~0ull), EFI_SUCCESS) << round;
        if (round == 0) first = a;
        EXPECT_EQ(a, first) << round;
        // Released in either order.
        if (round % 2) std::swap(a, b);
        stub_release_pages(a == first ? 95960 : 0x210000, a);
        stub_release_pages(b == first ? 95960 : 0x210000, b);
        ASSERT_EQ(fw.regions().size(), 1u) << round;
    }
    EXPECT_EQ(fw.regions()[0].start, before.start);
    EXPECT_EQ(fw.regions()[0].pages, before.pages);
}

// Regions the test laid out stay as they are, even when they touch.
TEST_F(Simulation, RegionsAddedByTheTestStayApart) {
    fw.clear_map();
    fw.add_region(EfiConventionalMemory, 0x100000, 16);
    fw.add_region(EfiConventionalMemory, 0x110000, 16);
    EFI_PHYSICAL_ADDRESS a = 0x10f000;
    ASSERT_EQ(fw.bs.AllocatePages(AllocateAddress, EfiLoaderData, 2, &a), EFI_SUCCESS);
    ASSERT_EQ(fw.bs.FreePages(a, 2), EFI_SUCCESS);
    ASSERT_EQ(fw.regions().size(), 2u);
    EXPECT_EQ(fw.regions()[0].pages, 16u);
    EXPECT_EQ(fw.regions()[1].pages, 16u);
}

// ---- Configuration tables in the ledger --------------------------------------

constexpr EFI_GUID kTable = {0x0badf00d, 0x1111, 0x2222, {3, 4, 5, 6, 7, 8, 9, 10}};

// A table the program installed is held until it removes it; the firmware's
// own tables are not the program's.
TEST_F(Simulation, InstalledTablesAreHeldUntilRemoved) {
    int firmware_record = 0;
    fw.set_table(EFI_DTB_TABLE_GUID, &firmware_record);
    EXPECT_TRUE(fw.ledger_empty()) << fw.describe_ledger();

    void* record = nullptr;
    ASSERT_EQ(fw.bs.AllocatePool(EfiACPIReclaimMemory, 64, &record), EFI_SUCCESS);
    ASSERT_EQ(fw.bs.InstallConfigurationTable(&kTable, record), EFI_SUCCESS);
    ASSERT_EQ(fw.bs.InstallConfigurationTable(&EFI_DTB_TABLE_GUID, record), EFI_SUCCESS);
    char line[64];
    std::snprintf(line, sizeof line, "pool %p, 64 bytes, type 9\n", record);
    EXPECT_EQ(fw.describe_ledger(),
              std::string(line) +
                  "configuration table 0badf00d-1111-2222-0304-05060708090a, installed by the "
                  "program\nconfiguration table b1b621d5-f19c-41a5-830b-d9152c69aae0, installed "
                  "by the program\n");

    ASSERT_EQ(fw.bs.InstallConfigurationTable(&EFI_DTB_TABLE_GUID, nullptr), EFI_SUCCESS);
    ASSERT_EQ(fw.bs.InstallConfigurationTable(&kTable, nullptr), EFI_SUCCESS);
    EXPECT_EQ(fw.describe_ledger(), line);
    ASSERT_EQ(fw.bs.FreePool(record), EFI_SUCCESS);
}

// A table kept for the kernel is not held, nor is the memory of its record;
// anything else still is.
TEST_F(Simulation, KeptTablesStayWithTheirRecords) {
    fw.keep_table(kTable);
    void* record = nullptr;
    ASSERT_EQ(fw.bs.AllocatePool(EfiACPIReclaimMemory, 24, &record), EFI_SUCCESS);
    ASSERT_EQ(fw.bs.InstallConfigurationTable(&kTable, static_cast<uint8_t*>(record) + 8),
              EFI_SUCCESS);
    EFI_PHYSICAL_ADDRESS pages = 0;
    ASSERT_EQ(fw.bs.AllocatePages(AllocateAnyPages, EfiLoaderData, 2, &pages), EFI_SUCCESS);
    ASSERT_EQ(fw.bs.InstallConfigurationTable(&MEMRESERVE_TABLE_GUID,
                                              reinterpret_cast<void*>(pages + 4096)),
              EFI_SUCCESS);
    fw.keep_table(MEMRESERVE_TABLE_GUID);
    EXPECT_TRUE(fw.ledger_empty()) << fw.describe_ledger();

    // Pages that hold no kept record are still the program's.
    EFI_PHYSICAL_ADDRESS other = 0;
    ASSERT_EQ(fw.bs.AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &other), EFI_SUCCESS);
    EXPECT_FALSE(fw.ledger_empty());
    ASSERT_EQ(fw.bs.FreePages(other, 1), EFI_SUCCESS);
    EXPECT_TRUE(fw.ledger_empty()) << fw.describe_ledger();
}

// Freeing the pool or pages that hold an installed table's record is misuse:
// the firmware would go on handing it out.
TEST(SimulationMisuse, FreeingTheRecordOfAnInstalledTable) {
    sim::RoutineFirmware fw;
    void* record = nullptr;
    ASSERT_EQ(fw.bs.AllocatePool(EfiACPIReclaimMemory, 64, &record), EFI_SUCCESS);
    ASSERT_EQ(fw.bs.InstallConfigurationTable(&kTable, record), EFI_SUCCESS);
    ASSERT_EQ(fw.bs.FreePool(record), EFI_SUCCESS);
    ASSERT_EQ(fw.errors().size(), 1u);
    EXPECT_EQ(fw.errors()[0].find("FreePool(0x"), 0u) << fw.errors()[0];
    EXPECT_NE(fw.errors()[0].find("of the record of the installed table 0badf00d-"),
              std::string::npos)
        << fw.errors()[0];

    EFI_PHYSICAL_ADDRESS pages = 0;
    ASSERT_EQ(fw.bs.AllocatePages(AllocateAnyPages, EfiLoaderData, 2, &pages), EFI_SUCCESS);
    ASSERT_EQ(fw.bs.InstallConfigurationTable(&kTable, reinterpret_cast<void*>(pages + 4096)),
              EFI_SUCCESS);
    ASSERT_EQ(fw.bs.FreePages(pages, 1), EFI_SUCCESS);
    EXPECT_EQ(fw.errors().size(), 1u);
    ASSERT_EQ(fw.bs.FreePages(pages + 4096, 1), EFI_SUCCESS);
    ASSERT_EQ(fw.errors().size(), 2u);
    EXPECT_EQ(fw.errors()[1].find("FreePages(0x"), 0u) << fw.errors()[1];
    ASSERT_EQ(fw.bs.InstallConfigurationTable(&kTable, nullptr), EFI_SUCCESS);
    EXPECT_TRUE(fw.ledger_empty()) << fw.describe_ledger();
}

// ---- The memory-attribute protocol -------------------------------------------

// Whole pages only, and no empty range, for each member.
TEST_F(Simulation, MemoryAttributesTakeWholePagesOnly) {
    sim::MemoryAttributes memory;
    memory.attributes = EFI_MEMORY_XP;
    memory.install(fw);
    EFI_MEMORY_ATTRIBUTE_PROTOCOL* p = &memory.protocol;
    struct Case {
        uint64_t base, length;
        EFI_STATUS status;
    };
    const Case cases[] = {
        {0x40000000, 0x1000, EFI_SUCCESS},         {0x40000000, 0x619000, EFI_SUCCESS},
        {0x40000000, 0x618010, EFI_INVALID_PARAMETER}, {0x40000010, 0x1000, EFI_INVALID_PARAMETER},
        {0x40000800, 0x800, EFI_INVALID_PARAMETER},  {0x40000000, 0, EFI_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.base << " + " << c.length);
        uint64_t attributes = 0;
        EXPECT_EQ(p->GetMemoryAttributes(p, c.base, c.length, &attributes), c.status);
        EXPECT_EQ(attributes, c.status == EFI_SUCCESS ? EFI_MEMORY_XP : 0);
        EXPECT_EQ(p->SetMemoryAttributes(p, c.base, c.length, EFI_MEMORY_RO), c.status);
        EXPECT_EQ(p->ClearMemoryAttributes(p, c.base, c.length, EFI_MEMORY_XP), c.status);
    }
    EXPECT_EQ(fw.count(Call::GetMemoryAttributes), 6);
    EXPECT_EQ(fw.count(Call::SetMemoryAttributes), 6);
    EXPECT_EQ(fw.count(Call::ClearMemoryAttributes), 6);
}

}  // namespace
