// The fault sweep: one whole simulated boot with every input present, run
// once cleanly, then once for each firmware call it made with that call
// failing; likewise the calls of two roads that only a failure opens (the
// "initrd=" files, the ExitBootServices retry). Each run must end as the
// rules below say for the call that failed and the status it gave: the
// kernel entered or the status returned, the messages printed, what stays
// allocated or installed, and what the kernel finds. A run that no rule
// explains, a misuse of the firmware, or a call after a successful
// ExitBootServices fails the test.
//
// Each call is classified by the step of the boot that makes it, from the
// calls that open the steps; the rules are keyed by step and call.
//
// CopyMem and SetMem are not swept: they return nothing and cannot fail.
#include <gtest/gtest.h>
#include <libfdt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "efi/guids.h"
#include "firmware/memory.h"
#include "image/data.h"
#include "inputs/graphics.h"
#include "inputs/initrd.h"
#include "inputs/seed.h"
#include "tests/sim/files.h"
#include "tests/sim/frame.h"
#include "tests/sim/firmware.h"
#include "tests/sim/graphics.h"
#include "tests/sim/kernel_fake.h"
#include "tests/sim/load_file.h"
#include "tests/sim/measure_fake.h"
#include "tests/sim/memory_attributes.h"
#include "tests/sim/payload_fake.h"
#include "tests/sim/pci.h"
#include "tests/sim/rng_fake.h"
#include "tests/sim/smbios.h"
#include "tests/sim/tree_props.h"

extern "C" EFI_STATUS stub_unpack_and_boot(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table);

namespace {

using namespace sim;

// ---- The machine: every input present ------------------------------------------------

constexpr EFI_GUID kVolumeGuid = {0x6b1e4d2a, 0x7777, 0x4888, {2, 4, 6, 8, 10, 12, 14, 16}};
constexpr uint32_t kKernelSize = 0x30000;
constexpr uint32_t kCodeLength = 0x10000;
constexpr uint64_t kRuntime = EFI_MEMORY_RUNTIME | EFI_MEMORY_WB;
constexpr uint64_t kUnit = 0x10000;
constexpr uint32_t kEarlierSeedBytes = 16;
constexpr size_t kSeedVariableBytes = 64;
constexpr uint8_t kProviderFill = 0x77, kFileFill = 0x33;
// The seed sources' bytes: the random-number protocol's, the variable's, the
// earlier table's. None may be left in a block given back to the firmware.
constexpr uint8_t kRngFill = 0x5a, kVariableFill = 0x5e, kEarlierFill = 0xe1;

// The load options; all ASCII, so the command line is the same text. "dtb="
// names a volume by a text device path; "initrd=" a file on the image's own
// volume, read only when the provider is not found.
constexpr char kCommandLine[] =
    "initrd=\\initrd.img dtb=vol/board.dtb efi=debug,disable_early_pci_dma "
    "video=efifb:1024x768 console=ttyAMA0";

const Bytes& kernel_image() {
    static const Bytes image = [] {
        Bytes b(kKernelSize);
        for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>((i * 131) ^ (i >> 9));
        return b;
    }();
    return image;
}

const Bytes& kernel_frame() {
    static const Bytes frame = packed_frame(kernel_image().data(), kernel_image().size());
    return frame;
}

// A small tree with a memory reservation and a "model" naming where it came from.
Bytes small_tree(const char* model) {
    Bytes b(1024);
    fdt_create_empty_tree(b.data(), static_cast<int>(b.size()));
    fdt_add_mem_rsv(b.data(), 0x80000000, 0x1000);
    fdt_setprop_string(b.data(), 0, "model", model);
    fdt_pack(b.data());
    b.resize(fdt_totalsize(b.data()));
    return b;
}

const Bytes& dtb_file() {
    static const Bytes tree = small_tree("board");
    return tree;
}

struct Machine {
    Firmware fw;  // the entry sets the system-table reference
    FakeVolume volume;
    FakeTextToPath text;
    FakeInitrdProvider provider;
    FakeRng rng;
    FakeTcg2 tpm;
    FirmwareBytes log, final_events;
    // Mode 0 in force; the request fits mode 2.
    FakeGop gop{{{800, 600, 1}, {640, 480, 1}, {1024, 768, 1}, {1280, 1024, 0}}};
    FakeSmbios smbios;
    MemoryAttributes attributes;
    std::unique_ptr<PciTopology> pci;
    EFI_RT_PROPERTIES_TABLE properties{1, 8, 0x3fff};  // SetVirtualAddressMap supported
    std::vector<uint64_t> firmware_tree;               // 8-byte aligned
    void* earlier_seed = nullptr;

    Machine() {
        fw.keep_freed_pools();
        payload() = {kernel_frame().data(), kernel_frame().size(), kKernelSize, kCodeLength};
        fw.add_region(EfiRuntimeServicesCode, 0x200000, 512, kRuntime);
        fw.add_region(EfiRuntimeServicesData, 0x413000, 3, kRuntime);
        fw.set_load_options(std::u16string(kCommandLine, kCommandLine + sizeof kCommandLine - 1));

        install_locate_device_path();
        fw.loaded_image.DeviceHandle = volume.install(vendor_hardware_node(kVolumeGuid));
        volume.add(u"initrd.img", Bytes(3000, kFileFill));
        volume.add(u"board.dtb", dtb_file());
        text.nodes[u"vol"] = vendor_hardware_node(kVolumeGuid);
        text.install();
        provider.disk = Bytes(5000, kProviderFill);
        provider.install();

        rng.bytes = {kRngFill};
        rng.install(fw);
        log.add(spec_id_event({kSha256}));
        const size_t last = log.add(tcg_pcr_event2(0, 8, {kSha256}, Bytes(8, 1)));
        tpm.logs[2] = {EFI_SUCCESS, log.address(), log.address(last), 0};
        tpm.install();
        final_events.add(final_events_table(1, {tcg_pcr_event2(9, 6, {kSha256}, Bytes(5, 2))}));
        fw.set_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, final_events.data());

        gop.install(true);
        smbios.add(smbios_processor(0x0a160001, 1, {"Altra"}));  // needs SetVirtualAddressMap
        smbios.install();
        attributes.attributes = EFI_MEMORY_XP;
        attributes.install(fw);
        // A NIC behind a bridge, the display beside it, the bridge on bus 0.
        pci = std::make_unique<PciTopology>(std::vector<PciFunction>{{0, 1, 0, 0, 0x0200, 0x0006},
                                                                     {0, 1, 1, 0, 0x0300, 0x0007},
                                                                     {0, 0, 1, 0, 0x0604, 0x0007}});

        fw.set_table(EFI_RT_PROPERTIES_TABLE_GUID, &properties);
        const Bytes tree = small_tree("firmware");
        firmware_tree.resize((tree.size() + 7) / 8);
        std::memcpy(firmware_tree.data(), tree.data(), tree.size());
        fw.set_table(EFI_DTB_TABLE_GUID, firmware_tree.data());

        fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, 6, {0});
        fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE_GUID, 6, {0});
        fw.set_variable(u"RandomSeed", BOOT_SEED_TABLE_GUID, 7,
                        Bytes(kSeedVariableBytes, kVariableFill));
        fw.allocate_pool(EfiACPIReclaimMemory, 4 + kEarlierSeedBytes, &earlier_seed);
        std::memcpy(earlier_seed, &kEarlierSeedBytes, 4);
        std::memset(static_cast<uint8_t*>(earlier_seed) + 4, kEarlierFill, kEarlierSeedBytes);
        fw.set_table(BOOT_SEED_TABLE_GUID, earlier_seed);
    }

    KernelOutcome boot() {
        return run_to_kernel(
            [&] { return stub_unpack_and_boot(fw.image_handle(), fw.system_table()); });
    }
};

// ---- The steps of the boot road, and which step made each call --------------------

enum class Step {
    LoadedImage, MeasureOptions, CommandLine, OptionsCopy, Workspace, KaslrRandom, Placement,
    WorkspaceRelease, Protection, ProcessorCheck, Framebuffer, Display, EventLog, InitrdProvider,
    InitrdFiles, MeasureInitrd, InitrdPublish, Seed, Memreserve, RuntimeMap, SecureBoot, DtbFile,
    TreeBuffer, KaslrSeed, Pci, FinalMap, Exit, ExitRetry, VirtualMap, Done
};

const char* step_name(Step s) {
    static const char* const names[] = {
        "loaded image", "load-options measurement", "command line", "options' working copy",
        "workspace", "random value", "placement", "workspace release", "memory protection",
        "processor check", "framebuffer table", "display set-up", "event-log copy",
        "initrd provider", "initrd files", "initrd measurement", "initrd publication",
        "seed table", "memreserve head", "runtime-map buffer", "secure-boot state", "dtb file",
        "tree buffer", "kaslr-seed", "PCI quiescing", "final map", "ExitBootServices",
        "ExitBootServices retry", "SetVirtualAddressMap", "done"};
    return names[static_cast<int>(s)];
}

// A call that opens a step: the steps follow each other in this order.
struct Opener {
    Step step;
    Call call;
    bool (*matches)(const Record&);
};

bool guid_is(const Record& r, int arg, const EFI_GUID& g) { return r.args[arg] == g.Data1; }
constexpr uint64_t kCommandLinePool = sizeof kCommandLine;  // the text and its NUL

const Opener kOpeners[] = {
    {Step::LoadedImage, Call::HandleProtocol,
     [](const Record& r) { return guid_is(r, 1, EFI_LOADED_IMAGE_PROTOCOL_GUID); }},
    {Step::MeasureOptions, Call::LocateProtocol,
     [](const Record& r) { return guid_is(r, 0, EFI_TCG2_PROTOCOL_GUID); }},
    {Step::CommandLine, Call::AllocatePool,
     [](const Record& r) { return r.args[1] == kCommandLinePool; }},
    {Step::OptionsCopy, Call::AllocatePool,
     [](const Record& r) { return r.args[1] == kCommandLinePool; }},
    {Step::Workspace, Call::AllocatePages, [](const Record& r) { return r.args[2] == 32 + 15; }},
    {Step::KaslrRandom, Call::LocateProtocol,
     [](const Record& r) { return guid_is(r, 0, EFI_RNG_PROTOCOL_GUID); }},
    {Step::Placement, Call::GetMemoryMap, [](const Record&) { return true; }},
    {Step::WorkspaceRelease, Call::FreePages, [](const Record& r) { return r.args[1] == 32; }},
    {Step::Protection, Call::LocateProtocol,
     [](const Record& r) { return guid_is(r, 0, EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID); }},
    {Step::ProcessorCheck, Call::LocateProtocol,
     [](const Record& r) { return guid_is(r, 0, EFI_SMBIOS_PROTOCOL_GUID); }},
    {Step::Framebuffer, Call::AllocatePool,
     [](const Record& r) { return r.args[0] == EfiACPIReclaimMemory && r.args[1] == 64; }},
    {Step::Display, Call::LocateHandleBuffer,
     [](const Record& r) { return guid_is(r, 1, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID); }},
    {Step::EventLog, Call::LocateProtocol,
     [](const Record& r) { return guid_is(r, 0, EFI_TCG2_PROTOCOL_GUID); }},
    {Step::InitrdProvider, Call::LocateDevicePath,
     [](const Record& r) { return guid_is(r, 0, EFI_LOAD_FILE2_PROTOCOL_GUID); }},
    {Step::MeasureInitrd, Call::LocateProtocol,
     [](const Record& r) { return guid_is(r, 0, EFI_TCG2_PROTOCOL_GUID); }},
    {Step::InitrdPublish, Call::AllocatePool,
     [](const Record& r) { return r.args[0] == EfiLoaderData && r.args[1] == 16; }},
    {Step::Seed, Call::LocateProtocol,
     [](const Record& r) { return guid_is(r, 0, EFI_RNG_PROTOCOL_GUID); }},
    {Step::Memreserve, Call::AllocatePool,
     [](const Record& r) { return r.args[0] == EfiLoaderData && r.args[1] == 16; }},
    {Step::RuntimeMap, Call::GetMemoryMap, [](const Record&) { return true; }},
    {Step::SecureBoot, Call::GetVariable,
     [](const Record& r) { return guid_is(r, 1, EFI_GLOBAL_VARIABLE_GUID); }},
    {Step::DtbFile, Call::LocateProtocol,
     [](const Record& r) { return guid_is(r, 0, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID); }},
    {Step::TreeBuffer, Call::AllocatePages, [](const Record& r) { return r.args[2] == 512 + 15; }},
    {Step::KaslrSeed, Call::LocateProtocol,
     [](const Record& r) { return guid_is(r, 0, EFI_RNG_PROTOCOL_GUID); }},
    {Step::Pci, Call::LocateHandleBuffer,
     [](const Record& r) { return guid_is(r, 1, EFI_PCI_IO_PROTOCOL_GUID); }},
    {Step::FinalMap, Call::GetMemoryMap, [](const Record&) { return true; }},
    {Step::Exit, Call::ExitBootServices, [](const Record&) { return true; }},
    {Step::VirtualMap, Call::SetVirtualAddressMap, [](const Record&) { return true; }},
};

struct Failure {
    Call call;
    EFI_STATUS status;
    int nth;  // among the boot's calls of its kind, from 1
};

// One call of a boot, and where it belongs.
struct Site {
    Step step;
    Call call;
    int nth;    // among the boot's calls of its kind, from 1
    int index;  // among its step's calls of its kind, from 0
    Record record;
    int pci_function = -1;  // the PCI step: the function and the pass (1, 2)
    int pci_pass = 0;
    std::optional<Failure> first;  // the failure that led the boot to this call
};

// Classifies a boot's calls by the openers; a call before the first
// opener, or an opener that never comes, is an error. PCI functions are
// numbered in the order the first pass meets their handles.
std::vector<Site> classify(const std::vector<Record>& calls, std::string* error) {
    std::vector<Site> sites;
    std::map<Call, int> nth;
    std::map<std::pair<Step, Call>, int> in_step;
    std::vector<uint64_t> pci_handles_seen;
    size_t next = 0;
    int pass = 0;
    bool open = false;
    Step step = Step::Done;
    for (size_t i = 0; i < calls.size(); i++) {
        const Record& r = calls[i];
        nth[r.call]++;
        const size_t n = sizeof kOpeners / sizeof kOpeners[0];
        if (next < n && kOpeners[next].call == r.call && kOpeners[next].matches(r)) {
            step = kOpeners[next++].step;
            open = true;
        }
        if (!open) {
            *error = std::string("call ") + call_name(r.call) + " before any step";
            return {};
        }
        Site s{step, r.call, nth[r.call], in_step[{step, r.call}]++, r, -1, 0, std::nullopt};
        if (step == Step::Pci) {
            if (r.call == Call::HandleProtocol) {
                const auto seen =
                    std::find(pci_handles_seen.begin(), pci_handles_seen.end(), r.args[0]);
                pass = seen == pci_handles_seen.end() ? 1 : 2;
                s.pci_function = static_cast<int>(seen - pci_handles_seen.begin());
                if (pass == 1) pci_handles_seen.push_back(r.args[0]);
            } else if (r.call == Call::PciGetLocation || r.call == Call::PciRead ||
                       r.call == Call::PciWrite) {
                s.pci_function = static_cast<int>(r.args[0]);
            }
            s.pci_pass = pass;
        }
        sites.push_back(s);
    }
    if (next != sizeof kOpeners / sizeof kOpeners[0]) {
        *error = std::string("the boot never reached the step ") + step_name(kOpeners[next].step);
        return {};
    }
    return sites;
}

// ---- What a boot leaves and shows ----------------------------------------------------

enum class Item {
    Kernel, CommandLine, Tree, DtbFile, RuntimeMap, FinalMap, Framebuffer, EventLog, Initrd, Seed,
    EarlierSeed, Memreserve, Refused
};

const char* item_name(Item i) {
    static const char* const names[] = {
        "kernel pages", "command line", "tree buffer", "dtb file pages", "runtime map",
        "final map", "framebuffer table", "event-log copy", "initrd and its table", "seed table",
        "earlier seed table", "memreserve head", "block whose release the firmware refused"};
    return names[static_cast<int>(i)];
}

enum class VirtualMap { Remapped, AllOnes, Physical };

struct Outcome {
    bool entered = true;
    EFI_STATUS status = EFI_SUCCESS;    // when not entered
    std::vector<std::string> messages;  // leveled, without prefix and line end
    std::set<Item> held;
    std::vector<std::string> unexplained;  // held, but nothing says why
    // What the kernel finds, when entered.
    std::string tree = "board";  // its "model": "board", "firmware", "" for an empty tree
    bool kaslr_seed = true;
    VirtualMap virtual_map = VirtualMap::Remapped;
    // Left behind either way.
    uint32_t framebuffer_width = 1024;  // 0: no table
    uint32_t gop_mode = 2;
    uint8_t initrd_fill = kProviderFill;                               // 0: no initrd
    uint32_t seed_size = 32 + kSeedVariableBytes + kEarlierSeedBytes;  // 0: no new table
    std::set<int> measured = {0, 1};  // event kinds: 0 initrd, 1 load options
    bool seed_variable_gone = true;
    size_t disconnected = 1;  // PCI functions
    uint16_t bridge_command = 0x0003;
    size_t open_files = 0;
    std::u16string console;  // compared instead of the messages when set in the expectation
};

std::string hex(EFI_STATUS s) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(s));
    return b;
}

std::string describe(const Outcome& o) {
    std::ostringstream s;
    if (o.entered)
        s << "kernel entered";
    else
        s << "returned " << hex(o.status);
    s << "\n  messages:";
    for (const std::string& m : o.messages) s << "\n    " << m;
    s << "\n  held:";
    for (Item i : o.held) s << " [" << item_name(i) << "]";
    for (const std::string& u : o.unexplained) s << "\n    unexplained: " << u;
    if (o.entered)
        s << "\n  tree '" << o.tree << "', kaslr-seed " << o.kaslr_seed << ", virtual map "
          << static_cast<int>(o.virtual_map);
    s << "\n  framebuffer width " << o.framebuffer_width << ", mode " << o.gop_mode
      << ", initrd fill " << int(o.initrd_fill) << ", seed " << o.seed_size << " bytes, measured";
    for (int k : o.measured) s << " " << k;
    s << ", RandomSeed gone " << o.seed_variable_gone << ", disconnected " << o.disconnected
      << ", bridge command " << hex(o.bridge_command) << ", open files " << o.open_files;
    return s.str();
}

bool same(const Outcome& want, const Outcome& got) {
    if (want.entered != got.entered || (!want.entered && want.status != got.status)) return false;
    if (want.console.empty() ? want.messages != got.messages : want.console != got.console)
        return false;
    if (want.held != got.held || !got.unexplained.empty()) return false;
    if (want.entered && (want.tree != got.tree || want.kaslr_seed != got.kaslr_seed ||
                         want.virtual_map != got.virtual_map))
        return false;
    return want.framebuffer_width == got.framebuffer_width && want.gop_mode == got.gop_mode &&
           want.initrd_fill == got.initrd_fill && want.seed_size == got.seed_size &&
           want.measured == got.measured && want.seed_variable_gone == got.seed_variable_gone &&
           want.disconnected == got.disconnected && want.bridge_command == got.bridge_command &&
           want.open_files == got.open_files;
}

// The leveled messages: each begins with the prefix; a message without a
// line end runs into the next one's prefix.
std::vector<std::string> leveled_messages(const std::string& console) {
    static const std::string prefix = "EFI stub: ";
    std::vector<std::string> out;
    size_t at = console.find(prefix);
    while (at != std::string::npos) {
        const size_t start = at + prefix.size();
        const size_t next = console.find(prefix, start);
        std::string m = console.substr(start, next == std::string::npos ? next : next - start);
        if (m.size() >= 2 && m.compare(m.size() - 2, 2, "\r\n") == 0) m.resize(m.size() - 2);
        out.push_back(m);
        at = next;
    }
    return out;
}

struct Range {
    uint64_t start, end;
};

// [start, end) less the ranges given.
std::vector<Range> subtract(Range r, const std::vector<Range>& taken) {
    std::vector<Range> out{r};
    for (const Range& t : taken) {
        std::vector<Range> next;
        for (const Range& p : out) {
            if (t.end <= p.start || t.start >= p.end) {
                next.push_back(p);
                continue;
            }
            if (p.start < t.start) next.push_back({p.start, t.start});
            if (t.end < p.end) next.push_back({t.end, p.end});
        }
        out = next;
    }
    return out;
}

uint64_t rounded(uint64_t n) { return (n + kUnit - 1) / kUnit * kUnit; }

// Everything the program holds, each piece named by what it is, and what the
// kernel would find. refused: the release the firmware was made to refuse.
Outcome observe(Machine& m, const KernelOutcome& out, const Record* refused) {
    Firmware& fw = m.fw;
    Outcome o;
    o.entered = out.entered;
    o.status = out.status;
    o.console = fw.console_units();
    o.messages = leveled_messages(fw.console_text());
    auto unexplained = [&](const std::string& what) { o.unexplained.push_back(what); };

    // Tables, and the records behind them.
    const std::vector<PoolBlock> pools = fw.pools();
    auto held_pool = [&](const void* p) {
        return std::any_of(pools.begin(), pools.end(),
                           [&](const PoolBlock& b) { return b.address == p; });
    };
    std::set<void*> records;
    std::vector<Range> known_pages;
    o.framebuffer_width = o.initrd_fill = o.seed_size = 0;
    for (UINTN i = 0; i < fw.st.NumberOfTableEntries; i++) {
        const EFI_CONFIGURATION_TABLE& t = fw.st.ConfigurationTable[i];
        const EFI_GUID& g = t.VendorGuid;
        void* record = t.VendorTable;
        if (guid_equal(g, EFI_DTB_TABLE_GUID) || guid_equal(g, EFI_RT_PROPERTIES_TABLE_GUID) ||
            guid_equal(g, EFI_TCG2_FINAL_EVENTS_TABLE_GUID))
            continue;  // the firmware's own
        records.insert(record);
        if (!held_pool(record)) {  // not to be read: the firmware may have reused it
            unexplained("the record of table " + guid_text(g) + " is not a held pool block");
            continue;
        }
        if (guid_equal(g, MEMORY_MAP_TABLE_GUID)) {
            o.held.insert(Item::FinalMap);
        } else if (guid_equal(g, MEMRESERVE_TABLE_GUID)) {
            o.held.insert(Item::Memreserve);
        } else if (guid_equal(g, EVENT_LOG_COPY_TABLE_GUID)) {
            o.held.insert(Item::EventLog);
        } else if (guid_equal(g, stub_framebuffer_table_guid)) {
            o.held.insert(Item::Framebuffer);
            uint16_t width;
            std::memcpy(&width, static_cast<uint8_t*>(record) + 0x12, 2);
            o.framebuffer_width = width;
        } else if (guid_equal(g, BOOT_SEED_TABLE_GUID)) {
            if (record == m.earlier_seed) {
                o.held.insert(Item::EarlierSeed);
            } else {
                o.held.insert(Item::Seed);
                o.seed_size = static_cast<BootSeedTable*>(record)->size;
            }
        } else if (guid_equal(g, INITRD_MEDIA_GUID)) {
            o.held.insert(Item::Initrd);
            const auto* disk = static_cast<InitrdLocationTable*>(record);
            known_pages.push_back({disk->base, disk->base + rounded(disk->size)});
            const auto* bytes = reinterpret_cast<const uint8_t*>(disk->base);
            o.initrd_fill = disk->size ? bytes[0] : 0;
            if (std::any_of(bytes, bytes + disk->size, [&](uint8_t b) { return b != bytes[0]; }))
                unexplained("the initrd's bytes are not one file's");
        } else {
            unexplained("configuration table " + guid_text(g));
        }
    }

    // Pools.
    void* runtime_map = nullptr;
    if (out.entered && fw.count(Call::SetVirtualAddressMap))
        runtime_map = reinterpret_cast<void*>(fw.calls_of(Call::SetVirtualAddressMap)[0].args[3]);
    for (const PoolBlock& b : pools) {
        if (refused && refused->call == Call::FreePool &&
            refused->args[0] == reinterpret_cast<uintptr_t>(b.address)) {
            o.held.insert(Item::Refused);
        } else if (records.count(b.address)) {
            // named with its table
        } else if (b.address == runtime_map) {
            o.held.insert(Item::RuntimeMap);
        } else if (b.size == kCommandLinePool &&
                   std::memcmp(b.address, kCommandLine, b.size) == 0) {
            o.held.insert(Item::CommandLine);
        } else {
            unexplained("pool of " + std::to_string(b.size) + " bytes, type " +
                        std::to_string(b.type));
        }
    }

    // Pages: the kernel, the tree, the initrd, the dtb file; nothing else.
    if (refused && refused->call == Call::FreePages) {
        known_pages.push_back({refused->args[0], refused->args[0] + refused->args[1] * 4096});
        o.held.insert(Item::Refused);
    }
    if (out.entered) {
        known_pages.push_back({out.kernel.x[0], out.kernel.x[0] + 0x200000});
        o.held.insert(Item::Tree);
    }
    for (const PageBlock& b : fw.pages()) {
        const Range whole{b.start, b.start + b.pages * 4096};
        if (b.type == EfiLoaderCode) {
            if (!subtract(whole, known_pages).empty()) o.held.insert(Item::Kernel);
            continue;
        }
        for (uint64_t at = (b.start + kUnit - 1) / kUnit * kUnit;
             at + dtb_file().size() <= whole.end; at += kUnit) {
            if (std::memcmp(reinterpret_cast<const void*>(at), dtb_file().data(),
                            dtb_file().size()) == 0) {
                known_pages.push_back({at, at + rounded(dtb_file().size())});
                o.held.insert(Item::DtbFile);
            }
        }
    }
    for (const PageBlock& b : fw.pages()) {
        if (b.type == EfiLoaderCode) continue;
        for (const Range& r : subtract({b.start, b.start + b.pages * 4096}, known_pages))
            unexplained("pages " + hex(r.start) + " to " + hex(r.end) + ", type " +
                        std::to_string(b.type));
    }
    if (fw.open_events()) unexplained("an event");
    for (const Firmware::FreedPool& f : fw.freed_pools()) {
        for (uint8_t fill : {kRngFill, kVariableFill, kEarlierFill}) {
            const Bytes run(8, fill);
            if (std::search(f.bytes.begin(), f.bytes.end(), run.begin(), run.end()) !=
                f.bytes.end())
                unexplained("a pool given back with seed bytes in it");
        }
    }
    o.open_files = m.volume.open_handles();

    // What the kernel finds.
    if (out.entered) {
        const void* tree = reinterpret_cast<const void*>(out.kernel.x[0]);
        // A string property up to its NUL; "" when absent.
        auto string_prop = [&](const char* path, const char* name) {
            return std::string(tree_prop(tree, path, name).text().c_str());
        };
        o.tree = string_prop("/", "model");
        o.kaslr_seed = chosen_prop(tree, "kaslr-seed").present;
        if (string_prop("/chosen", "bootargs") != kCommandLine)
            unexplained("bootargs are not the command line");
        auto* map = static_cast<MemoryMapRecord*>(fw.table(MEMORY_MAP_TABLE_GUID));
        const Prop start = chosen_prop(tree, "tovra,uefi-mmap-start");
        if (!map || !start.present ||
            start.be() != reinterpret_cast<uintptr_t>(stub_map_descriptor(map, 0)))
            unexplained("the tree does not name the final map");
        bool ones = true, physical = true;
        for (uint64_t i = 0; map && i < map->map_size / map->descriptor_size; i++) {
            const EFI_MEMORY_DESCRIPTOR* d = stub_map_descriptor(map, i);
            if (!(d->Attribute & EFI_MEMORY_RUNTIME)) continue;
            ones &= d->VirtualStart == ~0ull;
            physical &= d->VirtualStart == d->PhysicalStart;
        }
        o.virtual_map = ones       ? VirtualMap::AllOnes
                        : physical ? VirtualMap::Physical
                                   : VirtualMap::Remapped;
        if ((fw.count(Call::SetVirtualAddressMap) == 0) != (o.virtual_map == VirtualMap::Physical))
            unexplained("SetVirtualAddressMap made, or left out, against the runtime regions");
        if (out.kernel.entry == 0 || std::memcmp(reinterpret_cast<const void*>(out.kernel.entry),
                                                 kernel_image().data(), kKernelSize) != 0)
            unexplained("the kernel's pages do not hold the kernel");
    }

    o.gop_mode = m.gop.current;
    o.measured.clear();
    for (const Measurement& x : m.tpm.measured) {
        uint32_t id = 0;
        if (x.record.size() >= 22) std::memcpy(&id, &x.record[18], 4);
        o.measured.insert(id == 0x8f3b22ec ? 0 : id == 0x8f3b22ed ? 1 : -1);
    }
    o.seed_variable_gone = fw.variable(u"RandomSeed", BOOT_SEED_TABLE_GUID) == nullptr;
    o.disconnected = m.pci->disconnected().size();
    o.bridge_command = m.pci->command(2);
    return o;
}

// ---- The rules -----------------------------------------------------------------------

constexpr char kWorkaround[] = "WARNING: Working around broken SetVirtualAddressMap()";
constexpr char kHandoverFailed[] = "ERROR: Failed to update FDT and exit boot services";
constexpr char kExitFailed[] = "ERROR: Exit boot services failed.";
constexpr char kDtbFailed[] = "ERROR: Failed to load device tree!";
constexpr char kRetaining[] = "WARNING: Retaining bootloader-supplied seed only";

std::string measure_warning(int kind, EFI_STATUS s) {
    return "WARNING: Failed to measure data for event " + std::to_string(kind) + ": " + hex(s);
}
std::string initrd_error(EFI_STATUS s) { return "ERROR: Failed to load initrd: " + hex(s); }

// What the clean boot's steps make, step by step, and what a failure gives back.
struct Expect {
    Outcome o;
    std::map<Step, std::vector<std::string>> messages;

    // The effects of the clean boot's steps before `stop`.
    explicit Expect(Step stop = Step::Done) {
        auto ran = [&](Step s) { return s < stop; };
        o.held = {Item::EarlierSeed};
        const std::pair<Step, Item> products[] = {
            {Step::CommandLine, Item::CommandLine}, {Step::Placement, Item::Kernel},
            {Step::Framebuffer, Item::Framebuffer}, {Step::EventLog, Item::EventLog},
            {Step::InitrdPublish, Item::Initrd},    {Step::Seed, Item::Seed},
            {Step::Memreserve, Item::Memreserve},   {Step::RuntimeMap, Item::RuntimeMap},
            {Step::DtbFile, Item::DtbFile},         {Step::TreeBuffer, Item::Tree},
            {Step::FinalMap, Item::FinalMap}};
        for (auto [s, item] : products)
            if (ran(s)) o.held.insert(item);
        if (ran(Step::Seed)) o.held.erase(Item::EarlierSeed);
        o.measured.clear();
        if (ran(Step::MeasureOptions)) o.measured.insert(1);
        if (ran(Step::MeasureInitrd)) o.measured.insert(0);
        o.seed_variable_gone = ran(Step::Seed);
        o.gop_mode = ran(Step::Display) ? 2 : 0;
        o.disconnected = ran(Step::Pci) ? 1 : 0;
        o.bridge_command = ran(Step::Pci) ? 0x0003 : 0x0007;
        const std::pair<Step, std::vector<std::string>> said[] = {
            {Step::Workspace, {"Decompressing Tovra Kernel..."}},
            {Step::ProcessorCheck, {kWorkaround}},
            {Step::InitrdProvider, {"Loaded initrd from TOVRA_EFI_INITRD_MEDIA_GUID device path"}},
            {Step::MeasureInitrd, {"Measured initrd data into PCR 9"}},
            {Step::TreeBuffer, {"Using DTB from command line", "Exiting boot services..."}}};
        for (const auto& [s, text] : said)
            if (ran(s)) messages[s] = text;
    }

    // The boot returned `status` at step `at`: the entry has given back the
    // kernel and the command line, the handover what it obtained, and the
    // sequence the framebuffer table; the other tables stay.
    static Expect returned(Step at, EFI_STATUS status, std::vector<std::string> said) {
        Expect e(at);
        e.o.entered = false;
        e.o.status = status;
        for (Item i : {Item::Kernel, Item::CommandLine, Item::Framebuffer, Item::RuntimeMap,
                       Item::DtbFile, Item::Tree, Item::FinalMap})
            e.o.held.erase(i);
        e.messages[at] = std::move(said);
        return e;
    }

    Expect& without(Item i) {
        o.held.erase(i);
        return *this;
    }
    Expect& with(Item i) {
        o.held.insert(i);
        return *this;
    }
    Expect& says(Step s, std::vector<std::string> text) {
        messages[s] = std::move(text);
        return *this;
    }

    Outcome outcome() const {
        Outcome out = o;
        out.messages.clear();
        for (const auto& [s, text] : messages)
            out.messages.insert(out.messages.end(), text.begin(), text.end());
        if (!out.held.count(Item::Framebuffer)) out.framebuffer_width = 0;
        if (!out.held.count(Item::Initrd)) out.initrd_fill = 0;
        if (!out.held.count(Item::Seed)) out.seed_size = 0;
        return out;
    }
};

bool is(const Site& s, Call c, int index = -1) {
    return s.call == c && (index < 0 || s.index == index);
}

// No provider to be had: the "initrd=" files instead.
Expect files_route() {
    Expect e;
    e.says(Step::InitrdProvider, {"Loaded initrd from command line option"});
    e.o.initrd_fill = kFileFill;
    return e;
}

// The boot a site's call comes from, as it ends without the site's failure:
// the clean one, or one that a first failure sent down another road.
Expect base_of(const Site& s) { return s.step == Step::InitrdFiles ? files_route() : Expect(); }

// The outcome of a boot whose call at `site` answered `status`, nothing when
// no rule covers that call; output holds the console calls of the boot the
// site comes from.
std::optional<Expect> rule(const Site& s, EFI_STATUS status,
                           const std::vector<std::u16string>& output) {
    using R = Expect;
    const EFI_STATUS LOAD_ERROR = EFI_LOAD_ERROR;

    // Calls whose failure takes nothing from the boot.
    if (s.call == Call::OutputString) {
        // The text of that one call is missing from the console, nothing else.
        Expect e = base_of(s);
        for (size_t i = 0; i < output.size(); i++)
            if (static_cast<int>(i) != s.nth - 1) e.o.console += output[i];
        return e;
    }
    if (s.call == Call::FreePool || s.call == Call::FreePages)  // the block stays the firmware's
        return base_of(s).with(Item::Refused);
    if (s.call == Call::FileClose) {  // the handle stays open
        Expect e = base_of(s);
        e.o.open_files = 1;
        return e;
    }

    Expect e;  // the boot goes on, by default
    switch (s.step) {
    case Step::LoadedImage:
        return R::returned(s.step, status,
                           {"ERROR: Failed to locate parent's loaded image protocol"});
    case Step::MeasureOptions:
        // Measured or not, the boot goes on; only a failure after the
        // protocol was found is reported.
        e.o.measured.erase(1);
        if (!is(s, Call::LocateProtocol)) e.says(s.step, {measure_warning(1, status)});
        return e;
    case Step::CommandLine:
        return R::returned(s.step, EFI_OUT_OF_RESOURCES,
                           {"ERROR: getting command line via LOADED_IMAGE_PROTOCOL"});
    case Step::OptionsCopy:
        return R::returned(s.step, status, {"ERROR: Failed to parse EFI load options"});
    case Step::Workspace: return R::returned(s.step, status, {"Decompressing Tovra Kernel..."});
    case Step::KaslrRandom:
        // No random value: the placement takes the preset, and the tree gets no seed.
        e.o.kaslr_seed = false;
        if (status == EFI_NOT_FOUND) return e.says(s.step, {"EFI_RNG_PROTOCOL unavailable"});
        return e.says(s.step, {"ERROR: efi_get_random_bytes() failed (" + hex(status) + ")"});
    case Step::Placement:
        // A probe that does not answer "too small" is a load error.
        return R::returned(s.step, is(s, Call::GetMemoryMap, 0) ? LOAD_ERROR : status,
                           {"ERROR: Failed to allocate memory"});
    case Step::Protection:
        if (is(s, Call::LocateProtocol)) return e;
        if (is(s, Call::GetMemoryAttributes))
            return e.says(
                s.step,
                {"WARNING: Failed to retrieve memory attributes for image region: " + hex(status)});
        if (is(s, Call::SetMemoryAttributes))
            return e.says(s.step, {"WARNING: Failed to remap code region read-only"});
        if (is(s, Call::ClearMemoryAttributes))
            return e.says(s.step, {"WARNING: Failed to remap code region executable"});
        break;
    case Step::ProcessorCheck:
        // No processor record: the runtime services keep their physical addresses.
        e.says(s.step, {}).without(Item::RuntimeMap);
        e.o.virtual_map = VirtualMap::Physical;
        return e;
    case Step::Framebuffer:
        // No table: the display is not set up at all.
        e.without(Item::Framebuffer).o.gop_mode = 0;
        return e;
    case Step::Display:
        if (is(s, Call::LocateHandleBuffer) || is(s, Call::HandleProtocol, 0)) {
            e.without(Item::Framebuffer).o.gop_mode = 0;  // no usable output: the table goes
            return e;
        }
        if (is(s, Call::HandleProtocol, 1)) return e;  // not the console's, but the first usable
        if (is(s, Call::GopQueryMode, 0) || is(s, Call::GopQueryMode, 1))
            return e;  // skipped; mode 2 still fits
        if (is(s, Call::GopQueryMode, 2) || is(s, Call::GopSetMode)) {
            // The mode in force stays, and the table describes it.
            e.o.gop_mode = 0;
            e.o.framebuffer_width = 800;
            if (is(s, Call::GopSetMode)) e.says(s.step, {"ERROR: Failed to set requested mode"});
            return e;
        }
        break;
    case Step::EventLog:
        e.without(Item::EventLog);
        if (is(s, Call::AllocatePool))
            e.says(s.step, {"ERROR: Unable to allocate memory for event log"});
        return e;
    case Step::InitrdProvider:
        if (status == EFI_NOT_FOUND && (is(s, Call::LocateDevicePath) ||
                                        is(s, Call::HandleProtocol) || is(s, Call::AllocatePages)))
            return files_route();
        e.without(Item::Initrd).says(Step::MeasureInitrd, {}).o.measured.erase(0);
        return e.says(s.step, {initrd_error(is(s, Call::LoadFile) ? LOAD_ERROR : status)});
    case Step::InitrdFiles: {
        // The file loader's message, then the initrd step's, which passes
        // over EFI_UNSUPPORTED in silence; either way no initrd.
        e = files_route();
        auto lost = [&](std::vector<std::string> said) {
            if (status != EFI_UNSUPPORTED) said.push_back(initrd_error(status));
            e.without(Item::Initrd).says(Step::MeasureInitrd, {}).o.measured.erase(0);
            return e.says(Step::InitrdProvider, said);
        };
        if (is(s, Call::LocateProtocol) || is(s, Call::ConvertTextToDevicePath) ||
            is(s, Call::LocateDevicePath))
            return e;  // a plain name goes to the image's own volume anyway
        if (is(s, Call::HandleProtocol)) return lost({"ERROR: Failed to handle fs_proto"});
        if (is(s, Call::OpenVolume)) return lost({"ERROR: Failed to open volume"});
        if (is(s, Call::FileOpen)) return lost({"ERROR: Failed to open file: initrd.img"});
        if (is(s, Call::FileGetInfo)) return lost({"ERROR: Failed to get file info"});
        if (is(s, Call::AllocatePages)) return lost({"ERROR: Failed to allocate memory for files"});
        if (is(s, Call::FileRead)) return lost({"ERROR: Failed to read file"});
        break;
    }
    case Step::MeasureInitrd:
        e.o.measured.erase(0);
        return e.says(s.step, is(s, Call::LocateProtocol)
                                  ? std::vector<std::string>{}
                                  : std::vector<std::string>{measure_warning(0, status)});
    case Step::InitrdPublish: return e.without(Item::Initrd).says(s.step, {initrd_error(status)});
    case Step::Seed:
        if (is(s, Call::LocateProtocol) || (is(s, Call::GetRNG) && status != EFI_UNSUPPORTED)) {
            e.o.seed_size = kSeedVariableBytes + kEarlierSeedBytes;  // no protocol bytes
            return e;
        }
        if (is(s, Call::GetRNG)) return e;  // the default algorithm instead of the raw one
        if (is(s, Call::GetVariable) || is(s, Call::SetVariable)) {
            // The variable's bytes are not used, and it stays.
            e.o.seed_size = 32 + kEarlierSeedBytes;
            e.o.seed_variable_gone = false;
            return e;
        }
        if (is(s, Call::AllocatePool)) {
            e.without(Item::Seed).with(Item::EarlierSeed).o.seed_variable_gone = false;
            return e.says(s.step, {"WARNING: Failed to allocate memory for RNG seed.", kRetaining});
        }
        if (is(s, Call::InstallConfigurationTable))  // the variable is already gone
            return e.without(Item::Seed)
                .with(Item::EarlierSeed)
                .says(s.step,
                      {"WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable",
                       kRetaining});
        break;
    case Step::Memreserve:
        return e.without(Item::Memreserve)
            .says(s.step, {is(s, Call::AllocatePool)
                               ? "ERROR: Failed to allocate memreserve entry!"
                               : "ERROR: Failed to install memreserve config table!"});
    case Step::RuntimeMap:
        return R::returned(s.step, is(s, Call::GetMemoryMap) ? LOAD_ERROR : status,
                           {"ERROR: Unable to retrieve UEFI memory map.", kHandoverFailed});
    case Step::SecureBoot:
        // Only an unreadable "SecureBoot" that exists refuses the "dtb=" file.
        if (is(s, Call::GetVariable, 1) || status == EFI_NOT_FOUND) return e;
        e.without(Item::DtbFile).o.tree = "firmware";
        e.says(s.step, {"ERROR: Could not determine UEFI Secure Boot status.",
                        "ERROR: Ignoring DTB from command line."});
        return e.says(Step::TreeBuffer,
                      {"Using DTB from configuration table", "Exiting boot services..."});
    case Step::DtbFile: {
        auto fails = [&](const std::string& why) {
            return R::returned(s.step, LOAD_ERROR, {why, kDtbFailed, kHandoverFailed});
        };
        // The text names no volume then: the name is looked for on the
        // image's own volume, where it is no file.
        if (is(s, Call::LocateProtocol) || is(s, Call::ConvertTextToDevicePath) ||
            is(s, Call::LocateDevicePath) || is(s, Call::HandleProtocol))
            return fails("ERROR: Failed to open file: vol\\board.dtb");
        if (is(s, Call::OpenVolume)) {
            // These two send the node's name to the image's own volume.
            if (status == EFI_NOT_FOUND || status == EFI_UNSUPPORTED)
                return e.says(s.step, {"ERROR: Failed to open volume"});
            return R::returned(s.step, LOAD_ERROR,
                               {"ERROR: Failed to open volume", kDtbFailed, kHandoverFailed});
        }
        if (is(s, Call::FileOpen)) return fails("ERROR: Failed to open file: board.dtb");
        if (is(s, Call::FileGetInfo)) return fails("ERROR: Failed to get file info");
        if (is(s, Call::AllocatePages)) return fails("ERROR: Failed to allocate memory for files");
        if (is(s, Call::FileRead)) return fails("ERROR: Failed to read file");
        break;
    }
    case Step::TreeBuffer:
        return R::returned(
            s.step, LOAD_ERROR,
            {"Using DTB from command line", "Exiting boot services...",
             "ERROR: Unable to allocate memory for new device tree.", kHandoverFailed});
    case Step::KaslrSeed:
        e.o.kaslr_seed = false;  // silently left out
        return e;
    case Step::Pci:
        if (is(s, Call::LocateHandleBuffer)) {
            e.o.disconnected = 0;
            e.o.bridge_command = 0x0007;
            return e.says(s.step, {"ERROR: Failed to locate PCI I/O handles"});
        }
        if (is(s, Call::DisconnectController)) {
            e.o.disconnected = 0;
            return e;
        }
        if (is(s, Call::PciWrite)) {
            e.o.bridge_command = 0x0007;
            return e.says(s.step, {"ERROR: Failed to disable PCI busmastering"});
        }
        if (is(s, Call::HandleProtocol) || is(s, Call::PciGetLocation) || is(s, Call::PciRead)) {
            // That function is left alone in that pass: it matters only for
            // the NIC's disconnect and the bridge's bus mastering.
            if (s.pci_pass == 1 && s.pci_function == 0) e.o.disconnected = 0;
            if (s.pci_pass == 2 && s.pci_function == 2) e.o.bridge_command = 0x0007;
            return e;
        }
        break;
    case Step::FinalMap: return R::returned(s.step, LOAD_ERROR, {kExitFailed, kHandoverFailed});
    case Step::Exit:
        if (status == EFI_INVALID_PARAMETER) return e;  // read again and retried
        [[fallthrough]];
    case Step::ExitRetry:
        // ExitBootServices was called: the final map stays for good.
        return R::returned(s.step, LOAD_ERROR, {kExitFailed, kHandoverFailed}).with(Item::FinalMap);
    case Step::VirtualMap:
        e.o.virtual_map = VirtualMap::AllOnes;
        return e;
    default: break;
    }
    return std::nullopt;
}

// The statuses a call is made to fail with: the usual one for its kind, and
// those a step treats apart.
std::vector<EFI_STATUS> statuses(const Site& s) {
    switch (s.call) {
    case Call::AllocatePool: return {EFI_OUT_OF_RESOURCES};
    case Call::AllocatePages: return {EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND};
    case Call::FreePool: return {EFI_INVALID_PARAMETER};
    case Call::FreePages: return {EFI_NOT_FOUND};
    case Call::HandleProtocol: return {EFI_UNSUPPORTED, EFI_NOT_FOUND};
    case Call::LocateProtocol: return {EFI_NOT_FOUND};
    case Call::LocateHandleBuffer: return {EFI_NOT_FOUND, EFI_OUT_OF_RESOURCES};
    case Call::LocateDevicePath: return {EFI_NOT_FOUND, EFI_DEVICE_ERROR};
    case Call::InstallConfigurationTable: return {EFI_OUT_OF_RESOURCES};
    case Call::GetMemoryMap:
        // A read may also find the map grown past its room.
        if (s.record.args[1] == 0) return {EFI_DEVICE_ERROR};
        return {EFI_DEVICE_ERROR, EFI_BUFFER_TOO_SMALL};
    case Call::ExitBootServices: return {EFI_DEVICE_ERROR, EFI_INVALID_PARAMETER};
    case Call::SetVirtualAddressMap: return {EFI_UNSUPPORTED};
    case Call::GetVariable:
        if (s.step == Step::SecureBoot && s.index == 0)  // a "SecureBoot" longer than one byte
            return {EFI_NOT_FOUND, EFI_DEVICE_ERROR, EFI_BUFFER_TOO_SMALL};
        return {EFI_NOT_FOUND, EFI_DEVICE_ERROR};
    case Call::GetRNG: return {EFI_DEVICE_ERROR, EFI_UNSUPPORTED};
    case Call::OpenVolume: return {EFI_DEVICE_ERROR, EFI_NOT_FOUND, EFI_UNSUPPORTED};
    case Call::FileOpen: return {EFI_NOT_FOUND};
    case Call::ConvertTextToDevicePath: return {EFI_NOT_FOUND};  // it answers with no path
    case Call::SmbiosGetNext: return {EFI_NOT_FOUND};
    default: return {EFI_DEVICE_ERROR};
    }
}

struct SweptBoot {
    KernelOutcome kernel;
    Outcome outcome;
    std::vector<Record> calls;
    std::vector<std::u16string> output;
    std::vector<std::string> errors;  // misuse, a boot service called after the exit included
    uint64_t held_page_bytes = 0, held_pool_bytes = 0;  // at the end
};

SweptBoot boot_with(const std::vector<Failure>& failures) {
    Machine m;
    for (const Failure& f : failures) m.fw.fail(f.call, f.status, f.nth);
    SweptBoot run;
    run.kernel = m.boot();
    run.calls = m.fw.calls();
    run.output = m.fw.output_calls();
    run.errors = m.fw.errors();
    const Record* refused = nullptr;
    if (!failures.empty() &&
        (failures.back().call == Call::FreePool || failures.back().call == Call::FreePages)) {
        int n = 0;
        for (const Record& r : run.calls)
            if (r.call == failures.back().call && ++n == failures.back().nth) refused = &r;
    }
    run.outcome = observe(m, run.kernel, refused);
    run.held_page_bytes = m.fw.pages_held() * 4096;
    for (const PoolBlock& b : m.fw.pools()) run.held_pool_bytes += b.size;
    return run;
}

// The calls that a first failure sends the boot to: from the call after it
// up to the first call that `ends`, all in one step.
std::vector<Site> detour_sites(const SweptBoot& run, const Failure& first, Step step,
                               bool (*ends)(const Record&)) {
    std::vector<Site> sites;
    std::map<Call, int> nth, in_step;
    bool after = false;
    for (const Record& r : run.calls) {
        nth[r.call]++;
        if (after && ends(r)) break;
        if (after) sites.push_back({step, r.call, nth[r.call], in_step[r.call]++, r, -1, 0, first});
        after |= r.call == first.call && nth[r.call] == first.nth;
    }
    return sites;
}

int nth_of(const std::vector<Site>& sites, Step step, Call call) {
    for (const Site& s : sites)
        if (s.step == step && s.call == call) return s.nth;
    return 0;
}

TEST(FaultSweep, EveryCallOfAWholeBootFailsAsTheBootRoadSays) {
    const SweptBoot clean = boot_with({});
    ASSERT_TRUE(clean.errors.empty()) << clean.errors.front();
    const Outcome want_clean = Expect().outcome();
    ASSERT_TRUE(same(want_clean, clean.outcome))
        << "clean boot\nwant: " << describe(want_clean) << "\ngot:  " << describe(clean.outcome);
    std::string error;
    std::vector<Site> sites = classify(clean.calls, &error);
    ASSERT_TRUE(error.empty()) << error;
    const size_t clean_sites = sites.size();

    // Two roads the clean boot does not take are swept too, each behind the
    // failure that leads there: the "initrd=" files when no provider is
    // found, and the retry after an ExitBootServices that found the map key
    // stale.
    const Failure no_provider{Call::LocateDevicePath, EFI_NOT_FOUND,
                              nth_of(sites, Step::InitrdProvider, Call::LocateDevicePath)};
    const Failure stale{Call::ExitBootServices, EFI_INVALID_PARAMETER,
                        nth_of(sites, Step::Exit, Call::ExitBootServices)};
    const SweptBoot files = boot_with({no_provider}), retried = boot_with({stale});
    const std::vector<Site> file_sites =
        detour_sites(files, no_provider, Step::InitrdFiles, [](const Record& r) {
            return r.call == Call::LocateProtocol && guid_is(r, 0, EFI_TCG2_PROTOCOL_GUID);
        });
    const std::vector<Site> retry_sites =
        detour_sites(retried, stale, Step::ExitRetry,
                     [](const Record& r) { return r.call == Call::SetVirtualAddressMap; });
    EXPECT_FALSE(file_sites.empty());
    EXPECT_EQ(retry_sites.size(), 2u);  // the map read again, and the second ExitBootServices
    sites.insert(sites.end(), file_sites.begin(), file_sites.end());
    sites.insert(sites.end(), retry_sites.begin(), retry_sites.end());

    size_t boots = 0, failures = 0;
    for (const Site& site : sites) {
        for (const EFI_STATUS status : statuses(site)) {
            std::vector<Failure> inject;
            if (site.first) inject.push_back(*site.first);
            inject.push_back({site.call, status, site.nth});
            const SweptBoot run = boot_with(inject);
            boots++;
            const std::optional<Expect> expect =
                rule(site, status, site.step == Step::InitrdFiles ? files.output : clean.output);
            const std::string what = std::string(call_name(site.call)) + " #" +
                                     std::to_string(site.nth) + " (" + step_name(site.step) +
                                     ") answering " + hex(status);
            bool ok = expect.has_value() && run.errors.empty();
            if (ok) ok = same(expect->outcome(), run.outcome);
            if (!ok) {
                failures++;
                ADD_FAILURE() << what << (expect ? "" : ": no rule explains it")
                              << (run.errors.empty() ? ""
                                                     : "\nfirmware misuse: " + run.errors.front())
                              << (expect ? "\nwant: " + describe(expect->outcome()) : "")
                              << "\ngot:  " << describe(run.outcome);
            }
        }
    }
    std::printf("fault sweep: %zu call sites of the whole boot, %zu of the \"initrd=\" files and "
                "%zu of the ExitBootServices retry; %zu failing boots, %zu unexplained\n",
                clean_sites, file_sites.size(), retry_sites.size(), boots, failures);
    RecordProperty("call_sites", static_cast<int>(sites.size()));
}

// The clean boot's cost in firmware calls and memory, one line for
// tools/cost-report. Allocations count what the program asked for, the
// slack of aligned pages included; "held" is what stays for the kernel.
TEST(FaultSweep, CleanBootFigures) {
    const SweptBoot clean = boot_with({});
    ASSERT_TRUE(clean.outcome.entered) << clean.kernel;
    size_t boot_services = 0, runtime_services = 0, console = 0, members = 0;
    int map_reads = 0, map_probes = 0, page_allocations = 0, pool_allocations = 0;
    uint64_t pages = 0, pool_bytes = 0;
    for (const Record& r : clean.calls) {
        if (r.call < Call::GetTime)
            boot_services++;
        else if (r.call <= Call::QueryVariableInfo)
            runtime_services++;
        else if (r.call <= Call::ReadKeyStroke)
            console++;
        else
            members++;
        if (r.call == Call::GetMemoryMap) (r.args[1] ? map_reads : map_probes)++;
        if (r.call == Call::AllocatePages) {
            page_allocations++;
            pages += r.args[2];
        }
        if (r.call == Call::AllocatePool) {
            pool_allocations++;
            pool_bytes += r.args[1];
        }
    }
    std::printf(
        "boot figures: calls=%zu boot_services=%zu runtime_services=%zu console=%zu "
        "protocol_members=%zu map_reads=%d map_probes=%d page_allocations=%d page_bytes=%llu "
        "pool_allocations=%d pool_bytes=%llu held_page_bytes=%llu held_pool_bytes=%llu\n",
        clean.calls.size(), boot_services, runtime_services, console, members, map_reads,
        map_probes, page_allocations, static_cast<unsigned long long>(pages * 4096),
        pool_allocations, static_cast<unsigned long long>(pool_bytes),
        static_cast<unsigned long long>(clean.held_page_bytes),
        static_cast<unsigned long long>(clean.held_pool_bytes));
}

}  // namespace
