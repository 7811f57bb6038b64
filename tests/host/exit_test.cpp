// Leaving boot services: the runtime regions' virtual addresses, the final
// map and its "/chosen" geometry, ExitBootServices and its one retry, what
// each failure leaves behind, the switch to the virtual map and the jump.
#include "handover/exit.h"

#include <gtest/gtest.h>
#include <libfdt.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "efi/guids.h"
#include "firmware/system_table.h"
#include "inputs/options.h"
#include "tests/sim/firmware.h"
#include "tests/sim/fixture.h"
#include "tests/sim/kernel_fake.h"
#include "tests/sim/pci.h"
#include "tests/sim/tree_props.h"

namespace {

using sim::Call;

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;
constexpr uint64_t kRuntime = EFI_MEMORY_RUNTIME | EFI_MEMORY_WB;
constexpr uint64_t kStride = 48;  // the simulation's usual descriptor size
constexpr uint64_t kKernelBase = 0x40000000;

// ---- The virtual-address rules, on a map made here -------------------------------

struct RegionCase {
    uint32_t type;
    uint64_t physical;
    uint64_t pages;
    uint64_t attribute;
    uint64_t virtual_start;  // expected; for other regions, what they held before
};

constexpr uint64_t kUntouched = 0x5a5a5a5a5a5a5a5aull;

// The four regions from 512 MiB to 520 MiB, then 3 MiB 4 KiB into a frame,
// with two regions that are not runtime ones in between.
const RegionCase kRegions[] = {
    {EfiRuntimeServicesCode, 0x80000000, 1024, kRuntime, 512 * MiB},  // 4 MiB, 2 MiB aligned
    {EfiConventionalMemory, 0x80400000, 16, EFI_MEMORY_WB, kUntouched},
    {EfiRuntimeServicesData, 0x80413000, 3, kRuntime, 516 * MiB + 12 * KiB},
    {EfiRuntimeServicesData, 0x80600000, 16, kRuntime, 516 * MiB + 64 * KiB},  // 64 KiB only
    {EfiReservedMemoryType, 0x80700000, 1, EFI_MEMORY_UC, kUntouched},
    {EfiRuntimeServicesCode, 0x80800000, 512, kRuntime, 518 * MiB},  // 2 MiB, 2 MiB aligned
    {EfiRuntimeServicesData, 0x80a01000, 768, kRuntime, 520 * MiB + 4 * KiB},
};
constexpr size_t kRuntimeRegions = 5;

// Descriptors at the firmware's stride; the bytes past the structure carry
// a pattern, so a copy of the whole stride shows.
std::vector<uint8_t> descriptors_of(const RegionCase* regions, size_t n) {
    std::vector<uint8_t> map(n * kStride, 0xc3);
    for (size_t i = 0; i < n; i++) {
        const EFI_MEMORY_DESCRIPTOR d = {regions[i].type, 0, regions[i].physical, kUntouched,
                                         regions[i].pages, regions[i].attribute};
        std::memcpy(map.data() + i * kStride, &d, sizeof d);
    }
    return map;
}

EFI_MEMORY_DESCRIPTOR descriptor(const uint8_t* at) {
    EFI_MEMORY_DESCRIPTOR d;
    std::memcpy(&d, at, sizeof d);
    return d;
}

TEST(RuntimeMap, VirtualStartsFollowTheFrameRulesInMapOrder) {
    std::vector<uint8_t> map = descriptors_of(kRegions, std::size(kRegions));
    std::vector<uint8_t> runtime(kRuntimeRegions * kStride);
    int32_t count = -1;
    auto* first = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data());
    EXPECT_TRUE(stub_build_runtime_map(first, map.size(), kStride, runtime.data(), runtime.size(),
                                       &count));
    ASSERT_EQ(count, static_cast<int32_t>(kRuntimeRegions));
    size_t copied = 0;
    for (size_t i = 0; i < std::size(kRegions); i++) {
        SCOPED_TRACE(i);
        const uint8_t* d = map.data() + i * kStride;
        EXPECT_EQ(descriptor(d).VirtualStart, kRegions[i].virtual_start);
        if (!(kRegions[i].attribute & EFI_MEMORY_RUNTIME)) continue;
        // The runtime map holds the whole descriptor, stride included.
        EXPECT_EQ(0, std::memcmp(runtime.data() + copied * kStride, d, kStride));
        copied++;
    }
}

// The runtime map was sized earlier: a runtime descriptor beyond its room
// fails the build, and nothing is written past it.
TEST(RuntimeMap, NoDescriptorIsWrittenPastItsRoom) {
    std::vector<uint8_t> map = descriptors_of(kRegions, std::size(kRegions));
    const uint64_t room = (kRuntimeRegions - 1) * kStride;
    std::vector<uint8_t> runtime(room + kStride, 0xee);
    int32_t count = -1;
    EXPECT_FALSE(stub_build_runtime_map(reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()),
                                        map.size(), kStride, runtime.data(), room, &count));
    EXPECT_EQ(count, static_cast<int32_t>(kRuntimeRegions - 1));
    EXPECT_EQ(std::vector<uint8_t>(runtime.begin() + room, runtime.end()),
              std::vector<uint8_t>(kStride, 0xee));
}

// ---- The exit on the simulated firmware -------------------------------------------

const char* const kPlaceholders[] = {"tovra,uefi-mmap-start", "tovra,uefi-mmap-size",
                                     "tovra,uefi-mmap-desc-size", "tovra,uefi-mmap-desc-ver"};
const int kPlaceholderLengths[] = {8, 4, 4, 4};

// The handover's tree as far as the exit sees it: "/chosen" with the four
// placeholders, all ones, at their final lengths.
struct TreeShape {
    bool chosen = true;
    std::string missing;     // a placeholder left out
    std::string eight_long;  // a 4-byte placeholder made 8 bytes long
};

std::vector<uint8_t> make_tree(const TreeShape& shape) {
    std::vector<uint8_t> tree(4096);
    EXPECT_EQ(fdt_create_empty_tree(tree.data(), static_cast<int>(tree.size())), 0);
    if (!shape.chosen) return tree;
    const int chosen = fdt_add_subnode(tree.data(), 0, "chosen");
    const uint8_t ones[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    for (size_t i = 0; i < std::size(kPlaceholders); i++) {
        if (shape.missing == kPlaceholders[i]) continue;
        const int length = shape.eight_long == kPlaceholders[i] ? 8 : kPlaceholderLengths[i];
        EXPECT_EQ(fdt_setprop(tree.data(), chosen, kPlaceholders[i], ones, length), 0);
    }
    return tree;
}

// A "/chosen" property as a big-endian number, with its length.
std::pair<uint64_t, int> chosen_value(const std::vector<uint8_t>& tree, const char* name) {
    const sim::Prop p = sim::chosen_prop(tree.data(), name);
    return {p.be(), static_cast<int>(p.bytes.size())};
}

// The four regions of the table above that start the virtual range.
void add_four_runtime_regions(sim::Firmware& fw) {
    for (size_t i : {0, 2, 3, 5})
        fw.add_region(static_cast<EFI_MEMORY_TYPE>(kRegions[i].type), kRegions[i].physical,
                      kRegions[i].pages, kRegions[i].attribute);
}

// The firmware's map changing between the read and the exit, as a timer
// event's allocation would change it.
std::vector<sim::Region> g_appear_after_first_callback;
int g_callbacks;

EFI_STATUS callback_then_map_changes(MemoryMapRecord* map, FinalMapContext* context) {
    const EFI_STATUS status = stub_on_final_memory_map(map, context);
    if (++g_callbacks == 1)
        for (const sim::Region& r : g_appear_after_first_callback)
            sim::Firmware::current().add_region(r.type, r.start, r.pages, r.attribute);
    return status;
}

// A callback that lets an allocation slip in after the final map was read.
std::vector<void*> g_slipped;

EFI_STATUS callback_that_allocates(MemoryMapRecord* map, FinalMapContext* context) {
    void* block = nullptr;
    stub_bs()->AllocatePool(EfiLoaderData, 16, &block);
    g_slipped.push_back(block);
    return stub_on_final_memory_map(map, context);
}

struct Exit : sim::SimTest {
    std::vector<uint8_t> tree = make_tree({});
    FinalMapContext context{};
    uint64_t descriptor_size = 0;
    uint32_t descriptor_version = 0;

    void SetUp() override {
        g_appear_after_first_callback.clear();
        g_callbacks = 0;
        g_slipped.clear();
    }

    // The handover's first step.
    void take_runtime_map() {
        ASSERT_EQ(stub_alloc_runtime_map_buffer(&context.runtime_map, &context.runtime_map_size,
                                                &descriptor_size, &descriptor_version),
                  EFI_SUCCESS);
    }
    EFI_STATUS leave(FinalMapCallback callback = stub_on_final_memory_map) {
        context.device_tree = reinterpret_cast<uint64_t>(tree.data());
        return stub_leave_boot_services(fw.image_handle(), &context, callback);
    }
    // What the handover does once the exit succeeded.
    sim::KernelOutcome switch_and_jump() {
        return sim::run_to_kernel([this]() -> EFI_STATUS {
            stub_switch_to_virtual_map(&context, descriptor_size, descriptor_version);
            stub_jump_to_kernel(kKernelBase, context.device_tree);
        });
    }
    MemoryMapRecord* installed_map() const {
        return static_cast<MemoryMapRecord*>(fw.table(MEMORY_MAP_TABLE_GUID));
    }
    std::vector<EFI_MEMORY_DESCRIPTOR> final_descriptors() const {
        MemoryMapRecord* map = installed_map();
        std::vector<EFI_MEMORY_DESCRIPTOR> out;
        for (uint64_t i = 0; i < map->map_size / map->descriptor_size; i++)
            out.push_back(*stub_map_descriptor(map, i));
        return out;
    }
    std::vector<void*> held_pools() const {
        std::vector<void*> out;
        for (const sim::PoolBlock& b : fw.pools()) out.push_back(b.address);
        std::sort(out.begin(), out.end());
        return out;
    }
    // After a successful exit the kernel owns what is still held, which
    // must be exactly these blocks; they leave the ledger with it, the final
    // map staying installed for the kernel.
    void kernel_keeps(std::vector<void*> blocks) {
        std::sort(blocks.begin(), blocks.end());
        EXPECT_EQ(held_pools(), blocks);
        fw.keep_table(MEMORY_MAP_TABLE_GUID);
        for (void* b : held_pools())
            if (b != installed_map()) fw.free_pool(b);
    }
    // After a failed exit: what the handover and the kernel would not free.
    void give_back_record() {
        fw.bs.InstallConfigurationTable(&MEMORY_MAP_TABLE_GUID, nullptr);
        fw.bs.FreePool(context.final_map);
    }
};

// The four cases of the runtime switch, each through the whole end of the
// road: the exit, SetVirtualAddressMap or not, and the kernel entry; each at
// the descriptor sizes firmware gives: the structure alone (U-Boot), the
// usual 48, and a larger one.
struct SwitchCase {
    const char* name;
    bool novamap;
    bool runtime_regions;
    EFI_STATUS answer;                  // of SetVirtualAddressMap
    int switched;                       // descriptors handed over; -1: not called
    std::vector<uint64_t> given;        // virtual starts handed to the firmware
    std::vector<uint64_t> kernel_sees;  // in the final map's runtime descriptors
};

void PrintTo(const SwitchCase& c, std::ostream* out) { *out << c.name; }

struct Switch : Exit, ::testing::WithParamInterface<std::tuple<SwitchCase, uint64_t>> {};

const std::vector<uint64_t> kRuleStarts = {512 * MiB, 516 * MiB + 12 * KiB, 516 * MiB + 64 * KiB,
                                           518 * MiB};

INSTANTIATE_TEST_SUITE_P(
    Cases, Switch,
    ::testing::Combine(
        ::testing::Values(
            SwitchCase{"remapped", false, true, EFI_SUCCESS, 4, kRuleStarts, kRuleStarts},
            SwitchCase{"novamap", true, true, EFI_SUCCESS, -1, {},
                       {0x80000000, 0x80413000, 0x80600000, 0x80800000}},
            SwitchCase{"switch_fails", false, true, EFI_UNSUPPORTED, 4, kRuleStarts,
                       {~0ull, ~0ull, ~0ull, ~0ull}},
            SwitchCase{"no_runtime_regions", false, false, EFI_SUCCESS, 0, {}, {}}),
        ::testing::Values(uint64_t{40}, uint64_t{48}, uint64_t{72})),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_stride" +
               std::to_string(std::get<1>(info.param));
    });

TEST_P(Switch, FinalMapSwitchAndKernelEntry) {
    const auto& [c, stride] = GetParam();
    fw.set_descriptor_size(stride);
    opt_novamap = c.novamap;
    if (c.runtime_regions) add_four_runtime_regions(fw);
    if (!c.novamap) take_runtime_map();
    if (c.answer != EFI_SUCCESS) fw.fail(Call::SetVirtualAddressMap, c.answer);
    bool gone_at_exit = false;
    fw.after(Call::ExitBootServices, [&](int) { gone_at_exit = stub_boot_services_gone; });

    ASSERT_EQ(leave(), EFI_SUCCESS);
    MemoryMapRecord* map = installed_map();
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(context.final_map, map);
    EXPECT_EQ(map->descriptor_size, stride);
    // The exit took the record's key, and it was the current one: the
    // simulation refuses any other.
    ASSERT_EQ(fw.count(Call::ExitBootServices), 1);
    EXPECT_EQ(fw.calls_of(Call::ExitBootServices)[0].args[0],
              reinterpret_cast<uint64_t>(fw.image_handle()));
    EXPECT_EQ(fw.calls_of(Call::ExitBootServices)[0].args[1], map->map_key);
    EXPECT_TRUE(fw.boot_services_exited());
    EXPECT_TRUE(gone_at_exit) << "copies and fills still went to the firmware at the exit";

    // "/chosen" holds the final map's place and geometry, in place.
    const uint64_t first = reinterpret_cast<uint64_t>(stub_map_descriptor(map, 0));
    EXPECT_EQ(chosen_value(tree, "tovra,uefi-mmap-start"), std::make_pair(first, 8));
    EXPECT_EQ(chosen_value(tree, "tovra,uefi-mmap-size"), std::make_pair(map->map_size, 4));
    EXPECT_EQ(chosen_value(tree, "tovra,uefi-mmap-desc-size"), std::make_pair(stride, 4));
    EXPECT_EQ(chosen_value(tree, "tovra,uefi-mmap-desc-ver"), std::make_pair(uint64_t{1}, 4));

    const sim::KernelOutcome out = switch_and_jump();
    ASSERT_TRUE(out.entered) << out;
    EXPECT_EQ(out.kernel.entry, kKernelBase);
    EXPECT_EQ(out.kernel.x, (std::array<uint64_t, 4>{context.device_tree, 0, 0, 0}));

    const auto& calls = fw.virtual_map_calls();
    if (c.switched < 0) {
        EXPECT_EQ(fw.count(Call::SetVirtualAddressMap), 0);
    } else {
        ASSERT_EQ(calls.size(), 1u);
        ASSERT_EQ(calls[0].map_size, c.switched * stride);
        EXPECT_EQ(calls[0].descriptor_size, stride);
        EXPECT_EQ(calls[0].descriptor_version, 1u);
        // Each handed-over descriptor is the final map's runtime descriptor,
        // its whole stride, with the virtual start it was given.
        std::vector<std::vector<uint8_t>> expected;
        for (uint64_t i = 0; i < map->map_size / stride; i++) {
            const uint8_t* d = reinterpret_cast<const uint8_t*>(stub_map_descriptor(map, i));
            if (descriptor(d).Attribute & EFI_MEMORY_RUNTIME) expected.emplace_back(d, d + stride);
        }
        ASSERT_EQ(expected.size(), c.given.size());
        for (size_t k = 0; k < expected.size(); k++)
            std::memcpy(expected[k].data() + offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart),
                        &c.given[k], sizeof c.given[k]);
        std::vector<std::vector<uint8_t>> handed;
        for (uint64_t at = 0; at < calls[0].map_size; at += stride)
            handed.emplace_back(calls[0].descriptors.begin() + at,
                                calls[0].descriptors.begin() + at + stride);
        EXPECT_EQ(handed, expected);
    }
    std::vector<uint64_t> kernel_sees;
    for (const EFI_MEMORY_DESCRIPTOR& d : final_descriptors()) {
        if (d.Attribute & EFI_MEMORY_RUNTIME) kernel_sees.push_back(d.VirtualStart);
        else EXPECT_EQ(d.VirtualStart, 0u) << "a region that is not a runtime one";
    }
    EXPECT_EQ(kernel_sees, c.kernel_sees);
    if (c.novamap) kernel_keeps({map});
    else kernel_keeps({map, context.runtime_map});
}

// The stale key makes the firmware refuse the exit; the map is read again
// into the same record, the callback starts over and the second exit holds.
TEST_F(Exit, RetryReadsTheMapIntoTheSameRecord) {
    fw.add_region(EfiRuntimeServicesCode, 0x80000000, 1024, kRuntime);
    fw.add_region(EfiReservedMemoryType, 0x90000000, 16, EFI_MEMORY_UC);
    take_runtime_map();  // room for three descriptors
    g_appear_after_first_callback = {{EfiRuntimeServicesData, 0xa0000000, 16, kRuntime}};

    ASSERT_EQ(leave(callback_then_map_changes), EFI_SUCCESS);
    MemoryMapRecord* map = installed_map();
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(context.final_map, map);
    const auto exits = fw.calls_of(Call::ExitBootServices);
    ASSERT_EQ(exits.size(), 2u);
    EXPECT_EQ(exits[0].status, EFI_INVALID_PARAMETER);
    EXPECT_EQ(exits[1].args[1], map->map_key);
    EXPECT_EQ(exits[1].status, EFI_SUCCESS);

    // Read into the record's own buffer, from its full size; no new record.
    const sim::Record read = fw.calls_of(Call::GetMemoryMap).back();
    EXPECT_EQ(read.args[0], map->buffer_size);
    EXPECT_EQ(read.args[1], reinterpret_cast<uint64_t>(stub_map_descriptor(map, 0)));
    int records = 0;
    for (const sim::Record& r : fw.calls_of(Call::AllocatePool))
        records += r.args[0] == EfiACPIReclaimMemory;
    EXPECT_EQ(records, 1);
    EXPECT_EQ(g_callbacks, 2);

    // The count and the virtual addresses started over: two descriptors,
    // the first again at 512 MiB.
    ASSERT_EQ(context.runtime_count, 2);
    const uint8_t* runtime = static_cast<const uint8_t*>(context.runtime_map);
    EXPECT_EQ(descriptor(runtime).PhysicalStart, 0x80000000u);
    EXPECT_EQ(descriptor(runtime).VirtualStart, 512 * MiB);
    EXPECT_EQ(descriptor(runtime + kStride).PhysicalStart, 0xa0000000u);
    EXPECT_EQ(descriptor(runtime + kStride).VirtualStart, 516 * MiB);
    EXPECT_EQ(chosen_value(tree, "tovra,uefi-mmap-size").first, map->map_size);
    EXPECT_EQ(map->map_size, 4 * kStride);
    kernel_keeps({map, context.runtime_map});
}

// Any failure from the first ExitBootServices on is returned at once, with
// the record still allocated and installed.
enum class RetryFault { SecondExitRefused, RereadFails, NoRoomOnRetry };

void PrintTo(RetryFault f, std::ostream* out) {
    *out << (f == RetryFault::SecondExitRefused ? "second_exit_refused"
             : f == RetryFault::RereadFails     ? "reread_fails"
                                                : "no_room_on_retry");
}

struct RetryFailure : Exit, ::testing::WithParamInterface<RetryFault> {};

INSTANTIATE_TEST_SUITE_P(Faults, RetryFailure,
                         ::testing::Values(RetryFault::SecondExitRefused, RetryFault::RereadFails,
                                           RetryFault::NoRoomOnRetry),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

TEST_P(RetryFailure, LeavesTheRecordInstalled) {
    fw.add_region(EfiRuntimeServicesCode, 0x80000000, 1024, kRuntime);
    take_runtime_map();  // room for two descriptors
    EFI_STATUS expected = EFI_INVALID_PARAMETER;
    int exits = 2;
    switch (GetParam()) {
    case RetryFault::SecondExitRefused:
        fw.fail(Call::ExitBootServices, EFI_INVALID_PARAMETER, 1, 2);
        break;
    case RetryFault::RereadFails:
        fw.fail(Call::ExitBootServices, EFI_INVALID_PARAMETER, 1);
        fw.fail(Call::GetMemoryMap, EFI_DEVICE_ERROR, 4);  // after two probes and the read
        expected = EFI_DEVICE_ERROR;
        exits = 1;
        break;
    case RetryFault::NoRoomOnRetry:
        g_appear_after_first_callback = {{EfiRuntimeServicesData, 0xa0000000, 16, kRuntime},
                                         {EfiRuntimeServicesData, 0xa0100000, 16, kRuntime}};
        expected = EFI_LOAD_ERROR;
        exits = 1;
        break;
    }

    EXPECT_EQ(leave(callback_then_map_changes), expected);
    EXPECT_EQ(fw.count(Call::ExitBootServices), exits);
    EXPECT_FALSE(fw.boot_services_exited());
    ASSERT_NE(context.final_map, nullptr);
    EXPECT_EQ(installed_map(), context.final_map);
    EXPECT_EQ(held_pools().size(), 2u);  // the record and the runtime map
    EXPECT_EQ(fw.count(Call::FreePool), 0);
    EXPECT_EQ(fw.console_text(), "");

    give_back_record();
    fw.bs.FreePool(context.runtime_map);
}

// Before the first ExitBootServices a failed callback takes the table down
// and frees the record, so nothing of the exit is left.
struct CallbackCase {
    const char* name;
    TreeShape tree;
    bool runtime_map_too_small;
};

void PrintTo(const CallbackCase& c, std::ostream* out) { *out << c.name; }

struct CallbackFailure : Exit, ::testing::WithParamInterface<CallbackCase> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, CallbackFailure,
    ::testing::Values(CallbackCase{"no_chosen", {false, "", ""}, false},
                      CallbackCase{"placeholder_missing", {true, "tovra,uefi-mmap-desc-ver", ""},
                                   false},
                      CallbackCase{"placeholder_of_another_length",
                                   {true, "", "tovra,uefi-mmap-size"}, false},
                      CallbackCase{"runtime_map_too_small", {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(CallbackFailure, FirstAttemptUnwinds) {
    const CallbackCase& c = GetParam();
    tree = make_tree(c.tree);
    fw.add_region(EfiRuntimeServicesCode, 0x80000000, 1024, kRuntime);
    take_runtime_map();  // room for two descriptors
    if (c.runtime_map_too_small) {
        fw.add_region(EfiRuntimeServicesData, 0xa0000000, 16, kRuntime);
        fw.add_region(EfiRuntimeServicesData, 0xa0100000, 16, kRuntime);
    }

    EXPECT_EQ(leave(), EFI_LOAD_ERROR);
    EXPECT_EQ(fw.count(Call::ExitBootServices), 0);
    EXPECT_FALSE(stub_boot_services_gone);
    EXPECT_EQ(installed_map(), nullptr);
    const auto installs = fw.calls_of(Call::InstallConfigurationTable);
    ASSERT_EQ(installs.size(), 2u);
    EXPECT_EQ(installs[1].args[1], 0u);  // the removal
    ASSERT_EQ(fw.count(Call::FreePool), 1);
    EXPECT_EQ(fw.calls_of(Call::FreePool)[0].args[0], installs[0].args[1]);  // the record
    EXPECT_EQ(held_pools(), std::vector<void*>{context.runtime_map});
    fw.bs.FreePool(context.runtime_map);
}

// Anything allocated between the read and the exit leaves the record's key
// stale, and the firmware refuses the exit both times.
TEST_F(Exit, AnAllocationBeforeTheExitMakesItFail) {
    EXPECT_EQ(leave(callback_that_allocates), EFI_INVALID_PARAMETER);
    const auto exits = fw.calls_of(Call::ExitBootServices);
    ASSERT_EQ(exits.size(), 2u);
    EXPECT_NE(exits[1].args[1], fw.map_key());
    EXPECT_FALSE(fw.boot_services_exited());

    give_back_record();
    for (void* block : g_slipped) fw.bs.FreePool(block);
}

// Quiescing runs first, only when asked, and its allocation of the handle
// array is over before the final map is read.
struct PciFirst : Exit, ::testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(Flag, PciFirst, ::testing::Values(0, 1));

TEST_P(PciFirst, QuiescingComesBeforeTheFinalMap) {
    opt_disable_early_pci_dma = static_cast<uint8_t>(GetParam());
    sim::PciTopology pci({{0, 1, 0, 0, 0x0200, 0x0006}, {0, 0, 1, 0, 0x0604, 0x0007}});

    ASSERT_EQ(leave(), EFI_SUCCESS);
    EXPECT_TRUE(fw.boot_services_exited());
    size_t last_pci = 0, first_map = 0;
    for (size_t i = 0; i < fw.calls().size(); i++) {
        const Call c = fw.calls()[i].call;
        if (c == Call::LocateHandleBuffer || c == Call::FreePool) last_pci = i;
        if (c == Call::GetMemoryMap && first_map == 0) first_map = i;
    }
    if (GetParam() == 1) {
        EXPECT_EQ(pci.disconnected(), std::vector<size_t>{0});
        EXPECT_EQ(pci.command(1), 0x0003);
        EXPECT_LT(last_pci, first_map);
    } else {
        EXPECT_EQ(fw.count(Call::LocateHandleBuffer), 0);
        EXPECT_EQ(pci.command(1), 0x0007);
    }
    kernel_keeps({context.final_map});
}

// The simulation's side, which the tests above lean on: every allocation,
// release and table installation makes the key stale, and once out of boot
// services every boot service is refused without effect.
TEST(SimulatedExit, StaleKeysAndLateCallsAreRefused) {
    sim::RoutineFirmware fw;
    void* block = nullptr;
    EFI_PHYSICAL_ADDRESS pages = 0;
    const std::function<void()> changes[] = {
        [&] { fw.bs.AllocatePool(EfiLoaderData, 8, &block); },
        [&] { fw.bs.InstallConfigurationTable(&MEMORY_MAP_TABLE_GUID, block); },
        [&] { fw.bs.InstallConfigurationTable(&MEMORY_MAP_TABLE_GUID, nullptr); },
        [&] { fw.bs.FreePool(block); },
        [&] { fw.bs.AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &pages); },
        [&] { fw.bs.FreePages(pages, 1); },
    };
    for (size_t i = 0; i < std::size(changes); i++) {
        const uint64_t key = fw.map_key();
        changes[i]();
        EXPECT_EQ(fw.bs.ExitBootServices(fw.image_handle(), key), EFI_INVALID_PARAMETER) << i;
    }
    ASSERT_EQ(fw.bs.ExitBootServices(fw.image_handle(), fw.map_key()), EFI_SUCCESS);
    EXPECT_TRUE(fw.errors().empty());

    void* late = nullptr;
    EXPECT_EQ(fw.bs.AllocatePool(EfiLoaderData, 8, &late), EFI_UNSUPPORTED);
    EXPECT_EQ(late, nullptr);
    uint8_t byte = 1;
    fw.bs.SetMem(&byte, 1, 0);
    EXPECT_EQ(byte, 1);
    EXPECT_TRUE(fw.ledger_empty());
    EXPECT_EQ(fw.errors().size(), 2u);
}

// The jump: the kernel's entry is the image base, entered with the tree in
// x0 and zeros in x1 to x3.
TEST(Jump, EntersAtTheImageBaseWithTheTreeAndZeros) {
    EXPECT_EQ(stub_entry_displacement(), 0u);
    const sim::KernelOutcome out = sim::run_to_kernel([]() -> EFI_STATUS {
        stub_jump_to_kernel(0x48000000, 0x4c000000);
    });
    ASSERT_TRUE(out.entered) << out;
    EXPECT_EQ(out.kernel.entry, 0x48000000u);
    EXPECT_EQ(out.kernel.x, (std::array<uint64_t, 4>{0x4c000000, 0, 0, 0}));

    const sim::KernelOutcome back = sim::run_to_kernel([] { return EFI_LOAD_ERROR; });
    EXPECT_FALSE(back.entered);
    EXPECT_EQ(back.status, EFI_LOAD_ERROR);
}

}  // namespace
