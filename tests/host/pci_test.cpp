// PCI DMA quiescing over a small simulated topology: which functions lose
// their drivers, which bridges stop mastering, the order of the two passes,
// the handle array, and the two messages.
#include "inputs/pci.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "efi/efi.h"
#include "efi/protocols.h"
#include "tests/sim/firmware.h"
#include "tests/sim/fixture.h"
#include "tests/sim/pci.h"

namespace {

using sim::Call;

// segment, bus, device, function, class word, command word
const std::vector<sim::PciFunction> kTopology = {
    {0, 0, 0, 0, 0x0600, 0x0007},  // 0: host bridge on bus 0
    {0, 0, 1, 0, 0x0604, 0x0007},  // 1: bridge on bus 0: keeps its drivers, stops mastering
    {0, 1, 0, 0, 0x0300, 0x0007},  // 2: VGA display behind it
    {0, 1, 0, 1, 0x0380, 0x0007},  // 3: another kind of display
    {0, 1, 1, 0, 0x0604, 0x0003},  // 4: bridge with bus mastering already off
    {1, 2, 0, 0, 0x0200, 0x0006},  // 5: network controller in segment 1
    {1, 0, 3, 0, 0x0106, 0x0007},  // 6: storage on bus 0 of segment 1
    {0, 2, 0, 0, 0x0604, 0x0547},  // 7: bridge on bus 2
};

struct Pci : sim::SimTest {
    sim::PciTopology pci{kTopology};

    // The functions written to, by index.
    std::vector<uint64_t> written() const { return fw.args_of(Call::PciWrite, 0); }
};

TEST_F(Pci, DisconnectsFunctionsThenStopsBridges) {
    stub_quiesce_pci_masters();

    EXPECT_EQ(pci.disconnected(), (std::vector<size_t>{3, 4, 5, 7}));
    for (const sim::Record& r : fw.calls_of(Call::DisconnectController)) {
        EXPECT_EQ(r.args[1], 0u);  // every driver
        EXPECT_EQ(r.args[2], 0u);  // no child
    }
    // Only bridges with Bus Master Enable set are written, the other bits kept.
    EXPECT_EQ(written(), (std::vector<uint64_t>{1, 7}));
    EXPECT_EQ(pci.command(1), 0x0003);
    EXPECT_EQ(pci.command(7), 0x0543);
    for (size_t i : {0, 2, 3, 4, 5, 6}) EXPECT_EQ(pci.command(i), kTopology[i].command) << i;

    // Every disconnect comes before the first write.
    bool writing = false;
    for (const sim::Record& r : fw.calls()) {
        if (r.call == Call::PciWrite) writing = true;
        EXPECT_FALSE(writing && r.call == Call::DisconnectController);
    }
    // One-word accesses of the command register and the class word only.
    for (Call c : {Call::PciRead, Call::PciWrite}) {
        for (const sim::Record& r : fw.calls_of(c)) {
            EXPECT_TRUE(r.args[1] == 0x04 || r.args[1] == 0x0a) << r.args[1];
            EXPECT_EQ(r.args[2], static_cast<uint64_t>(EfiPciIoWidthUint16));
            EXPECT_EQ(r.args[3], 1u);
        }
    }
    // The handle array goes back once (the fixture sees it released).
    ASSERT_EQ(fw.count(Call::LocateHandleBuffer), 1);
    EXPECT_EQ(fw.count(Call::FreePool), 1);
    EXPECT_EQ(fw.console_text(), "");
}

TEST_F(Pci, FailedBridgeWriteIsReportedAndThePassGoesOn) {
    fw.fail(Call::PciWrite, EFI_DEVICE_ERROR, 1);
    stub_quiesce_pci_masters();
    EXPECT_EQ(written(), (std::vector<uint64_t>{1, 7}));
    EXPECT_EQ(pci.command(1), 0x0007);
    EXPECT_EQ(pci.command(7), 0x0543);
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to disable PCI busmastering\r\n");
}

TEST_F(Pci, NoHandleArrayIsReportedAndNothingIsDone) {
    fw.fail(Call::LocateHandleBuffer, EFI_NOT_FOUND, 1);
    stub_quiesce_pci_masters();
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to locate PCI I/O handles\r\n");
    EXPECT_EQ(fw.count(Call::HandleProtocol), 0);
    EXPECT_EQ(fw.count(Call::FreePool), 0);
}

// A function whose protocol, location or class word cannot be had keeps its
// drivers, silently; a failed disconnect changes nothing for the others.
struct SilentCase {
    const char* name;
    Call call;
    int nth;
    std::vector<size_t> disconnected;
    std::vector<uint64_t> written;
};

void PrintTo(const SilentCase& c, std::ostream* out) { *out << c.name; }

struct PciSilent : Pci, ::testing::WithParamInterface<SilentCase> {};

INSTANTIATE_TEST_SUITE_P(
    Faults, PciSilent,
    ::testing::Values(
        // Function 3's protocol, in the first pass.
        SilentCase{"protocol", Call::HandleProtocol, 4, {4, 5, 7}, {1, 7}},
        // Function 7's location: it keeps its drivers, but the second pass,
        // which needs no location, still stops it as a bridge.
        SilentCase{"location", Call::PciGetLocation, 8, {3, 4, 5}, {1, 7}},
        // Function 3's class word (function 2's is the first read).
        SilentCase{"class_word", Call::PciRead, 2, {4, 5, 7}, {1, 7}},
        // Bridge 1's command word, after five reads in the first pass and
        // two class words in the second.
        SilentCase{"command_word", Call::PciRead, 8, {3, 4, 5, 7}, {7}},
        SilentCase{"disconnect", Call::DisconnectController, 1, {4, 5, 7}, {1, 7}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(PciSilent, FailingCallSkipsOneFunction) {
    const SilentCase& c = GetParam();
    fw.fail(c.call, EFI_DEVICE_ERROR, c.nth);
    stub_quiesce_pci_masters();
    EXPECT_EQ(pci.disconnected(), c.disconnected);
    EXPECT_EQ(written(), c.written);
    EXPECT_EQ(fw.console_text(), "");
    EXPECT_EQ(fw.count(Call::FreePool), 1);
}

}  // namespace
