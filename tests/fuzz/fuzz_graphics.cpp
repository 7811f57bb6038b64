// Fuzzes the display set-up over hostile graphics outputs: one to three
// outputs, each with its own list of modes (any resolution, any 32-bit
// pixel format, any masks, scan-line length and framebuffer base, queries
// that fail), a MaxMode above or below the list, a mode in force that the
// list may not hold, the console-out device on any of them; any request of
// any kind; a SetMode that fails; the list's key wait with a key, without
// one, or without a console input. The boot road is followed: the table
// is made, the display configured, the table removed on an error.
//
// A model of the choice (the output, the mode, the messages and the mode
// list's text) and of the 64-byte table is compared byte for byte, and the
// firmware must end with nothing held: every QueryMode block freed before
// the next query, the handle array freed.
//
// MaxMode stays within a few modes of the list: a scan queries every mode
// number below it, so a MaxMode near 2^32 would only cost time.
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "firmware/console.h"
#include "firmware/system_table.h"
#include "image/data.h"
#include "inputs/graphics.h"
#include "inputs/options.h"
#include "tests/fuzz/fuzz_firmware.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/sim/firmware.h"
#include "tests/sim/graphics.h"

namespace {

using fuzz::fail;
using fuzz::Reader;
using sim::Call;
using sim::GopMode;

uint32_t pixel_format(Reader& in) {
    const uint8_t f = in.byte();
    if (f < 200) return f % 5;  // rgb, bgr, bit mask, blt, beyond
    return f < 230 ? 0xffffffffu - (f & 3) : in.u32();
}

uint32_t mask(Reader& in) {
    static const uint32_t kMasks[] = {0, 0xff, 0xff00, 0xff0000, 0xff000000, 0xf800, 0x07e0, 0x001f};
    const uint8_t m = in.byte();
    return m < 160 ? kMasks[m % 8] : in.u32();
}

GopMode make_mode(Reader& in) {
    GopMode m{};
    const uint8_t shape = in.byte();
    static const uint32_t kWidths[] = {640, 800, 1024, 1280, 1920, 0, 0xffff, 0x10000};
    static const uint32_t kHeights[] = {480, 600, 768, 1024, 1080, 0, 0xffff, 0x10001};
    m.width = shape & 1 ? in.u32() : kWidths[in.byte() % 8];
    m.height = shape & 2 ? in.u32() : kHeights[in.byte() % 8];
    m.pixel_format = pixel_format(in);
    if (m.pixel_format == 2 || shape & 4)
        m.masks = {mask(in), mask(in), mask(in), mask(in)};
    m.pixels_per_scan_line = shape & 8 ? in.u32() : 0;
    m.frame_buffer_base = shape & 16 ? (uint64_t{in.u32()} << 32 | in.u32()) : 0x40000000u + (in.byte() << 20);
    m.query_fails = (shape & 0xe0) == 0xe0;
    return m;
}

// ---- The model ---------------------------------------------------------------------

bool usable(uint32_t format) { return static_cast<int32_t>(format) <= 2; }

int lowest(uint32_t v) { return __builtin_ctz(v); }
int highest(uint32_t v) { return 31 - __builtin_clz(v); }

uint8_t bits_of(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info) {
    if (info.PixelFormat != 2) return 32;
    const EFI_PIXEL_BITMASK& m = info.PixelInformation;
    const uint32_t all = m.RedMask | m.GreenMask | m.BlueMask | m.ReservedMask;
    return all ? static_cast<uint8_t>(highest(all) - lowest(all) + 1) : 0;
}

struct Output {
    std::vector<GopMode> modes;
    uint32_t max_mode;
    uint32_t current;
    bool console;
};

// What the firmware's Mode record shows for the mode in force.
EFI_GRAPHICS_OUTPUT_MODE_INFORMATION in_force(const Output& o) {
    return o.current < o.modes.size() ? sim::mode_information(o.modes[o.current])
                                      : EFI_GRAPHICS_OUTPUT_MODE_INFORMATION{};
}

// QueryMode as the fake answers it.
bool query(const Output& o, uint32_t n, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info) {
    if (n >= o.max_mode || n >= o.modes.size() || o.modes[n].query_fails) return false;
    *info = sim::mode_information(o.modes[n]);
    return true;
}

bool fits(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info, const VideoRequest& r) {
    return usable(info.PixelFormat) && info.HorizontalResolution == r.mode_or_width &&
           info.VerticalResolution == r.height &&
           (r.pixel_format < 0 || r.pixel_format == static_cast<int32_t>(info.PixelFormat)) &&
           (r.bits_per_pixel == 0 || r.bits_per_pixel == bits_of(info));
}

std::string line(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string line(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::string out;
    for (const char* p = text; *p; p++) out += *p == '\n' ? std::string("\r\n") : std::string(1, *p);
    return out;
}

// The mode chosen for the output, with the console text on the way.
uint32_t choose(const Output& o, const VideoRequest& r, int key_wait, std::string& console) {
    const uint32_t current = o.current;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
    switch (r.kind) {
    case VIDEO_REQUEST_MODE: {
        if (r.mode_or_width == current) return current;
        if (r.mode_or_width >= o.max_mode) {
            console += line("EFI stub: ERROR: Requested mode is invalid\n");
            return current;
        }
        if (!query(o, r.mode_or_width, &info)) {
            console += line("EFI stub: ERROR: Couldn't get mode information\n");
            return current;
        }
        if (!usable(info.PixelFormat)) {
            console += line("EFI stub: ERROR: Invalid PixelFormat\n");
            return current;
        }
        return r.mode_or_width;
    }
    case VIDEO_REQUEST_RESOLUTION:
        if (fits(in_force(o), r)) return current;
        for (uint32_t n = 0; n < o.max_mode; n++)
            if (query(o, n, &info) && fits(info, r)) return n;
        return current;
    case VIDEO_REQUEST_AUTO: {
        uint32_t best = 0, best_area = 0;
        uint8_t best_bits = 0;
        for (uint32_t n = 0; n < o.max_mode; n++) {
            if (!query(o, n, &info) || !usable(info.PixelFormat)) continue;
            const uint32_t area = info.HorizontalResolution * info.VerticalResolution;
            const uint8_t bits = bits_of(info);
            if (area > best_area || (area == best_area && bits > best_bits)) {
                best = n;
                best_area = area;
                best_bits = bits;
            }
        }
        return best;
    }
    case VIDEO_REQUEST_LIST: {
        console += line("Available graphics modes are 0-%u\n", o.max_mode - 1);
        console += line("  * = current mode\n  - = unusable mode\n");
        for (uint32_t n = 0; n < o.max_mode; n++) {
            if (!query(o, n, &info)) continue;
            const int32_t f = static_cast<int32_t>(info.PixelFormat);
            static const char* const kNames[] = {"rgb", "bgr", "", "blt", "xxx"};
            const uint8_t bits = f == 2 ? bits_of(info) : 0;
            console += line("Mode %3u %c%c: Resolution %ux%u-%s%s\n", n, n == current ? '*' : ' ',
                            usable(info.PixelFormat) ? ' ' : '-', info.HorizontalResolution,
                            info.VerticalResolution, kNames[f >= 0 && f <= 3 ? f : 4],
                            bits ? std::to_string(bits).c_str() : "");
        }
        console += line("\nPress any key to continue (or wait 10 seconds)\n");
        if (key_wait >= 2) console += line("EFI stub: ERROR: Unable to read key, continuing in 10 seconds\n");
        return current;
    }
    default:
        return current;
    }
}

void put(uint8_t* t, int at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++) t[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void channel(uint32_t m, uint8_t* size, uint8_t* position) {
    *size = m ? static_cast<uint8_t>(highest(m) - lowest(m) + 1) : 0;
    *position = m ? static_cast<uint8_t>(lowest(m)) : 0;
}

// The 64 bytes the kernel reads for the mode in force.
std::vector<uint8_t> table_for(const Output& o) {
    std::vector<uint8_t> t(64, 0);
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info = in_force(o);
    const uint64_t base = o.current < o.modes.size() ? o.modes[o.current].frame_buffer_base : 0;
    t[0x0f] = 0x70;
    put(t.data(), 0x12, info.HorizontalResolution & 0xffff, 2);
    put(t.data(), 0x14, info.VerticalResolution & 0xffff, 2);
    uint32_t depth, line_length;
    if (info.PixelFormat == 2) {
        const EFI_PIXEL_BITMASK& m = info.PixelInformation;
        channel(m.RedMask, &t[0x26], &t[0x27]);
        channel(m.GreenMask, &t[0x28], &t[0x29]);
        channel(m.BlueMask, &t[0x2a], &t[0x2b]);
        channel(m.ReservedMask, &t[0x2c], &t[0x2d]);
        depth = t[0x26] + t[0x28] + t[0x2a] + t[0x2c];
        line_length = info.PixelsPerScanLine * depth / 8;
    } else {
        const bool rgb = info.PixelFormat == 0;
        t[0x26] = 8, t[0x27] = rgb ? 0 : 16;
        t[0x28] = 8, t[0x29] = 8;
        t[0x2a] = 8, t[0x2b] = rgb ? 16 : 0;
        t[0x2c] = 8, t[0x2d] = 24;
        depth = 32;
        line_length = info.PixelsPerScanLine * 4;
    }
    put(t.data(), 0x16, depth, 2);
    put(t.data(), 0x18, base & 0xffffffff, 4);
    put(t.data(), 0x1c, (info.VerticalResolution & 0xffff) * (line_length & 0xffff), 4);
    put(t.data(), 0x24, line_length & 0xffff, 2);
    put(t.data(), 0x32, 1, 2);
    put(t.data(), 0x36, 1 | (base >> 32 ? 2 : 0), 4);
    put(t.data(), 0x3a, base >> 32, 4);
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, size};
    const uint8_t setup = in.byte();
    std::vector<Output> outputs(1 + setup % 3);
    for (Output& o : outputs) {
        const uint8_t shape = in.byte();
        o.modes.resize(shape & 7);
        for (GopMode& m : o.modes) m = make_mode(in);
        o.max_mode = static_cast<uint32_t>(std::max(0, static_cast<int>(o.modes.size()) + (shape >> 3 & 7) - 3));
        o.current = in.byte() % (o.modes.size() + 2);
        o.console = shape & 0x40;
    }

    // The request, its values often those of a mode offered.
    VideoRequest r{};
    const uint8_t kind = in.byte();
    r.kind = kind % 6;
    const Output& first = outputs[0];
    const uint8_t pick = in.byte();
    if (!first.modes.empty() && pick < 200) {
        const GopMode& m = first.modes[pick % first.modes.size()];
        r.mode_or_width = r.kind == VIDEO_REQUEST_MODE ? pick % (first.modes.size() + 2) : m.width;
        r.height = m.height;
    } else {
        r.mode_or_width = in.u32();
        r.height = in.u32();
    }
    const uint8_t format = in.byte();
    r.pixel_format = format < 128 ? -1 : format < 220 ? format % 3 : static_cast<int32_t>(in.u32());
    const uint8_t bits = in.byte();
    r.bits_per_pixel = bits < 100 ? 0 : bits < 200 ? (bits % 3 == 0 ? 16 : bits % 3 == 1 ? 24 : 32) : bits;
    const uint8_t faults = in.byte();
    const bool set_mode_fails = faults & 1;
    const int key_wait = faults >> 1 & 3;  // 0 a key, 1 time runs out, 2 no console input
    const bool locate_fails = (faults & 0xf8) == 0xf8;

    sim::Firmware fw(0);
    stub_system_table_ref = fw.system_table();
    std::vector<std::unique_ptr<sim::FakeGop>> gops;
    for (const Output& o : outputs) {
        gops.push_back(std::make_unique<sim::FakeGop>(o.modes, o.current));
        gops.back()->max_mode = o.max_mode;
        gops.back()->install(o.console);
    }
    stub_video_request = r;
    if (key_wait == 0) fw.push_key({0, u' '});
    if (key_wait >= 2) fw.st.ConIn = nullptr;
    if (set_mode_fails) fw.fail(Call::GopSetMode, EFI_DEVICE_ERROR);
    if (locate_fails) fw.fail(Call::LocateHandleBuffer, EFI_OUT_OF_RESOURCES);
    // One information block at a time: the table, the handle array and the
    // block just handed out are all a query may find held.
    bool too_many = false;
    fw.after(Call::GopQueryMode, [&](int) { too_many |= fw.pools().size() > 3; });

    // The boot road: make the table, configure, remove it on an error.
    FramebufferInfoTable* table = stub_framebuffer_table_create();
    if (!table) fail("no table");
    const EFI_STATUS status = stub_configure_display(table, nullptr);
    std::vector<uint8_t> got(table->bytes, table->bytes + 64);
    if (efi_is_error(status)) stub_framebuffer_table_remove(table);

    // The model.
    std::string console;
    EFI_STATUS want = EFI_SUCCESS;
    int chosen = -1;
    if (locate_fails) {
        want = EFI_OUT_OF_RESOURCES;
    } else {
        for (size_t i = 0; i < outputs.size(); i++) {
            if (!usable(in_force(outputs[i]).PixelFormat)) continue;
            if (chosen < 0 || outputs[i].console) chosen = static_cast<int>(i);
            if (outputs[i].console) break;
        }
        if (chosen < 0) want = EFI_NOT_FOUND;
    }
    Output after = chosen >= 0 ? outputs[chosen] : Output{};
    if (chosen >= 0) {
        const uint32_t choice = choose(after, r, key_wait, console);
        if (choice != after.current) {
            if (set_mode_fails || choice >= after.max_mode || choice >= after.modes.size())
                console += line("EFI stub: ERROR: Failed to set requested mode\n");
            else
                after.current = choice;
        }
    }

    fuzz::expect_status(status, want);
    if (fw.console_text() != console) {
        std::fprintf(stderr, "console:\n%s\nmodel:\n%s\n", fw.console_text().c_str(), console.c_str());
        fail("console differs");
    }
    if (chosen >= 0) {
        if (gops[chosen]->current != after.current) fail("mode in force differs");
        if (got != table_for(after)) fail("table differs");
        if (fw.table(stub_framebuffer_table_guid) != table) fail("table not installed");
        stub_framebuffer_table_remove(table);
    } else if (fw.table(stub_framebuffer_table_guid)) {
        fail("table left installed");
    }
    for (size_t i = 0; i < outputs.size(); i++)
        if (static_cast<int>(i) != chosen && gops[i]->current != outputs[i].current) fail("another output's mode changed");
    if (too_many) fail("more than one information block held at a time");
    fuzz::expect_no_misuse(fw);
    fuzz::expect_nothing_held(fw, "ledger not empty");
    return 0;
}
