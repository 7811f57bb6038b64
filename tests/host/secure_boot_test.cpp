// The secure-boot state over the three variables as a firmware may hold
// them, with the message each state prints and how each variable was read.
#include "inputs/secure_boot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "efi/guids.h"
#include "firmware/console.h"
#include "tests/sim/firmware.h"
#include "tests/sim/fixture.h"

namespace {

using sim::Call;

// How one variable stands: absent, failing to read, or stored.
struct Var {
    enum Kind { Absent, Error, Stored } kind = Absent;
    std::vector<uint8_t> data;
    uint32_t attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
    bool global_vendor = false;  // "MokSBStateRT" under the global vendor instead
};
const Var kAbsent{};
const Var kError{Var::Error, {}};
Var value(uint8_t v) { return {Var::Stored, {v}}; }
Var two_bytes(uint8_t v) { return {Var::Stored, {v, 0}}; }
Var non_volatile(uint8_t v) {
    Var var = value(v);
    var.attributes |= EFI_VARIABLE_NON_VOLATILE;
    return var;
}
Var under_global_vendor(uint8_t v) {
    Var var = value(v);
    var.global_vendor = true;
    return var;
}

// What each GetVariable call was given.
struct Seen {
    std::u16string name;
    UINTN size;
    bool attributes_asked;
    uint32_t attributes_preset;
    uint8_t data_preset;
};
std::vector<Seen> g_seen;
EFI_STATUS (*g_firmware_get_variable)(const CHAR16*, const EFI_GUID*, UINT32*, UINTN*, VOID*);

EFI_STATUS recording_get_variable(const CHAR16* name, const EFI_GUID* vendor, UINT32* attributes,
                                  UINTN* size, VOID* data) {
    g_seen.push_back({name, size ? *size : 0, attributes != nullptr, attributes ? *attributes : 0,
                      data ? *static_cast<uint8_t*>(data) : uint8_t{0xee}});
    return g_firmware_get_variable(name, vendor, attributes, size, data);
}

struct Case {
    const char* what;
    Var secure_boot, setup_mode, mok;
    SecureBootState state;
    int reads;  // of "SecureBoot", "SetupMode", "MokSBStateRT", in this order
};

const char16_t* const kNames[] = {u"SecureBoot", u"SetupMode", u"MokSBStateRT"};

// The three variables as the case has them.
void store_variables(sim::Firmware& fw, const Case& c) {
    const Var* vars[] = {&c.secure_boot, &c.setup_mode, &c.mok};
    for (int i = 0; i < 3; i++) {
        const Var& v = *vars[i];
        if (v.kind == Var::Error) fw.fail(Call::GetVariable, EFI_DEVICE_ERROR, i + 1);
        if (v.kind != Var::Stored) continue;
        const EFI_GUID vendor =
            i < 2 || v.global_vendor ? EFI_GLOBAL_VARIABLE_GUID : SHIM_LOCK_VARIABLE_GUID;
        fw.set_variable(kNames[i], vendor, v.attributes, v.data);
    }
}

TEST(SecureBoot, StateOverTheThreeVariables) {
    const auto U = SECURE_BOOT_UNKNOWN, D = SECURE_BOOT_DISABLED, E = SECURE_BOOT_ENABLED;
    const Case cases[] = {
        {"no SecureBoot", kAbsent, value(1), value(1), D, 1},
        {"SecureBoot unreadable", kError, kAbsent, kAbsent, U, 1},
        {"SecureBoot of two bytes", two_bytes(1), kAbsent, kAbsent, U, 1},
        {"SecureBoot 0", value(0), kAbsent, value(1), D, 2},
        {"SecureBoot 0, setup mode", value(0), value(1), kAbsent, D, 2},
        {"setup mode", value(1), value(1), kAbsent, D, 2},
        {"on, user mode, no MokSBStateRT", value(1), value(0), kAbsent, E, 3},
        {"on, SetupMode 2 is not setup mode", value(1), value(2), kAbsent, E, 3},
        {"on, no SetupMode, volatile MokSBStateRT 1", value(1), kAbsent, value(1), D, 3},
        {"on, SetupMode unreadable, MokSBStateRT 1", value(1), kError, value(1), D, 3},
        {"on, SetupMode of two bytes, MokSBStateRT 1", value(1), two_bytes(1), value(1), D, 3},
        {"MokSBStateRT 1 but non-volatile", value(1), value(0), non_volatile(1), E, 3},
        {"MokSBStateRT 1 under the global vendor", value(1), value(0), under_global_vendor(1), E,
         3},
        {"MokSBStateRT 2", value(1), value(0), value(2), E, 3},
        {"MokSBStateRT 0", value(1), value(0), value(0), E, 3},
        {"MokSBStateRT unreadable", value(1), value(0), kError, E, 3},
        {"MokSBStateRT of two bytes", value(1), value(0), two_bytes(1), E, 3},
        {"SecureBoot 2 counts as on", value(2), value(0), kAbsent, E, 3},
        {"SecureBoot 2, MokSBStateRT 1", value(2), value(0), value(1), D, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const char* error =
            c.state == U ? "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n" : "";
        {
            // By default, at the threshold the image starts with, the error
            // shows and the information-level message does not.
            sim::RoutineFirmware fw;
            store_variables(fw, c);
            EXPECT_EQ(stub_query_secure_boot_state(), c.state);
            EXPECT_EQ(fw.console_text(), error);
            sim::expect_clean(fw);
        }
        sim::RoutineFirmware fw;
        stub_log_threshold = 10;  // show the information-level message too
        store_variables(fw, c);
        g_seen.clear();
        g_firmware_get_variable = fw.rt.GetVariable;
        fw.rt.GetVariable = recording_get_variable;

        EXPECT_EQ(stub_query_secure_boot_state(), c.state);
        EXPECT_EQ(fw.console_text(),
                  c.state == E ? "EFI stub: UEFI Secure Boot is enabled.\r\n" : error);
        ASSERT_EQ(static_cast<int>(g_seen.size()), c.reads);
        for (int i = 0; i < c.reads; i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(g_seen[i].name, kNames[i]);
            EXPECT_EQ(g_seen[i].size, 1u);
            EXPECT_EQ(g_seen[i].data_preset, 0);
            // Only "MokSBStateRT" asks for its attributes, preset to 0.
            EXPECT_EQ(g_seen[i].attributes_asked, i == 2);
            EXPECT_EQ(g_seen[i].attributes_preset, 0u);
        }
        sim::expect_clean(fw);
    }
}

}  // namespace
