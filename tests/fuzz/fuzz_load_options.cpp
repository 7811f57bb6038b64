// Fuzzes the load-options conversion: arbitrary bytes (any length, odd sizes,
// no NUL) as LoadOptions in a block of exactly their size, checked against a
// model that first decodes the UTF-16 into characters and then applies the
// 2048-byte cut at the last blank outside quotes.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "firmware/console.h"
#include "firmware/system_table.h"
#include "inputs/cmdline.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/sim/firmware.h"

namespace {

using fuzz::utf8;

struct Char {
    std::string utf8;
    bool blank = false;          // TAB, VT, FF, CR or space
    bool quote = false;
    bool unpaired_high = false;  // written as U+FFFD unless it ends the string
};

struct Expected {
    std::string text;
    size_t block;  // the counted length + 1
    int cut;       // -1: no message
};

Expected model(const std::vector<uint16_t>& units) {
    std::vector<Char> chars;
    for (size_t i = 0; i < units.size();) {
        const uint16_t u = units[i];
        if (u == 0 || u == '\n') break;
        Char c;
        if (u >= 0xd800 && u <= 0xdbff) {
            if (i + 1 == units.size()) break;  // a last high surrogate: nothing
            const uint16_t next = units[i + 1];
            if (next >= 0xdc00 && next <= 0xdfff) {
                c.utf8 = utf8(0x10000 + ((u - 0xd800u) << 10) + (next - 0xdc00u));
                i += 2;
            } else {
                c.utf8 = utf8(0xfffd);
                c.unpaired_high = true;
                i++;
            }
        } else {
            c.utf8 = utf8(u >= 0xdc00 && u <= 0xdfff ? 0xfffd : u);
            c.blank = u == '\t' || u == '\v' || u == '\f' || u == '\r' || u == ' ';
            c.quote = u == '"';
            i++;
        }
        chars.push_back(c);
    }

    size_t total = 0, cut = 0, kept = chars.size();
    bool quoted = false;
    int message = -1;
    for (size_t i = 0; i < chars.size(); i++) {
        if (chars[i].quote) quoted = !quoted;
        if (chars[i].blank && !quoted) cut = total;
        total += chars[i].utf8.size();
        if (total >= 2048) {
            message = int(cut);
            size_t bytes = 0;
            kept = 0;
            while (bytes + chars[kept].utf8.size() <= cut) bytes += chars[kept++].utf8.size();
            total = cut;
            break;
        }
    }
    // The formatter leaves out an unpaired high surrogate that ends the text.
    if (kept > 0 && chars[kept - 1].unpaired_high) kept--;
    Expected e{"", total + 1, message};
    for (size_t i = 0; i < kept; i++) e.text += chars[i].utf8;
    return e;
}

void fail(const char* what, const std::string& got, const std::string& want) {
    std::fprintf(stderr, "got %zu bytes, want %zu bytes\n", got.size(), want.size());
    fuzz::fail(what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sim::Firmware fw(0);
    stub_system_table_ref = fw.system_table();
    std::unique_ptr<uint8_t[]> options(new uint8_t[size ? size : 1]);
    if (size) std::memcpy(options.get(), data, size);
    fw.loaded_image.LoadOptions = options.get();
    fw.loaded_image.LoadOptionsSize = static_cast<UINT32>(size);

    std::vector<uint16_t> units(size / 2);
    if (!units.empty()) std::memcpy(units.data(), data, units.size() * 2);
    const Expected want = model(units);

    char* text = stub_load_options_to_utf8(&fw.loaded_image);
    if (!text) fail("no string", "", want.text);
    const std::string got(text);
    if (got != want.text) fail("string differs", got, want.text);
    const auto pools = fw.pools();
    if (pools.size() != 1 || pools[0].size != want.block)
        fail("block size differs", std::to_string(pools.empty() ? 0 : pools[0].size),
             std::to_string(want.block));
    const std::string message =
        want.cut < 0 ? ""
                     : "EFI stub: ERROR: Command line is too long: truncated to " +
                           std::to_string(want.cut) + " bytes\r\n";
    if (fw.console_text() != message) fail("message differs", fw.console_text(), message);
    fw.bs.FreePool(text);
    if (!fw.ledger_empty() || !fw.errors().empty()) fail("ledger or misuse", "", "");
    return 0;
}
