// The common boot sequence: its steps in order, the runtime-properties test,
// the memory-reservation head, and what stays installed when the handover
// fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "efi/guids.h"
#include "firmware/console.h"
#include "image/boot.h"
#include "image/data.h"
#include "inputs/options.h"
#include "tests/sim/files.h"
#include "tests/sim/firmware.h"
#include "tests/sim/fixture.h"
#include "tests/sim/graphics.h"
#include "tests/sim/kernel_fake.h"
#include "tests/sim/load_file.h"
#include "tests/sim/measure_fake.h"
#include "tests/sim/rng_fake.h"
#include "tests/sim/smbios.h"

namespace {

using namespace sim;
using Bytes = std::vector<uint8_t>;

// Boots the stub against simulated firmware up to the kernel's entry or a failure, then checks the
// configuration tables, console output and recorded firmware calls. Each test builds a Machine,
// adds devices or an injected failure, calls run, and inspects the outcome. It ends with
// release_all, which gives back what a boot leaves installed. The stub's options are globals, so
// they carry state that a Machine does not hold.
constexpr uint64_t kKernel = 0x48000000;
constexpr EFI_GUID kVolumeGuid = {0x3f4e5d6c, 0x5555, 0x6666, {1, 3, 5, 7, 9, 11, 13, 15}};

struct Machine {
    CaseFirmware fw;
    FakeVolume volume;
    FakeSmbios smbios;
    EFI_RT_PROPERTIES_TABLE properties{1, 8, 0};

    // The flag selects the processor record that the stub will find. With the default record the
    // boot prints no "Working around" line, which lets other tests compare the console text
    // exactly.
    explicit Machine(bool recognised = false) {
        install_locate_device_path();
        fw.loaded_image.DeviceHandle = volume.install(vendor_hardware_node(kVolumeGuid));
        smbios.add(recognised ? smbios_processor(0x0a160001, 1, {"Altra"})
                              : smbios_processor(0x000f0d10, 1, {"virt-7.2"}));
        smbios.install();
    }
    void runtime_properties(bool can_remap) {
        // Bit 0x80 stands for SetVirtualAddressMap in the UEFI table. Clearing it alone gives
        // 0x3f7f, so the other services stay announced and the test isolates this one.
        properties.RuntimeServicesSupported = can_remap ? 0x3fff : 0x3fff & ~0x80u;
        fw.set_table(EFI_RT_PROPERTIES_TABLE_GUID, &properties);
    }
    KernelOutcome run(uint64_t kernel = kKernel, char* line = nullptr) {
        // The stub takes a writable char pointer, so a null line is replaced by an array and not
        // by a string literal.
        static char empty[] = "";
        return run_to_kernel([&] {
            return stub_continue_boot(fw.image_handle(), &fw.loaded_image, kernel, line ? line : empty);
        });
    }
    // The bytes of an installed table's block, len of them.
    Bytes table_bytes(const EFI_GUID& guid, size_t len) const {
        const auto* p = static_cast<const uint8_t*>(fw.table(guid));
        // A missing table gives an empty vector, so a comparison with expected bytes fails instead
        // of reading through null. The caller must not ask for more bytes than the block holds.
        return p ? Bytes(p, p + len) : Bytes();
    }
    // What the boot leaves for the kernel, given back.
    void release_all() {
        // A listed table may be absent, as after a failed installation. A table that the boot
        // newly leaves behind has to be added to this list.
        fw.release_all({MEMORY_MAP_TABLE_GUID, MEMRESERVE_TABLE_GUID, EVENT_LOG_COPY_TABLE_GUID,
                        BOOT_SEED_TABLE_GUID, INITRD_MEDIA_GUID, stub_framebuffer_table_guid});
    }
};

TEST(BootSequence, RuntimeRemappingFollowsProcessorOptionAndFirmwareTable) {
    enum Table { None, CanRemap, CannotRemap };
    // Of the 12 combinations only two remap: a recognised processor without the option, and either
    // no table or one that allows remapping.
    for (const bool recognised : {false, true})
        for (const bool option : {false, true})
            for (const Table table : {None, CanRemap, CannotRemap}) {
                SCOPED_TRACE(testing::Message() << "recognised " << recognised << ", novamap option "
                                                << option << ", table " << table);
                Machine m(recognised);
                opt_novamap = option;
                if (table != None) m.runtime_properties(table == CanRemap);
                const KernelOutcome out = m.run();
                ASSERT_TRUE(out.entered) << out;
                // The table only ever sets the flag; nothing clears it.
                const bool novamap = option || !recognised || table == CannotRemap;
                // The boot writes its decision back into the option, so the global is checked as
                // well as the call it controls, and each round sets it afresh.
                EXPECT_EQ(opt_novamap, novamap);
                EXPECT_EQ(m.fw.count(Call::SetVirtualAddressMap), novamap ? 0 : 1);
                EXPECT_EQ(m.fw.console_lines().find("Working around") != std::string::npos, recognised);
                m.release_all();
            }
}

TEST(BootSequence, MemoryReservationHeadIsSixteenZeroBytes) {
    Machine m;
    const KernelOutcome out = m.run();
    ASSERT_TRUE(out.entered) << out;
    EXPECT_EQ(m.table_bytes(MEMRESERVE_TABLE_GUID, 16), Bytes(16, 0));
    bool loader_data = false;
    // Zero bytes alone do not show where the head lives. It must also be a pool block of its own,
    // of exactly 16 bytes and of the type that stays with the kernel.
    for (const PoolBlock& b : m.fw.pools())
        loader_data |= b.address == m.fw.table(MEMRESERVE_TABLE_GUID) && b.size == 16 && b.type == EfiLoaderData;
    EXPECT_TRUE(loader_data);
    m.release_all();
}

// The nth call of c that the memory-reservation head makes, counted in a
// clean boot: its allocation, or its installation.
int head_call(Call c) {
    Machine m;
    m.run();
    int n = 0;
    // Every call of the kind is counted, not just the head's, because fail takes an ordinal among
    // all calls of that kind. If two other allocations come before the head's, the result is 3.
    for (const Record& r : m.fw.calls()) {
        if (r.call == c) n++;
        // An allocation is recognised by type and size, an installation by the first 32 bits of
        // its GUID. Any call kind other than AllocatePool is treated as an installation.
        const bool head = c == Call::AllocatePool ? r.call == c && r.args[0] == EfiLoaderData && r.args[1] == 16
                                                  : r.call == c && r.args[0] == MEMRESERVE_TABLE_GUID.Data1;
        if (head) {
            m.release_all();
            return n;
        }
    }
    m.release_all();
    // Zero means that no call matched; the caller must reject it before using it as an ordinal.
    return 0;
}

TEST(BootSequence, MemoryReservationHeadFailuresAreSkipped) {
    const struct {
        Call call;
        const char* message;
    } cases[] = {
        {Call::AllocatePool, "EFI stub: ERROR: Failed to allocate memreserve entry!\n"},
        {Call::InstallConfigurationTable, "EFI stub: ERROR: Failed to install memreserve config table!\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(call_name(c.call));
        // The clean boot runs on a separate Machine that is gone before the failing one is built,
        // so both boots start alike and the ordinal still fits.
        const int nth = head_call(c.call);
        ASSERT_GT(nth, 0);
        Machine m;
        m.fw.fail(c.call, EFI_OUT_OF_RESOURCES, nth);
        const KernelOutcome out = m.run();
        ASSERT_TRUE(out.entered) << out;  // the boot goes on
        // The comparison is exact, so a second message caused by the same failure would also fail
        // the test.
        EXPECT_EQ(m.fw.console_lines(), c.message);
        EXPECT_EQ(m.fw.table(MEMRESERVE_TABLE_GUID), nullptr);
        m.release_all();  // a head that could not be installed was given back
    }
}

// Every optional input present; the handover is made to fail at the exit.
TEST(BootSequence, FailedHandoverRemovesOnlyTheFramebufferDescription) {
    // The successful round is the control: it shows that the framebuffer table was there to be
    // removed, so its absence in the other round means something.
    for (const bool handover_fails : {false, true}) {
        SCOPED_TRACE(handover_fails ? "handover fails" : "kernel entered");
        Machine m;
        FakeGop gop({{800, 600, 1}});
        gop.install(true);
        FakeTcg2 tpm;
        FirmwareBytes log;
        log.add(spec_id_event({kSha256}));
        tpm.logs[2] = {EFI_SUCCESS, log.address(), log.address(), 0};
        tpm.install();
        FakeInitrdProvider initrd;
        initrd.disk = Bytes(5000, 0x77);
        initrd.install();
        FakeRng rng;
        rng.install(m.fw);
        if (handover_fails) m.fw.fail(Call::ExitBootServices, EFI_DEVICE_ERROR);

        const KernelOutcome out = m.run();
        EXPECT_EQ(out.entered, !handover_fails) << out;
        // The caller sees a load error, not the device error that ExitBootServices returned.
        if (handover_fails) EXPECT_EQ(out.status, EFI_LOAD_ERROR);
        EXPECT_EQ(m.fw.table(stub_framebuffer_table_guid) != nullptr, !handover_fails);
        // These five must be present in both rounds, so a cleanup that removes too much on failure
        // is caught here.
        for (const EFI_GUID& g : {MEMRESERVE_TABLE_GUID, EVENT_LOG_COPY_TABLE_GUID, BOOT_SEED_TABLE_GUID,
                                  INITRD_MEDIA_GUID, MEMORY_MAP_TABLE_GUID})
            EXPECT_NE(m.fw.table(g), nullptr) << guid_text(g);
        m.release_all();
    }
}

TEST(BootSequence, FramebufferDescriptionGoesWhenNoDisplayIsUsable) {
    Machine m;
    FakeGop gop({{800, 600, 3}});  // block transfer only
    gop.install(true);
    const KernelOutcome out = m.run();
    ASSERT_TRUE(out.entered) << out;
    // The display is present but unusable, and the kernel is still entered: the table goes without
    // stopping the boot.
    EXPECT_EQ(m.fw.table(stub_framebuffer_table_guid), nullptr);
    m.release_all();
}

TEST(BootSequence, InitialRamDiskStaysBelowTheKernelsWindow) {
    // 2 MiB above the 33 GiB boundary: the disk must lie below 33 GiB + 2^47.
    const uint64_t kernel = (33ull << 30) + (2ull << 20);
    Machine m;
    FakeInitrdProvider initrd;
    initrd.disk = Bytes(100, 1);
    initrd.install();
    const KernelOutcome out = m.run(kernel);
    ASSERT_TRUE(out.entered) << out;
    bool asked = false;
    // Other page allocations are made too, so it is enough that one has this type, size and limit.
    // The limit counts from the 1 GiB boundary below the kernel, not from the kernel itself, which
    // would put it 2 MiB higher. It names the last usable address, hence the minus one.
    for (const Record& r : m.fw.calls_of(Call::AllocatePages))
        if (r.args[0] == AllocateMaxAddress && r.args[1] == EfiLoaderData && r.args[2] == 16 + 15)
            asked |= r.args[3] == (33ull << 30) + (1ull << 47) - 1;
    EXPECT_TRUE(asked) << m.fw.call_log();
    m.release_all();
}

}  // namespace
