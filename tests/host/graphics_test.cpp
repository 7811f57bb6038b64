// Graphics: the 64-byte framebuffer description byte for byte, the choice of
// output, every request kind with the QueryMode and SetMode calls it makes,
// the mode list's text with each end of its key wait, the EDID copy, and the
// table's life with its failures.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "efi/guids.h"
#include "firmware/console.h"
#include "image/data.h"
#include "inputs/graphics.h"
#include "inputs/options.h"
#include "tests/sim/firmware.h"
#include "tests/sim/fixture.h"
#include "tests/sim/graphics.h"

namespace {

using sim::Call;
using sim::GopMode;
using Bytes = std::vector<uint8_t>;
using Numbers = std::vector<uint64_t>;

constexpr uint32_t kRgb = 0, kBgr = 1, kMask = 2, kBlt = 3;
constexpr EFI_PIXEL_BITMASK k565 = {0xf800, 0x07e0, 0x001f, 0};
constexpr EFI_PIXEL_BITMASK k8888 = {0xff0000, 0xff00, 0xff, 0xff000000};

struct Graphics : sim::SimTest {};

Bytes hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == ' ') continue;
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
        i++;
    }
    return out;
}

struct Outcome {
    EFI_STATUS status;
    Bytes table;
};

// The boot road's use: make the table, configure, and remove the table again
// once its bytes are taken.
Outcome configure(sim::Firmware& fw) {
    FramebufferInfoTable* table = stub_framebuffer_table_create();
    if (!table) {
        ADD_FAILURE() << "no table";
        return {EFI_ABORTED, {}};
    }
    const EFI_STATUS status = stub_configure_display(table, nullptr);
    EXPECT_EQ(fw.table(stub_framebuffer_table_guid), table);
    Outcome out{status, Bytes(table->bytes, table->bytes + sizeof table->bytes)};
    stub_framebuffer_table_remove(table);
    return out;
}

uint32_t width_in(const Bytes& table) { return table[0x12] | table[0x13] << 8; }

Numbers upto(uint64_t last) {
    Numbers out;
    for (uint64_t n = 0; n <= last; n++) out.push_back(n);
    return out;
}

// ---- The description, byte for byte ----------------------------------------------

TEST(FramebufferTable, GoldenBytes) {
    struct Case {
        const char* name;
        GopMode mode;
        const char* bytes;  // 64, in rows of 16
    };
    const Case cases[] = {
        {"rgb, base below 4 GiB", {1024, 768, kRgb, {}, 1024, 0x80000000},
         "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 70"
         "00 00 00 04 00 03 20 00 00 00 00 80 00 00 30 00"
         "00 00 00 00 00 10 08 00 08 08 08 10 08 18 00 00"
         "00 00 01 00 00 00 01 00 00 00 00 00 00 00 00 00"},
        {"bgr, base at 4 GiB", {800, 600, kBgr, {}, 832, 0x100000000},
         "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 70"
         "00 00 20 03 58 02 20 00 00 00 00 00 00 78 1e 00"
         "00 00 00 00 00 0d 08 10 08 08 08 00 08 18 00 00"
         "00 00 01 00 00 00 03 00 00 00 01 00 00 00 00 00"},
        {"5-6-5 bit mask, base above 4 GiB", {640, 480, kMask, k565, 656, 0x1234567000},
         "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 70"
         "00 00 80 02 e0 01 10 00 00 70 56 34 00 9c 09 00"
         "00 00 00 00 20 05 05 0b 06 05 05 00 00 00 00 00"
         "00 00 01 00 00 00 03 00 00 00 12 00 00 00 00 00"},
        // Clear bits inside a mask count; a line of 170 bits keeps 21 bytes.
        {"masks with gaps", {10, 3, kMask, {0x0f0f, 0, 0x80000000, 0xf00000}, 10, 0x40000000},
         "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 70"
         "00 00 0a 00 03 00 11 00 00 00 00 40 3f 00 00 00"
         "00 00 00 00 15 00 0c 00 00 00 01 1f 04 14 00 00"
         "00 00 01 00 00 00 01 00 00 00 00 00 00 00 00 00"},
        {"all-ones masks", {100, 2, kMask, {~0u, ~0u, ~0u, ~0u}, 100, 0x40000000},
         "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 70"
         "00 00 64 00 02 00 80 00 00 00 00 40 80 0c 00 00"
         "00 00 00 00 40 06 20 00 20 00 20 00 20 00 00 00"
         "00 00 01 00 00 00 01 00 00 00 00 00 00 00 00 00"},
        // Width, height and line length keep their low 16 bits; the size is
        // the product of the stored fields.
        {"fields beyond 16 bits", {70000, 65537, kRgb, {}, 20000, 0xfffffffff0000000},
         "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 70"
         "00 00 70 11 01 00 20 00 00 00 00 f0 80 38 00 00"
         "00 00 00 00 80 38 08 00 08 08 08 10 08 18 00 00"
         "00 00 01 00 00 00 03 00 00 00 ff ff ff ff 00 00"},
        // Below 3 as a signed value, so usable, and laid out like bgr.
        {"pixel format 0xffffffff", {320, 200, 0xffffffff, {}, 320, 0x40000000},
         "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 70"
         "00 00 40 01 c8 00 20 00 00 00 00 40 00 e8 03 00"
         "00 00 00 00 00 05 08 10 08 08 08 00 08 18 00 00"
         "00 00 01 00 00 00 01 00 00 00 00 00 00 00 00 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::CaseFirmware fw;
        sim::FakeGop gop({c.mode});
        gop.install();
        const Outcome out = configure(fw);
        EXPECT_EQ(out.status, EFI_SUCCESS);
        EXPECT_EQ(out.table, hex(c.bytes));
        EXPECT_EQ(fw.count(Call::GopSetMode), 0);
        EXPECT_EQ(fw.console_text(), "");
    }
}

TEST_F(Graphics, FramebufferTableLife) {
    EXPECT_EQ(sim::guid_text(stub_framebuffer_table_guid), "e03fc20a-85dc-406e-b90e-4ab502371d95");
    uint8_t earlier[64] = {1};
    fw.set_table(stub_framebuffer_table_guid, earlier);

    FramebufferInfoTable* table = stub_framebuffer_table_create();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(fw.table(stub_framebuffer_table_guid), table);  // replaces the earlier one
    EXPECT_EQ(Bytes(table->bytes, table->bytes + 64), Bytes(64, 0));  // pools come dirty
    const auto pools = fw.calls_of(Call::AllocatePool);
    ASSERT_EQ(pools.size(), 1u);
    EXPECT_EQ(pools[0].args[0], static_cast<uint64_t>(EfiACPIReclaimMemory));
    EXPECT_EQ(pools[0].args[1], 64u);

    // Uninstalled first, then freed.
    const size_t before = fw.calls().size();
    stub_framebuffer_table_remove(table);
    ASSERT_EQ(fw.calls().size(), before + 2);
    EXPECT_EQ(fw.calls()[before].call, Call::InstallConfigurationTable);
    EXPECT_EQ(fw.calls()[before].args[1], 0u);
    EXPECT_EQ(fw.calls()[before + 1].call, Call::FreePool);
    EXPECT_EQ(fw.table(stub_framebuffer_table_guid), nullptr);

    stub_framebuffer_table_remove(nullptr);
    EXPECT_EQ(fw.calls().size(), before + 2);
}

TEST(FramebufferTable, CreationFails) {
    for (Call failing : {Call::AllocatePool, Call::InstallConfigurationTable}) {
        SCOPED_TRACE(sim::call_name(failing));
        sim::CaseFirmware fw;
        fw.fail(failing, EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(stub_framebuffer_table_create(), nullptr);
        EXPECT_EQ(fw.count(Call::InstallConfigurationTable),
                  failing == Call::AllocatePool ? 0 : 1);
        EXPECT_EQ(fw.count(Call::FreePool), failing == Call::AllocatePool ? 0 : 1);
        EXPECT_EQ(fw.table(stub_framebuffer_table_guid), nullptr);
        EXPECT_EQ(fw.console_text(), "");
    }
}

// ---- Which output ---------------------------------------------------------------------

TEST(Display, OutputChoice) {
    struct Output {
        uint32_t pixel_format;
        bool console_out;
    };
    struct Case {
        const char* name;
        std::vector<Output> outputs;
        int fail_handle_protocol;  // the nth HandleProtocol call fails; 0: none
        int chosen;                // -1: none
        const char* lookups;       // G: graphics output, C: console-out device; by handle
    };
    const Case cases[] = {
        {"one output", {{kBgr, false}}, 0, 0, "G0 C0"},
        {"the console's output wins", {{kBgr, false}, {kRgb, true}}, 0, 1, "G0 C0 G1 C1"},
        {"the first console output ends the walk",
         {{kRgb, false}, {kRgb, true}, {kRgb, true}}, 0, 1, "G0 C0 G1 C1"},
        {"no console output: the first usable", {{kMask, false}, {kRgb, false}}, 0, 0,
         "G0 C0 G1 C1"},
        {"console only counts on a usable output", {{kBlt, true}, {kRgb, false}}, 0, 1,
         "G0 G1 C1"},
        {"an output that cannot be opened", {{kRgb, true}, {kBgr, false}}, 1, 1, "G0 G1 C1"},
        {"pixel format 4 is unusable", {{4, true}, {kBgr, false}}, 0, 1, "G0 G1 C1"},
        {"pixel format 0xffffffff is usable", {{0xffffffff, false}}, 0, 0, "G0 C0"},
        {"only block transfer", {{kBlt, true}, {kBlt, false}}, 0, -1, "G0 G1"},
        {"no output at all", {}, 0, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::CaseFirmware fw;
        std::vector<std::unique_ptr<sim::FakeGop>> gops;
        for (size_t i = 0; i < c.outputs.size(); i++) {
            GopMode mode{static_cast<uint32_t>(100 + i), 50, c.outputs[i].pixel_format, k565};
            gops.push_back(std::make_unique<sim::FakeGop>(std::vector<GopMode>{mode}));
            gops.back()->install(c.outputs[i].console_out);
        }
        if (c.fail_handle_protocol) fw.fail(Call::HandleProtocol, EFI_UNSUPPORTED, c.fail_handle_protocol);

        const Outcome out = configure(fw);
        if (c.chosen < 0) {
            EXPECT_EQ(out.status, EFI_NOT_FOUND);
            EXPECT_EQ(out.table, Bytes(64, 0));
        } else {
            EXPECT_EQ(out.status, EFI_SUCCESS);
            EXPECT_EQ(width_in(out.table), 100u + c.chosen);
        }
        std::string lookups;
        for (const sim::Record& r : fw.calls_of(Call::HandleProtocol)) {
            for (size_t i = 0; i < gops.size(); i++) {
                if (reinterpret_cast<EFI_HANDLE>(r.args[0]) != gops[i]->handle) continue;
                if (!lookups.empty()) lookups += ' ';
                lookups += r.args[1] == EFI_CONSOLE_OUT_DEVICE_GUID.Data1 ? 'C' : 'G';
                lookups += std::to_string(i);
            }
        }
        EXPECT_EQ(lookups, c.lookups);
        EXPECT_EQ(fw.count(Call::GopQueryMode) + fw.count(Call::GopSetMode), 0);
    }
}

// LocateHandleBuffer's own status comes back; an array it handed out all the
// same is freed.
TEST_F(Graphics, HandleSearchFails) {
    sim::FakeGop gop({{640, 480, kRgb}});
    gop.install(true);
    fw.fail(Call::LocateHandleBuffer, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(stub_configure_display(nullptr, nullptr), EFI_OUT_OF_RESOURCES);

    fw.bs.LocateHandleBuffer = [](EFI_LOCATE_SEARCH_TYPE, const EFI_GUID*, VOID*, UINTN* n,
                                  EFI_HANDLE** buffer) -> EFI_STATUS {
        void* block;
        sim::Firmware::current().allocate_pool(EfiBootServicesData, 8, &block);
        *n = 0;
        *buffer = static_cast<EFI_HANDLE*>(block);
        return EFI_DEVICE_ERROR;
    };
    EXPECT_EQ(stub_configure_display(nullptr, nullptr), EFI_DEVICE_ERROR);
    EXPECT_EQ(fw.count(Call::FreePool), 1);
    EXPECT_EQ(fw.count(Call::HandleProtocol), 0);
}

// ---- Which mode -------------------------------------------------------------------------

// 0 is in force unless a case says otherwise.
const std::vector<GopMode> kModes = {
    {1024, 768, kBgr},
    {800, 600, kRgb},
    {640, 480, kBlt},
    {1280, 1024, kMask, k565},
    {800, 600, kBgr},
    {1280, 1024, kBgr},
    {1280, 1024, kMask, k8888},
    {1024, 768, kMask, k565, 0, 0x40000000, true},  // QueryMode fails
    {1600, 1200, kBlt},
};

VideoRequest mode_request(uint32_t n) { return {VIDEO_REQUEST_MODE, n, 0, -1, 0}; }
VideoRequest size_request(uint32_t w, uint32_t h, int32_t format = -1, uint8_t bits = 0) {
    return {VIDEO_REQUEST_RESOLUTION, w, h, format, bits};
}
constexpr VideoRequest kAuto = {VIDEO_REQUEST_AUTO, 0, 0, 0, 0};

TEST(Display, RequestKinds) {
    const std::string invalid = "EFI stub: ERROR: Requested mode is invalid\r\n";
    const std::string no_info = "EFI stub: ERROR: Couldn't get mode information\r\n";
    const std::string bad_format = "EFI stub: ERROR: Invalid PixelFormat\r\n";
    const std::string set_failed = "EFI stub: ERROR: Failed to set requested mode\r\n";
    struct Case {
        const char* name;
        VideoRequest request;
        uint32_t in_force;
        Numbers queried;
        Numbers set;
        uint32_t final_mode;
        std::string message = "";
        uint32_t max_mode = 0;  // 0: as many as the list
        bool set_fails = false;
    };
    const Case cases[] = {
        {"no request", {}, 0, {}, {}, 0},
        {"unknown kind", {9, 1, 0, -1, 0}, 0, {}, {}, 0},
        {"mode in force", mode_request(3), 3, {}, {}, 3},
        {"mode 1", mode_request(1), 0, {1}, {1}, 1},
        {"mode at MaxMode", mode_request(9), 0, {}, {}, 0, invalid},
        {"mode without framebuffer", mode_request(2), 0, {2}, {}, 0, bad_format},
        {"mode whose query fails", mode_request(7), 0, {7}, {}, 0, no_info},
        {"mode beyond the list of a huge MaxMode", mode_request(1000), 0, {1000}, {}, 0, no_info,
         0xffffffff},
        {"set mode fails", mode_request(1), 0, {1}, {1}, 0, set_failed, 0, true},
        {"resolution", size_request(800, 600), 0, upto(1), {1}, 1},
        {"resolution and bgr", size_request(800, 600, 1), 0, upto(4), {4}, 4},
        {"resolution and rgb", size_request(800, 600, 0), 0, upto(1), {1}, 1},
        {"two fit: the lower number", size_request(1280, 1024), 0, upto(3), {3}, 3},
        {"depth 32", size_request(1280, 1024, -1, 32), 0, upto(5), {5}, 5},
        {"depth 16", size_request(1280, 1024, -1, 16), 0, upto(3), {3}, 3},
        {"bgr at 1280x1024", size_request(1280, 1024, 1), 0, upto(5), {5}, 5},
        {"the mode in force fits", size_request(1024, 768), 0, {}, {}, 0},
        {"the mode in force fits before a lower one", size_request(1280, 1024), 6, {}, {}, 6},
        {"only a mode whose query fails would fit", size_request(1024, 768, -1, 16), 0, upto(8),
         {}, 0},
        {"only a mode without framebuffer", size_request(640, 480), 0, upto(8), {}, 0},
        {"auto", kAuto, 0, upto(8), {5}, 5},
        {"auto, best in force", kAuto, 5, upto(8), {}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::CaseFirmware fw;
        sim::FakeGop gop(kModes, c.in_force);
        if (c.max_mode) gop.max_mode = c.max_mode;
        gop.install(true);
        stub_video_request = c.request;
        if (c.set_fails) fw.fail(Call::GopSetMode, EFI_DEVICE_ERROR);

        const Outcome out = configure(fw);
        EXPECT_EQ(out.status, EFI_SUCCESS);
        EXPECT_EQ(fw.args_of(Call::GopQueryMode, 1), c.queried);
        EXPECT_EQ(fw.args_of(Call::GopSetMode, 1), c.set);
        EXPECT_EQ(gop.current, c.final_mode);
        EXPECT_EQ(fw.console_text(), c.message);
        // Described from the records in force, which a SetMode replaced.
        const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION want = sim::mode_information(kModes[c.final_mode]);
        EXPECT_EQ(width_in(out.table), want.HorizontalResolution);
        EXPECT_EQ(out.table[0x14], static_cast<uint8_t>(want.VerticalResolution));
        EXPECT_EQ(out.table[0x0f], 0x70);
    }
}

TEST(Display, AutoRanking) {
    struct Case {
        const char* name;
        std::vector<GopMode> modes;
        uint32_t in_force;
        uint32_t chosen;
    };
    const Case cases[] = {
        {"larger area wins whatever its depth",
         {{800, 600, kBgr}, {1024, 768, kMask, k565}, {1024, 767, kRgb}}, 0, 1},
        {"equal area: more bits", {{800, 600, kRgb}, {1024, 768, kMask, k565}, {768, 1024, kBgr}},
         0, 2},
        {"full tie: the lower number", {{640, 480, kBgr}, {1024, 768, kBgr}, {1024, 768, kRgb}}, 0,
         1},
        // Width times height wraps at 32 bits: 65536 x 65536 has area 0.
        {"area wraps", {{65536, 65536, kRgb}, {2, 2, kRgb}}, 0, 1},
        // Nothing enters the tally: mode 0, and it is set.
        {"nothing usable", {{320, 200, kBlt}, {640, 480, kBlt}, {800, 600, kBgr, {}, 0, 0, true}},
         2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::CaseFirmware fw;
        sim::FakeGop gop(c.modes, c.in_force);
        gop.install();
        stub_video_request = kAuto;
        EXPECT_EQ(configure(fw).status, EFI_SUCCESS);
        EXPECT_EQ(fw.args_of(Call::GopQueryMode, 1), upto(c.modes.size() - 1));
        EXPECT_EQ(fw.args_of(Call::GopSetMode, 1),
                  c.chosen == c.in_force ? Numbers{} : Numbers{c.chosen});
        EXPECT_EQ(fw.console_text(), "");
    }
}

// ---- The mode list ----------------------------------------------------------------------

const std::string kListHead =
    "Available graphics modes are 0-3\r\n"
    "  * = current mode\r\n"
    "  - = unusable mode\r\n";
const std::string kListTail = "\r\nPress any key to continue (or wait 10 seconds)\r\n";

TEST(ModeList, TextAndKeyWait) {
    const std::vector<GopMode> modes = {
        {1024, 768, kBgr}, {800, 600, kRgb}, {640, 480, kBlt}, {1280, 1024, kMask, k565}};
    const std::string list = kListHead +
                             "Mode   0 * : Resolution 1024x768-bgr\r\n"
                             "Mode   1   : Resolution 800x600-rgb\r\n"
                             "Mode   2  -: Resolution 640x480-blt\r\n"
                             "Mode   3   : Resolution 1280x1024-16\r\n" +
                             kListTail;
    const std::string no_key = "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n";
    enum Setup { Key, Nothing, NoConIn, NoConInQuiet, WaitFails };
    struct Case {
        const char* name;
        Setup setup;
        std::string after_list;
        uint64_t stalled;
    };
    const Case cases[] = {
        {"a key", Key, "", 0},
        {"time runs out", Nothing, "", 0},
        {"no console input", NoConIn, no_key, 10'000'000},
        {"no console input, quiet", NoConInQuiet, "", 10'000'000},
        {"the wait fails", WaitFails, no_key, 10'000'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::CaseFirmware fw;
        sim::FakeGop gop(modes);
        gop.install();
        stub_video_request = {VIDEO_REQUEST_LIST, 0, 0, 0, 0};
        if (c.setup == Key) fw.push_key({0, u' '});
        if (c.setup == NoConIn || c.setup == NoConInQuiet) fw.st.ConIn = nullptr;
        if (c.setup == NoConInQuiet) stub_log_threshold = 3;
        if (c.setup == WaitFails) fw.fail(Call::WaitForEvent, EFI_DEVICE_ERROR);

        const Outcome out = configure(fw);
        EXPECT_EQ(out.status, EFI_SUCCESS);
        EXPECT_EQ(fw.console_text(), list + c.after_list);
        EXPECT_EQ(fw.stalled_microseconds(), c.stalled);
        EXPECT_EQ(fw.count(Call::Stall), c.stalled ? 1 : 0);
        if (c.setup == Nothing) EXPECT_EQ(fw.last_timer_trigger(), 100'000'000u);
        if (c.setup == Key) EXPECT_EQ(fw.count(Call::ReadKeyStroke), 1);
        EXPECT_EQ(fw.args_of(Call::GopQueryMode, 1), upto(3));
        EXPECT_EQ(fw.count(Call::GopSetMode), 0);
        EXPECT_EQ(width_in(out.table), 1024u);
    }
}

// The other names, a mask-less bit-mask mode, and a mode whose query fails.
TEST_F(Graphics, ModeListOtherFormats) {
    sim::FakeGop gop({{10, 10, 4},
                      {20, 20, kRgb, {}, 0, 0, true},
                      {30, 30, 0xffffffff},
                      {40, 40, kMask, k8888},
                      {50, 50, kMask}},
                     2);
    gop.max_mode = 4;  // the last mode is not offered
    gop.install();
    stub_video_request = {VIDEO_REQUEST_LIST, 0, 0, 0, 0};
    fw.push_key({0, u'x'});
    EXPECT_EQ(stub_configure_display(nullptr, nullptr), EFI_SUCCESS);
    EXPECT_EQ(fw.console_text(), kListHead +
                                     "Mode   0  -: Resolution 10x10-xxx\r\n"
                                     "Mode   2 * : Resolution 30x30-xxx\r\n"
                                     "Mode   3   : Resolution 40x40-32\r\n" +
                                     kListTail);

    fw.clear_console();
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info = sim::mode_information(gop.modes[4]);
    EXPECT_FALSE(stub_print_mode_line(&info, 4, 2));
    EXPECT_EQ(fw.console_text(), "Mode   4   : Resolution 50x50-\r\n");
}

// ---- EDID -------------------------------------------------------------------------------

TEST(Display, EdidCopy) {
    enum Source { None, Short, NoData, Full };
    struct Case {
        const char* name;
        Source active;
        Source discovered;
        char want;  // the first byte copied, 0 for zeros
    };
    const Case cases[] = {
        {"active", Full, Full, 'A'},
        {"discovered only", None, Full, 'D'},
        {"active of 127 bytes", Short, Full, 0},
        {"active without data", NoData, Full, 0},
        {"neither", None, None, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::CaseFirmware fw;
        sim::FakeGop gop({{640, 480, kRgb}});
        gop.install();
        uint8_t active_bytes[256], discovered_bytes[256];
        std::memset(active_bytes, 'A', sizeof active_bytes);
        std::memset(discovered_bytes, 'D', sizeof discovered_bytes);
        EFI_EDID_PROTOCOL protocols[2];
        const EFI_GUID* guids[2] = {&EFI_EDID_ACTIVE_PROTOCOL_GUID, &EFI_EDID_DISCOVERED_PROTOCOL_GUID};
        uint8_t* data[2] = {active_bytes, discovered_bytes};
        const Source sources[2] = {c.active, c.discovered};
        for (int i = 0; i < 2; i++) {
            if (sources[i] == None) continue;
            protocols[i] = {sources[i] == Short ? 127u : 256u, sources[i] == NoData ? nullptr : data[i]};
            fw.install_protocol(gop.handle, *guids[i], &protocols[i]);
        }
        uint8_t edid[129];
        std::memset(edid, 0xee, sizeof edid);
        EXPECT_EQ(stub_configure_display(nullptr, edid), EFI_SUCCESS);
        EXPECT_EQ(Bytes(edid, edid + 128), Bytes(128, static_cast<uint8_t>(c.want)));
        EXPECT_EQ(edid[128], 0xee);
    }
}

}  // namespace
