// The command line: the raw load options measured first, their UTF-8 count
// and cut over the 2047/2048 boundary (multi-byte characters, surrogates,
// quoted blanks), the string the formatter makes of them, and the options
// applied, with every allocation failing in turn.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "firmware/console.h"
#include "inputs/cmdline.h"
#include "inputs/options.h"
#include "tests/sim/firmware.h"
#include "tests/sim/fixture.h"
#include "tests/sim/measure_fake.h"

namespace {

using sim::Call;
using Bytes = std::vector<uint8_t>;
using namespace std::string_literals;

const char16_t kH = 0xd83d, kL = 0xde00;  // the surrogates of U+1F600
const std::string kSmiley = "\xf0\x9f\x98\x80", kReplacement = "\xef\xbf\xbd";

// Load options in a heap block of exactly their size, so that reading one
// byte past LoadOptionsSize is caught.
struct LoadOptions {
    std::unique_ptr<uint8_t[]> bytes;

    LoadOptions(sim::Firmware& fw, const std::u16string& units, int64_t size = -1) {
        const size_t n = size < 0 ? units.size() * 2 : static_cast<size_t>(size);
        bytes.reset(new uint8_t[n ? n : 1]);
        std::memcpy(bytes.get(), units.data(), std::min(n, units.size() * 2));
        fw.loaded_image.LoadOptions = bytes.get();
        fw.loaded_image.LoadOptionsSize = static_cast<UINT32>(n);
    }
};

std::u16string ascii(size_t n, char16_t c = 'a') { return std::u16string(n, c); }

std::string error_line(int kept) {
    return "EFI stub: ERROR: Command line is too long: truncated to " + std::to_string(kept) +
           " bytes\r\n";
}

struct CommandLine : sim::SimTest {};

struct ConversionCase {
    const char* name;
    std::u16string units;
    std::string want;   // the string made
    int cut;            // the kept length the message names, or -1: no message
    size_t block;       // the string's pool size: the counted length + 1
    int64_t size = -1;  // LoadOptionsSize, when not the units' size
};

// A case over the boundary: the text, the string, the cut, and the block.
TEST(Conversion, CountCutAndString) {
    const std::string a2047(2047, 'a');
    const ConversionCase cases[] = {
        {"plain", u"nokaslr quiet", "nokaslr quiet", -1, 14},
        {"line feed ends it", u"nokaslr\nquiet", "nokaslr", -1, 8},
        {"NUL ends it", u"ab\0cd"s, "ab", -1, 3},
        {"leading NUL", u"\0abc"s, "", -1, 1},
        {"no NUL, odd size", u"abc", "abc", -1, 4, 7},
        {"one byte", u"a", "", -1, 1, 1},
        {"multi-byte", u"\u00e9\u20ac"s + kH + kL + u"A", "\xc3\xa9\xe2\x82\xac" + kSmiley + "A",
         -1, 11},
        {"lone low surrogate", std::u16string(1, kL) + u"A", kReplacement + "A", -1, 5},
        {"two lone lows", std::u16string{kL, kL}, kReplacement + kReplacement, -1, 7},
        {"low then a pair", std::u16string{kL, kH, kL}, kReplacement + kSmiley, -1, 8},
        {"low last", u"ab" + std::u16string(1, kL), "ab" + kReplacement, -1, 6},
        {"high then other", std::u16string(1, kH) + u"A", kReplacement + "A", -1, 5},
        {"high then high then low", std::u16string{kH, kH, kL}, kReplacement + kSmiley, -1, 8},
        // A last high surrogate adds nothing; before a NUL it is counted but
        // the formatter leaves it out.
        {"high last", u"ab" + std::u16string(1, kH), "ab", -1, 3},
        {"high before NUL", u"a" + std::u16string(1, kH) + u"\0b"s, "a", -1, 5},
        {"high, then odd byte", u"a" + std::u16string(1, kH) + u"\xffff", "a", -1, 2, 5},
        {"U+00A0 is kept", u"a\u00a0b", "a\xc2\xa0" "b", -1, 5},

        {"2047 bytes", ascii(2047), a2047, -1, 2048},
        {"2048 bytes, no blank", ascii(2048), "", 0, 1},
        {"2047 bytes then a blank", ascii(2047) + u" tail", a2047, 2047, 2048},
        {"2047 bytes then TAB", ascii(2047) + u"\t", a2047, 2047, 2048},
        {"2046 bytes then e-acute", ascii(2046) + u"\u00e9", "", 0, 1},
        {"2045 bytes then e-acute", ascii(2045) + u"\u00e9", std::string(2045, 'a') + "\xc3\xa9",
         -1, 2048},
        {"cut at the last blank", u"one two " + ascii(2100), "one two", 7, 8},
        {"carriage return cuts", u"one\rtwo" + ascii(2100), "one", 3, 4},
        {"vertical tab and form feed cut", u"a\vb\fc" + ascii(2100), "a\vb", 3, 4},
        {"U+00A0 never cuts", u"one\u00a0two" + ascii(2100), "", 0, 1},
        {"quoted blanks are no cut", u"a b \"c d" + ascii(2100), "a b", 3, 4},
        {"closed quotes count again", u"a \"b c\" d" + ascii(2100), "a \"b c\"", 7, 8},
        {"euro over the edge", ascii(2040) + u" " + ascii(4) + u"\u20ac", std::string(2040, 'a'),
         2040, 2041},
        {"euro up to 2047", ascii(2044) + u"\u20ac", std::string(2044, 'a') + "\xe2\x82\xac", -1,
         2048},
        {"lone low up to 2047", ascii(2044) + std::u16string(1, kL),
         std::string(2044, 'a') + kReplacement, -1, 2048},
        {"lone low reaching 2048", u"x " + ascii(2043) + std::u16string(1, kL), "x", 1, 2},
        {"pair up to 2047", ascii(2043) + std::u16string{kH, kL},
         std::string(2043, 'a') + kSmiley, -1, 2048},
        {"pair reaching 2048", u"x " + ascii(2042) + std::u16string{kH, kL}, "x", 1, 2},
        // The cut lies right behind an unpaired high surrogate, which the
        // formatter then leaves out: the NUL comes three bytes early.
        {"high surrogate at the cut", ascii(2000) + std::u16string(1, kH) + u" " + ascii(100),
         std::string(2000, 'a'), 2003, 2004},
        {"line feed after 2047", ascii(2047) + u"\n" + ascii(10), a2047, -1, 2048},
    };
    for (const ConversionCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::RoutineFirmware fw;
        LoadOptions options(fw, c.units, c.size);
        char* text = stub_load_options_to_utf8(&fw.loaded_image);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text), c.want);
        EXPECT_EQ(fw.console_text(), c.cut < 0 ? "" : error_line(c.cut));
        const auto pools = fw.calls_of(Call::AllocatePool);
        ASSERT_EQ(pools.size(), 1u);
        EXPECT_EQ(pools[0].args[0], static_cast<uint64_t>(EfiLoaderData));
        EXPECT_EQ(pools[0].args[1], c.block);
        fw.bs.FreePool(text);
        sim::expect_clean(fw);
    }
}

// The raw bytes are measured at their full size, before anything else.
TEST_F(CommandLine, MeasuredRawBeforeConversion) {
    sim::FakeTcg2 tcg2;
    tcg2.install();
    LoadOptions options(fw, u"quiet\nx\u00e9", 15);  // odd: the last byte is half a unit
    char* text = nullptr;
    ASSERT_EQ(stub_read_command_line(&fw.loaded_image, &text), EFI_SUCCESS);
    EXPECT_STREQ(text, "quiet");
    EXPECT_EQ(stub_log_threshold, 3);

    ASSERT_EQ(tcg2.measured.size(), 1u);
    EXPECT_EQ(tcg2.measured[0].address, reinterpret_cast<uintptr_t>(options.bytes.get()));
    EXPECT_EQ(tcg2.measured[0].data, Bytes(options.bytes.get(), options.bytes.get() + 15));
    EXPECT_EQ(tcg2.measured[0].record.size(), 52u);
    // The measurement's own pool comes and goes before the string's.
    const auto& calls = fw.calls();
    std::vector<Call> pool_calls;
    for (const sim::Record& r : calls)
        if (r.call == Call::AllocatePool || r.call == Call::FreePool) pool_calls.push_back(r.call);
    EXPECT_EQ(pool_calls, (std::vector<Call>{Call::AllocatePool, Call::FreePool,   // record
                                             Call::AllocatePool,                   // string
                                             Call::AllocatePool, Call::FreePool}));  // parser
    fw.bs.FreePool(text);
}

TEST_F(CommandLine, NothingToMeasure) {
    sim::FakeTcg2 tcg2;
    tcg2.install();
    const struct {
        void* options;
        uint32_t size;
    } cases[] = {{nullptr, 0}, {nullptr, 8}, {fw.image_handle(), 0}};
    for (const auto& c : cases) {
        fw.loaded_image.LoadOptions = c.options;
        fw.loaded_image.LoadOptionsSize = c.size;
        char* text = nullptr;
        ASSERT_EQ(stub_read_command_line(&fw.loaded_image, &text), EFI_SUCCESS);
        EXPECT_STREQ(text, "");
        fw.bs.FreePool(text);
    }
    EXPECT_TRUE(tcg2.measured.empty());
    // Empty options measured still: a NUL first is no reason to skip.
    LoadOptions empty(fw, u"\0x"s);
    char* text = nullptr;
    ASSERT_EQ(stub_read_command_line(&fw.loaded_image, &text), EFI_SUCCESS);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(tcg2.measured.size(), 1u);
    fw.bs.FreePool(text);
}

// A failed measurement is only a warning; the command line is made anyway.
TEST_F(CommandLine, MeasurementFailureIsIgnored) {
    sim::FakeTcg2 tcg2;
    tcg2.hash_status = EFI_DEVICE_ERROR;
    tcg2.install();
    LoadOptions options(fw, u"nokaslr");
    char* text = nullptr;
    ASSERT_EQ(stub_read_command_line(&fw.loaded_image, &text), EFI_SUCCESS);
    EXPECT_STREQ(text, "nokaslr");
    EXPECT_EQ(opt_nokaslr, 1);
    EXPECT_EQ(fw.console_text(),
              "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000007\r\n");
    fw.bs.FreePool(text);
}

// The built-in line (empty in this build) is parsed only after an empty one.
TEST_F(CommandLine, BuiltInLineOnlyWhenEmpty) {
    LoadOptions options(fw, u"\n quiet");
    char* text = nullptr;
    ASSERT_EQ(stub_read_command_line(&fw.loaded_image, &text), EFI_SUCCESS);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(stub_log_threshold, 5);
    // The string, the parse of it, the parse of the built-in line.
    const auto pools = fw.calls_of(Call::AllocatePool);
    ASSERT_EQ(pools.size(), 3u);
    EXPECT_EQ(pools[2].args[1], 1u);
    fw.bs.FreePool(text);
}

// The message on a long line comes before "quiet" is applied.
TEST_F(CommandLine, QuietCannotHideTheCut) {
    LoadOptions options(fw, u"quiet " + ascii(2100));
    char* text = nullptr;
    ASSERT_EQ(stub_read_command_line(&fw.loaded_image, &text), EFI_SUCCESS);
    EXPECT_STREQ(text, "quiet");
    EXPECT_EQ(fw.console_text(), error_line(5));
    EXPECT_EQ(stub_log_threshold, 3);
    fw.bs.FreePool(text);
}

struct FailureCase {
    const char* name;
    std::u16string units;
    int failing_pool;  // which AllocatePool fails
    const char* message;
};

TEST(CommandLineFailures, EachAllocation) {
    const FailureCase cases[] = {
        {"string", u"quiet", 1, "EFI stub: ERROR: getting command line via LOADED_IMAGE_PROTOCOL\r\n"},
        {"parser", u"quiet", 2, "EFI stub: ERROR: Failed to parse EFI load options\r\n"},
        {"empty string", u"", 1, "EFI stub: ERROR: getting command line via LOADED_IMAGE_PROTOCOL\r\n"},
        {"parser of the empty line", u"", 2, "EFI stub: ERROR: Failed to parse EFI load options\r\n"},
        {"built-in line", u"", 3, "EFI stub: ERROR: Failed to parse built-in command line\r\n"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::RoutineFirmware fw;
        LoadOptions options(fw, c.units);
        fw.fail(Call::AllocatePool, EFI_OUT_OF_RESOURCES, c.failing_pool);
        char* sentinel = reinterpret_cast<char*>(0x1234);
        char* text = sentinel;
        EXPECT_EQ(stub_read_command_line(&fw.loaded_image, &text), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(text, sentinel);
        EXPECT_EQ(fw.console_text(), c.message);
        EXPECT_EQ(stub_log_threshold, 5);
        sim::expect_clean(fw);
    }
}

}  // namespace
