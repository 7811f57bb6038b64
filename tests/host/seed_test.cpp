// The seed table: its exact bytes for each combination of the random-number
// protocol, the "RandomSeed" variable and an earlier stage's table; what
// becomes of the variable and of the earlier table; the messages; and that
// every block given back held no seed material when FreePool saw it.
#include "inputs/seed.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "efi/guids.h"
#include "tests/sim/firmware.h"
#include "tests/sim/fixture.h"
#include "tests/sim/member_call.h"
#include "tests/sim/rng_fake.h"

namespace {

using sim::Call;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kPoolFill = 0xa5;  // what the simulated firmware leaves in a new pool
const std::u16string kVariable = u"RandomSeed";

// The three sources' bytes: 32 from the protocol, 64 in the variable, 16
// in the earlier table (512 in the largest one taken over).
Bytes pattern(uint8_t first, size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(first + i);
    return b;
}
const Bytes kRngBytes = pattern(0x10, 32);
const Bytes kVariableBytes = pattern(0x40, 64);
const Bytes kEarlierBytes = pattern(0xe0, 512);
Bytes earlier_seed(size_t n) { return Bytes(kEarlierBytes.begin(), kEarlierBytes.begin() + n); }

// A block's bytes behind the size field, written as runs: "R32 V64 E16 Z8 P16"
// (protocol, variable, earlier table, zero, untouched pool).
Bytes layout(const char* text) {
    Bytes out;
    std::istringstream in(text);
    std::string run;
    while (in >> run) {
        const size_t n = std::stoul(run.substr(1));
        switch (run[0]) {
        case 'R': out.insert(out.end(), kRngBytes.begin(), kRngBytes.begin() + n); break;
        case 'V': out.insert(out.end(), kVariableBytes.begin(), kVariableBytes.begin() + n); break;
        case 'E': out.insert(out.end(), kEarlierBytes.begin(), kEarlierBytes.begin() + n); break;
        case 'Z': out.insert(out.end(), n, 0); break;
        case 'P': out.insert(out.end(), n, kPoolFill); break;
        }
    }
    return out;
}

Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

bool all_zero(const Bytes& b, size_t from = 0) {
    for (size_t i = from; i < b.size(); i++)
        if (b[i] != 0) return false;
    return true;
}

// An earlier stage's table: a pool block the program may free.
void* install_earlier(sim::Firmware& fw, uint32_t size_field, const Bytes& seed) {
    void* block = nullptr;
    EXPECT_EQ(fw.allocate_pool(EfiACPIReclaimMemory, 4 + seed.size(), &block), EFI_SUCCESS);
    std::memcpy(block, &size_field, 4);
    std::memcpy(static_cast<uint8_t*>(block) + 4, seed.data(), seed.size());
    fw.set_table(BOOT_SEED_TABLE_GUID, block);
    return block;
}

const char* const kAllocWarning = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n";
const char* const kSeedWarning =
    "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n";
// No line end: the next console text continues on this line.
const char* const kRetaining = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

// NullInterface: a lookup that succeeds without an interface.
enum class Rng { Raw, RawUnsupported, Failing, Absent, NullInterface };
// ReadsEmpty: probed at 64 bytes, read (and deleted) as none.
enum class Var { Absent, Present, ReadFails, DeleteFails, ReadsEmpty };
// Usable: 16 seed bytes; Largest: 512, the most that is taken over.
enum class Earlier { Absent, Usable, Largest, Empty, TooLarge };

struct SeedCase {
    const char* name;
    Rng rng;
    Var var;
    Earlier earlier;
    Call fail;  // a firmware call that fails with kInjected; Call::Count: none
    EFI_STATUS result;
    uint32_t size;       // the new table's size field
    const char* bytes;   // the new table's bytes behind it; nullptr: no table
    std::string console;
};

constexpr EFI_STATUS kInjected = EFI_INVALID_PARAMETER;

// A GetVariable whose reported sizes a test chooses.
uint64_t g_probe_size;  // what the size probe answers
uint64_t g_read_size;   // what the read reports, whatever it was given

EFI_STATUS variable_of_reported_size(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                                     UINTN* size, VOID* data) {
    return sim::member_call(Call::GetVariable, {0, 0, *size, 0}, [&] {
        if (!data) {
            *size = g_probe_size;
            return EFI_BUFFER_TOO_SMALL;
        }
        const EFI_STATUS status =
            sim::Firmware::current().get_variable(name, guid, attributes, size, data);
        *size = g_read_size;
        return status;
    });
}

TEST(SeedTable, SourcesBytesAndWhatBecomesOfThem) {
    const EFI_STATUS ok = EFI_SUCCESS;
    const std::string lost = std::string(kSeedWarning) + kRetaining;
    const SeedCase cases[] = {
        {"raw algorithm", Rng::Raw, Var::Absent, Earlier::Absent, Call::Count, ok, 32, "R32", ""},
        {"raw unsupported: the default fills the same bytes", Rng::RawUnsupported, Var::Absent,
         Earlier::Absent, Call::Count, ok, 32, "R32", ""},
        {"protocol failing, variable", Rng::Failing, Var::Present, Earlier::Absent, Call::Count, ok,
         64, "V64 P32", ""},
        {"no protocol: nothing reserved for it", Rng::Absent, Var::Present, Earlier::Absent,
         Call::Count, ok, 64, "V64", ""},
        {"no protocol, no variable: the earlier table untouched", Rng::Absent, Var::Absent,
         Earlier::Usable, Call::Count, EFI_NOT_FOUND, 0, nullptr, ""},
        {"earlier table taken over", Rng::Raw, Var::Absent, Earlier::Usable, Call::Count, ok, 48,
         "R32 E16", ""},
        {"earlier table of 512 bytes taken over", Rng::Raw, Var::Absent, Earlier::Largest,
         Call::Count, ok, 544, "R32 E512", ""},
        {"earlier table of size 0 dropped", Rng::Raw, Var::Absent, Earlier::Empty, Call::Count, ok,
         32, "R32", ""},
        {"earlier table of size 513 dropped", Rng::Raw, Var::Absent, Earlier::TooLarge,
         Call::Count, ok, 32, "R32", ""},
        {"all three sources", Rng::Raw, Var::Present, Earlier::Usable, Call::Count, ok, 112,
         "R32 V64 E16", ""},
        {"the later sources move up", Rng::Failing, Var::Present, Earlier::Usable, Call::Count, ok,
         80, "V64 E16 P32", ""},
        {"variable unreadable: its bytes zeroed", Rng::Raw, Var::ReadFails, Earlier::Absent,
         Call::Count, ok, 32, "R32 Z64", ""},
        {"variable not deleted: its bytes zeroed", Rng::Raw, Var::DeleteFails, Earlier::Absent,
         Call::Count, ok, 32, "R32 Z64", ""},
        {"variable unreadable, earlier table moves up", Rng::Raw, Var::ReadFails, Earlier::Usable,
         Call::Count, ok, 48, "R32 E16 Z48 P16", ""},
        {"no fresh bytes: the earlier table retained", Rng::Failing, Var::Absent, Earlier::Usable,
         Call::Count, EFI_DEVICE_ERROR, 0, nullptr, lost},
        {"no protocol, variable unreadable", Rng::Absent, Var::ReadFails, Earlier::Absent,
         Call::Count, EFI_DEVICE_ERROR, 0, nullptr, kSeedWarning},
        {"no protocol, variable not deleted", Rng::Absent, Var::DeleteFails, Earlier::TooLarge,
         Call::Count, EFI_WRITE_PROTECTED, 0, nullptr, lost},
        {"protocol failing, variable read as 0 bytes", Rng::Failing, Var::ReadsEmpty,
         Earlier::Absent, Call::Count, EFI_DEVICE_ERROR, 0, nullptr, kSeedWarning},
        {"lookup failing, variable read as 0 bytes", Rng::Absent, Var::ReadsEmpty,
         Earlier::Usable, Call::LocateProtocol, kInjected, 0, nullptr, lost},
        {"lookup without an interface, no variable", Rng::NullInterface, Var::Absent,
         Earlier::Absent, Call::Count, EFI_NOT_FOUND, 0, nullptr, kSeedWarning},
        {"allocation fails", Rng::Raw, Var::Present, Earlier::Usable, Call::AllocatePool,
         kInjected, 0, nullptr, std::string(kAllocWarning) + kRetaining},
        {"allocation fails, no earlier table", Rng::Raw, Var::Absent, Earlier::Absent,
         Call::AllocatePool, kInjected, 0, nullptr, kAllocWarning},
        {"installation fails", Rng::Raw, Var::Present, Earlier::Usable,
         Call::InstallConfigurationTable, kInjected, 0, nullptr, lost},
    };
    for (const SeedCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::RoutineFirmware fw;
        fw.keep_freed_pools();
        sim::FakeRng rng;
        rng.bytes = kRngBytes;
        if (c.rng == Rng::NullInterface)
            fw.install_protocol(fw.new_handle(), EFI_RNG_PROTOCOL_GUID, nullptr);
        else if (c.rng != Rng::Absent)
            rng.install(fw);
        if (c.rng == Rng::RawUnsupported) fw.fail(Call::GetRNG, EFI_UNSUPPORTED);
        if (c.rng == Rng::Failing) rng.status = EFI_DEVICE_ERROR;  // the fake still writes
        if (c.var != Var::Absent)
            fw.set_variable(kVariable, BOOT_SEED_TABLE_GUID, 7, kVariableBytes);
        if (c.var == Var::ReadFails) fw.fail(Call::GetVariable, EFI_DEVICE_ERROR, 2);
        if (c.var == Var::DeleteFails) fw.fail(Call::SetVariable, EFI_WRITE_PROTECTED);
        if (c.var == Var::ReadsEmpty) {
            fw.rt.GetVariable = variable_of_reported_size;
            g_probe_size = kVariableBytes.size();
            g_read_size = 0;
        }
        if (c.fail != Call::Count) fw.fail(c.fail, kInjected);
        void* earlier = nullptr;
        Bytes earlier_before;
        const uint32_t field = c.earlier == Earlier::Usable    ? 16
                               : c.earlier == Earlier::Largest ? 512
                               : c.earlier == Earlier::Empty   ? 0
                                                               : 513;
        if (c.earlier != Earlier::Absent) {
            const Bytes held = earlier_seed(field == 512 ? 512 : 16);
            earlier = install_earlier(fw, field, held);
            earlier_before = le32(field);
            earlier_before.insert(earlier_before.end(), held.begin(), held.end());
        }

        EXPECT_EQ(stub_gather_boot_seed(), c.result);
        EXPECT_EQ(fw.console_text(), c.console);

        // The raw algorithm first; the default only after EFI_UNSUPPORTED.
        const auto rng_calls = fw.calls_of(Call::GetRNG);
        const bool allocated = fw.count(Call::AllocatePool) == 1 && c.fail != Call::AllocatePool;
        const bool rng_called = c.rng != Rng::Absent && c.rng != Rng::NullInterface;
        ASSERT_EQ(rng_calls.size(), !rng_called || !allocated ? 0u
                                    : c.rng == Rng::RawUnsupported     ? 2u
                                                                       : 1u);
        for (size_t i = 0; i < rng_calls.size(); i++) {
            EXPECT_EQ(rng_calls[i].args[0], i == 0 ? EFI_RNG_ALGORITHM_RAW_GUID.Data1 : 0u);
            EXPECT_EQ(rng_calls[i].args[1], 32u);
            EXPECT_EQ(rng_calls[i].args[2], rng_calls[0].args[2]);
        }

        // The variable is gone once its bytes were read, and only then.
        const bool read = c.var != Var::Absent && allocated && c.var != Var::ReadFails;
        EXPECT_EQ(fw.variable(kVariable, BOOT_SEED_TABLE_GUID) == nullptr,
                  c.var == Var::Absent || (read && c.var != Var::DeleteFails));
        if (read) {
            const auto deletion = fw.calls_of(Call::SetVariable);
            ASSERT_EQ(deletion.size(), 1u);
            EXPECT_EQ(deletion[0].args[2], 0u);  // attributes
            EXPECT_EQ(deletion[0].args[3], 0u);  // size
        }

        // Every block given back held no seed: an earlier table keeps only
        // its size field, the new block nothing at all.
        for (const sim::Firmware::FreedPool& f : fw.freed_pools()) {
            if (f.address == earlier) {
                EXPECT_EQ(Bytes(f.bytes.begin(), f.bytes.begin() + 4), le32(field));
                EXPECT_TRUE(all_zero(f.bytes, 4));
            } else {
                EXPECT_TRUE(all_zero(f.bytes)) << "a new block of " << f.bytes.size() << " bytes";
            }
        }

        // The earlier table: taken over, dropped or retained.
        const bool installed = c.bytes != nullptr;
        const bool taken_over =
            installed && (c.earlier == Earlier::Usable || c.earlier == Earlier::Largest);
        EXPECT_EQ(fw.freed_pools().size(), taken_over || (allocated && !installed) ? 1u : 0u);
        if (earlier && !taken_over) {
            const uint8_t* p = static_cast<const uint8_t*>(earlier);
            EXPECT_EQ(Bytes(p, p + earlier_before.size()), earlier_before);
            EXPECT_EQ(fw.table(BOOT_SEED_TABLE_GUID) == earlier, !installed);
        }
        const sim::Firmware::FreedPool table = fw.release_table(BOOT_SEED_TABLE_GUID);
        if (installed) {
            ASSERT_NE(table.address, earlier);
            EXPECT_EQ(table.type, EfiACPIReclaimMemory);
            Bytes want = le32(c.size);
            const Bytes rest = layout(c.bytes);
            want.insert(want.end(), rest.begin(), rest.end());
            EXPECT_EQ(table.bytes, want);
            // The variable was deleted before its bytes were handed on.
            if (read && c.var == Var::Present) {
                const auto& log = fw.calls();
                auto at = [&log](Call call) {
                    for (size_t i = 0; i < log.size(); i++)
                        if (log[i].call == call) return i;
                    return log.size();
                };
                EXPECT_LT(at(Call::SetVariable), at(Call::InstallConfigurationTable));
            }
        }
        if (earlier && !taken_over && installed) fw.free_pool(earlier);  // dropped: still held
        sim::expect_clean(fw);
    }
}

// ---- Sizes the firmware reports for the variable -------------------------------

struct SizeCase {
    const char* name;
    uint64_t probe, read;
    EFI_STATUS result;
    uint32_t size;      // the new table's size field
    const char* bytes;  // the new table's bytes behind it; nullptr: no table
};

// A size whose count would not fit the 32-bit field is no allocation at all;
// a read that reports more than was reserved is a failed read.
TEST(SeedTable, VariableSizesThatDoNotFit) {
    const SizeCase cases[] = {
        {"wraps the 32-bit count to 16", 0xfffffff0, 0, EFI_OUT_OF_RESOURCES, 0, nullptr},
        {"count of 2^31", (1ull << 31) - 32 - 16, 0, EFI_OUT_OF_RESOURCES, 0, nullptr},
        {"all ones", ~0ull, 0, EFI_OUT_OF_RESOURCES, 0, nullptr},
        {"read reports more than reserved", 16, 17, EFI_SUCCESS, 48, "R32 E16 P16"},
        {"read reports what was reserved", 16, 16, EFI_SUCCESS, 64, "R32 V16 E16"},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::RoutineFirmware fw;
        sim::FakeRng rng;
        rng.bytes = kRngBytes;
        rng.install(fw);
        fw.rt.GetVariable = variable_of_reported_size;
        g_probe_size = c.probe;
        g_read_size = c.read;
        fw.set_variable(kVariable, BOOT_SEED_TABLE_GUID, 7,
                        Bytes(kVariableBytes.begin(), kVariableBytes.begin() + 16));
        void* earlier = install_earlier(fw, 16, earlier_seed(16));

        EXPECT_EQ(stub_gather_boot_seed(), c.result);
        const bool installed = c.bytes != nullptr;
        EXPECT_EQ(fw.console_text(), installed ? "" : std::string(kAllocWarning) + kRetaining);
        EXPECT_EQ(fw.count(Call::AllocatePool), installed ? 1 : 0);
        EXPECT_EQ(fw.count(Call::GetVariable), installed ? 2 : 1);
        EXPECT_EQ(fw.variable(kVariable, BOOT_SEED_TABLE_GUID) == nullptr, c.read == 16);
        const sim::Firmware::FreedPool table = fw.release_table(BOOT_SEED_TABLE_GUID);
        if (installed) {
            Bytes want = le32(c.size);
            const Bytes rest = layout(c.bytes);
            want.insert(want.end(), rest.begin(), rest.end());
            EXPECT_EQ(table.bytes, want);
        } else {
            EXPECT_EQ(table.address, earlier);
        }
        sim::expect_clean(fw);
    }
}

}  // namespace
