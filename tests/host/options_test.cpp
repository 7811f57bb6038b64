// Option parsing: the character classes, the tokenizer with its quoting
// rules, whole command lines giving every flag and the video request, the
// number reader with its end positions, and the parser's working copy.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "firmware/console.h"
#include "inputs/options.h"
#include "tests/sim/firmware.h"
#include "tests/sim/fixture.h"

// Found by argument-dependent lookup: VideoRequest lives in the global namespace.
bool operator==(const VideoRequest& a, const VideoRequest& b) {
    return a.kind == b.kind && a.mode_or_width == b.mode_or_width && a.height == b.height &&
           a.pixel_format == b.pixel_format && a.bits_per_pixel == b.bits_per_pixel;
}

std::ostream& operator<<(std::ostream& o, const VideoRequest& v) {
    return o << "{" << v.kind << ", " << v.mode_or_width << ", " << v.height << ", "
             << v.pixel_format << ", " << int(v.bits_per_pixel) << "}";
}

namespace {

using sim::Call;

struct Options : sim::SimTest {};

TEST(CharClass, WhiteSpaceDigitsAndHexLetters) {
    std::string blanks, digits_or_hex;
    for (int c = 0; c < 256; c++) {
        if (CharClassTable[c] & CHAR_SPACE) blanks += static_cast<char>(c);
        if (CharClassTable[c] & (CHAR_DIGIT | CHAR_HEX)) digits_or_hex += static_cast<char>(c);
    }
    EXPECT_EQ(blanks, "\t\n\v\f\r \xa0");
    EXPECT_EQ(digits_or_hex, "0123456789ABCDEFabcdef");
    EXPECT_EQ(CharClassTable[0x09], 0x28);
    EXPECT_EQ(CharClassTable[0x20], 0xa0);
    EXPECT_EQ(CharClassTable[0xa0], 0xa0);
    EXPECT_EQ(CharClassTable[0x41], 0x41);
    EXPECT_EQ(CharClassTable[0x66], 0x42);
    EXPECT_EQ(CharClassTable[0x00], 0x08);
    EXPECT_EQ(CharClassTable[0xd7], 0x10);
    EXPECT_EQ(CharClassTable[0xdf], 0x02);
    for (int c = 0x80; c <= 0x9f; c++) EXPECT_EQ(CharClassTable[c], 0) << c;
}

// ---- The tokenizer ------------------------------------------------------------------

struct Token {
    std::string name;
    std::optional<std::string> value;
    bool operator==(const Token&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Token& t) {
    return o << "[" << t.name << (t.value ? "=" + *t.value : std::string(" (no value)")) << "]";
}

// Splits a text as the parser does, on a buffer of exactly its size.
std::vector<Token> tokens(const std::string& text) {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back(0);
    std::vector<Token> out;
    char* cursor = stub_skip_blanks(buf.data());
    while (*cursor) {
        char* name = reinterpret_cast<char*>(1);
        char* value = reinterpret_cast<char*>(1);
        char* next = stub_next_token(cursor, &name, &value);
        EXPECT_GT(next, cursor) << text;
        EXPECT_FALSE(stub_is_blank(*next)) << text;
        out.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
        cursor = next;
    }
    return out;
}

TEST(Tokenizer, SplitsAndQuotes) {
    const std::optional<std::string> none;
    const struct {
        const char* text;
        std::vector<Token> want;
    } cases[] = {
        {"", {}},
        {" \t\v\f\r\n ", {}},
        {"a b\tc\nd", {{"a", none}, {"b", none}, {"c", none}, {"d", none}}},
        {"  name=value  x=  ", {{"name", "value"}, {"x", ""}}},
        // A token quoted whole gives its name and value without the marks.
        {"\"name=value\"", {{"name", "value"}}},
        // A quoted value loses both marks and keeps its blanks.
        {"video=\"efifb:list auto\" q", {{"video", "efifb:list auto"}, {"q", none}}},
        // A value closed before its last character keeps the mark and the rest.
        {"a=\"b\"c", {{"a", "b\"c"}}},
        {"a=\"b c\"d e", {{"a", "b c\"d"}, {"e", none}}},
        // Closed inside the name: the mark stays at the end of the name.
        {"\"ab\"=c", {{"ab\"", "c"}}},
        // Marks in the middle stay, and blanks between them do not split.
        {"a\"b c\"d", {{"a\"b c\"d", none}}},
        {"x=1\"2 3\"", {{"x", "1\"2 3\""}}},
        // The first "=" after the start splits; later ones belong to the value.
        {"a==b", {{"a", "=b"}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"=ab", {{"=ab", none}}},
        {"==", {{"=", ""}}},
        // Empty names and values from lone marks.
        {"\"\"", {{"", none}}},
        {"\"", {{"", none}}},
        {"\" \"", {{" ", none}}},
        {"a=\"", {{"a", ""}}},
        {"a=\"\"", {{"a", ""}}},
        {"\"\" b", {{"", none}, {"b", none}}},
        // An unclosed mark runs to the end of the text.
        {"efi=\"novamap quiet", {{"efi", "novamap quiet"}}},
        {"a \"b c", {{"a", none}, {"b c", none}}},
        // The "=" is searched only inside its own token.
        {"ab cd=e", {{"ab", none}, {"cd", "e"}}},
        {"a =b", {{"a", none}, {"=b", none}}},
        // The byte 0xa0 separates, also inside a UTF-8 sequence.
        {"x\xc2\xa0y", {{"x\xc2", none}, {"y", none}}},
        {"\xc3\xa0" "a", {{"\xc3", none}, {"a", none}}},
        {"\"\xa0\"", {{"\xa0", none}}},
    };
    for (const auto& c : cases) EXPECT_EQ(tokens(c.text), c.want) << "text: " << c.text;
}

TEST(Tokenizer, SkipBlanks) {
    char text[] = " \t\xa0x y";
    EXPECT_EQ(stub_skip_blanks(text), text + 3);
    EXPECT_EQ(stub_skip_blanks(text + 3), text + 3);
    char empty[] = "";
    EXPECT_EQ(stub_skip_blanks(empty), empty);
}

// ---- Whole command lines ---------------------------------------------------------

struct Flags {
    uint8_t nokaslr = 0, noinitrd = 0, novamap = 0, nosoftreserve = 0, pci_dma = 0;
    int32_t threshold = 5;
    VideoRequest video{};
};

Flags current_flags() {
    return {opt_nokaslr, opt_noinitrd, opt_novamap, opt_nosoftreserve, opt_disable_early_pci_dma,
            stub_log_threshold, stub_video_request};
}

Flags with(void (*set)(Flags&)) {
    Flags f;
    set(f);
    return f;
}

TEST(CommandLines, FlagsThresholdAndVideo) {
    const struct {
        const char* text;
        Flags want;
    } cases[] = {
        {"", {}},
        {"root=/dev/vda console=ttyAMA0 initrd=a.img dtb=b.dtb", {}},
        {"nokaslr", with([](Flags& f) { f.nokaslr = 1; })},
        {"nokaslr=0", with([](Flags& f) { f.nokaslr = 1; })},
        {"NOKASLR Quiet", {}},
        {"quiet=no noinitrd=0", with([](Flags& f) { f.threshold = 3; f.noinitrd = 1; })},
        {"mem_encrypt=on mem_encrypt=off mem_encrypt", {}},
        // "--" ends the parse; with a value it is no option at all.
        {"nokaslr -- quiet", with([](Flags& f) { f.nokaslr = 1; })},
        {"--=1 quiet", with([](Flags& f) { f.threshold = 3; })},
        {"\"--\" quiet", {}},
        // The later token wins the threshold.
        {"quiet efi=debug", with([](Flags& f) { f.threshold = 10; })},
        {"efi=debug quiet", with([](Flags& f) { f.threshold = 3; })},
        // novamap is only ever set; nosoftreserve is rewritten by each list.
        {"efi=novamap efi=debug", with([](Flags& f) { f.novamap = 1; f.threshold = 10; })},
        {"efi=nosoftreserve efi=debug", with([](Flags& f) { f.threshold = 10; })},
        {"efi=nosoftreserve", with([](Flags& f) { f.nosoftreserve = 1; })},
        {"efi=nosoftreserve efi=", {}},
        {"efi=nosoftreserve efi", with([](Flags& f) { f.nosoftreserve = 1; })},
        {"efi=nochunk,novamap,nosoftreserve,disable_early_pci_dma,debug",
         with([](Flags& f) {
             f.novamap = 1; f.nosoftreserve = 1; f.pci_dma = 1; f.threshold = 10;
         })},
        // Within one list the "no_" word wins, in either order.
        {"efi=disable_early_pci_dma,no_disable_early_pci_dma", {}},
        {"efi=no_disable_early_pci_dma,disable_early_pci_dma", {}},
        {"efi=disable_early_pci_dma efi=debug", with([](Flags& f) { f.pci_dma = 1; f.threshold = 10; })},
        {"efi=disable_early_pci_dma efi=no_disable_early_pci_dma", {}},
        // The word matches whole and case-sensitively only.
        {"efi=a,novamap", with([](Flags& f) { f.novamap = 1; })},
        {"efi=novamap,", with([](Flags& f) { f.novamap = 1; })},
        {"efi=xnovamap,novamapx,NOVAMAP,nova", {}},
        // An unclosed quote swallows the rest: neither word takes effect.
        {"efi=\"novamap quiet", {}},
        {"efi=\"novamap\" quiet", with([](Flags& f) { f.novamap = 1; f.threshold = 3; })},
        // Quotes around a whole option still make it one.
        {"\"efi=debug\"", with([](Flags& f) { f.threshold = 10; })},
        {"\"a quiet\"", {}},
        // 0xa0 splits tokens, also as the second byte of U+00A0 or U+00E0.
        {"x\xc2\xa0quiet", with([](Flags& f) { f.threshold = 3; })},
        {"\xc3\xa0quiet", with([](Flags& f) { f.threshold = 3; })},
        // The video option needs a value that begins "efifb:".
        {"video=efifb:auto", with([](Flags& f) { f.video.kind = VIDEO_REQUEST_AUTO; })},
        {"video=\"efifb:list\"", with([](Flags& f) { f.video.kind = VIDEO_REQUEST_LIST; })},
        {"video=efifb:list video=efifb:auto", with([](Flags& f) { f.video.kind = VIDEO_REQUEST_AUTO; })},
        {"video=efifb:1024x768-bgr video=efifb:mode=2",
         with([](Flags& f) { f.video = {VIDEO_REQUEST_MODE, 2, 768, 1, 0}; })},
        {"video=efifb: video=vesafb:auto video=EFIFB:auto video efifb:auto", {}},
        {"video=efifb:800x600-16 noinitrd",
         with([](Flags& f) { f.video = {VIDEO_REQUEST_RESOLUTION, 800, 600, -1, 16}; f.noinitrd = 1; })},
    };
    for (const auto& c : cases) {
        sim::RoutineFirmware fw;
        EXPECT_EQ(stub_apply_options(c.text), EFI_SUCCESS) << c.text;
        const Flags got = current_flags();
        EXPECT_EQ(got.nokaslr, c.want.nokaslr) << c.text;
        EXPECT_EQ(got.noinitrd, c.want.noinitrd) << c.text;
        EXPECT_EQ(got.novamap, c.want.novamap) << c.text;
        EXPECT_EQ(got.nosoftreserve, c.want.nosoftreserve) << c.text;
        EXPECT_EQ(got.pci_dma, c.want.pci_dma) << c.text;
        EXPECT_EQ(got.threshold, c.want.threshold) << c.text;
        EXPECT_EQ(got.video, c.want.video) << c.text;
        EXPECT_TRUE(fw.ledger_empty()) << c.text;
        EXPECT_EQ(fw.console_text(), "") << c.text;
    }
}

TEST(CommandLines, ListHasWord) {
    const struct {
        const char* list;
        int want;
    } cases[] = {
        {"novamap", 1}, {",novamap", 1}, {"novamap,", 1}, {"a,,novamap,b", 1},
        {"", 0}, {",", 0}, {"xnovamap", 0}, {"novamapx", 0}, {"NOVAMAP", 0}, {"nova", 0},
        {"a,novamapx,novamap", 1}, {"novama,p", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(stub_list_has_word(c.list, "novamap"), c.want) << c.list;
}

// ---- The parser's working copy ------------------------------------------------------

TEST_F(Options, NullAndEmptyText) {
    EXPECT_EQ(stub_apply_options(nullptr), EFI_SUCCESS);
    EXPECT_EQ(fw.count(Call::AllocatePool), 0);
    EXPECT_EQ(stub_apply_options(""), EFI_SUCCESS);
    ASSERT_EQ(fw.count(Call::AllocatePool), 1);
    EXPECT_EQ(fw.calls_of(Call::AllocatePool)[0].args[1], 1u);
}

TEST_F(Options, FailedCopyChangesNothing) {
    fw.fail(Call::AllocatePool, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(stub_apply_options("quiet nokaslr efi=novamap"), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(stub_log_threshold, 5);
    EXPECT_EQ(opt_nokaslr, 0);
    EXPECT_EQ(opt_novamap, 0);
}

TEST_F(Options, TextItselfIsNotChanged) {
    const std::string original = "\"a=b\" efi=\"debug,novamap\" x y=\"z\"";
    std::string text = original;
    EXPECT_EQ(stub_apply_options(text.c_str()), EFI_SUCCESS);
    EXPECT_EQ(text, original);
    EXPECT_EQ(opt_novamap, 1);
    const auto pools = fw.calls_of(Call::AllocatePool);
    ASSERT_EQ(pools.size(), 1u);
    EXPECT_EQ(pools[0].args[0], static_cast<uint64_t>(EfiLoaderData));
    EXPECT_EQ(pools[0].args[1], original.size() + 1);
}

// Only the first 2047 bytes are parsed.
TEST_F(Options, CopyHoldsAtMost2047Bytes) {
    const std::string seen = std::string(2041, 'a') + " quiet";   // 2047 bytes
    const std::string cut = std::string(2042, 'a') + " quiet";    // "quie" lies past the copy
    EXPECT_EQ(stub_apply_options(cut.c_str()), EFI_SUCCESS);
    EXPECT_EQ(stub_log_threshold, 5);
    EXPECT_EQ(fw.calls_of(Call::AllocatePool)[0].args[1], 2048u);
    EXPECT_EQ(stub_apply_options(seen.c_str()), EFI_SUCCESS);
    EXPECT_EQ(stub_log_threshold, 3);
}

// ---- Numbers --------------------------------------------------------------------

TEST(Numbers, ValuesAndEndPositions) {
    const struct {
        const char* text;
        unsigned base;
        uint64_t want;
        size_t end;
    } cases[] = {
        {"0x1f", 0, 31, 4},
        {"0X1F", 0, 31, 4},
        {"0xg", 0, 0, 1},    // no hex digit: the 0 in base 8, ending at the x
        {"0x", 0, 0, 1},
        {"010", 0, 8, 3},
        {"09", 0, 0, 1},
        {"0", 0, 0, 1},
        {"123z", 0, 123, 3},
        {"", 0, 0, 0},
        {"-1", 0, 0, 0},
        {" 1", 10, 0, 0},
        {"0xg", 16, 0, 2},   // base 16 skips the prefix whatever follows
        {"0x", 16, 0, 2},
        {"0xfF", 16, 255, 4},
        {"fFg", 16, 255, 2},
        {"0x1f", 10, 0, 1},
        {"1a", 10, 1, 1},
        {"777", 8, 511, 3},
        {"8", 8, 0, 0},
        {"101", 2, 5, 3},
        {"18446744073709551615", 10, ~0ull, 20},
        {"18446744073709551616", 10, 0, 20},  // wraps without a report
        {"0x10000000000000001", 0, 1, 19},
    };
    for (const auto& c : cases) {
        const char* end = nullptr;
        EXPECT_EQ(stub_parse_unsigned(c.text, &end, c.base), c.want) << c.text << " base " << c.base;
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.end) << c.text << " base " << c.base;
    }
    EXPECT_EQ(stub_parse_unsigned("42", nullptr, 10), 42u);
}

// ---- The video request ----------------------------------------------------------

// Starts from a request no form writes, so that a partial write shows.
TEST(Video, FormsAndCompleteMatchesOnly) {
    const VideoRequest before = {9, 0x11, 0x22, 0x33, 0x44};
    const struct {
        const char* text;
        VideoRequest want;
    } cases[] = {
        {"", before},
        {"mode=3", {1, 3, 0x22, 0x33, 0x44}},
        {"mode=0x3", {1, 3, 0x22, 0x33, 0x44}},
        {"mode=010", {1, 8, 0x22, 0x33, 0x44}},
        {"mode=", {1, 0, 0x22, 0x33, 0x44}},
        {"mode=,auto", {3, 0, 0x22, 0x33, 0x44}},
        {"mode=4294967297", {1, 1, 0x22, 0x33, 0x44}},
        {"mode=3a", before},
        {"mode=0xg", before},
        {"mode=08", before},
        {"Mode=3", before},
        {"1024x768", {2, 1024, 768, -1, 0}},
        {"1024x768-rgb", {2, 1024, 768, 0, 0}},
        {"1024x768-bgr", {2, 1024, 768, 1, 0}},
        {"1024x768-32", {2, 1024, 768, -1, 32}},
        {"1024x768-288", {2, 1024, 768, -1, 32}},
        {"1024x768-256", {2, 1024, 768, -1, 0}},
        {"0x5", {2, 0, 5, -1, 0}},
        {"1024X768", before},
        {"1024x768-", before},
        {"1024x768-rgbx", before},
        {"1024x768-rgb-32", before},
        {"1024 x768", before},
        {"1024x 768", before},
        {"1024x", before},
        {"1024x768x", before},
        {"x768", before},
        {"auto", {3, 0x11, 0x22, 0x33, 0x44}},
        {"list", {4, 0x11, 0x22, 0x33, 0x44}},
        {"list,auto", {3, 0x11, 0x22, 0x33, 0x44}},
        {"auto,list", {4, 0x11, 0x22, 0x33, 0x44}},
        {"foo,auto", {3, 0x11, 0x22, 0x33, 0x44}},
        {"auto,foo", {3, 0x11, 0x22, 0x33, 0x44}},
        {"auto,", {3, 0x11, 0x22, 0x33, 0x44}},
        {",,auto,,", {3, 0x11, 0x22, 0x33, 0x44}},
        {"autox", before},
        {"automatic,lis", before},
        {"1024x768,mode=2", {1, 2, 768, -1, 0}},
        {"mode=2,640x480-bgr", {2, 640, 480, 1, 0}},
        {"4294967296x4294967297", {2, 0, 1, -1, 0}},
    };
    for (const auto& c : cases) {
        stub_video_request = before;
        stub_parse_video_option(c.text);
        EXPECT_EQ(stub_video_request, c.want) << c.text;
    }
    stub_video_request = {};
}

}  // namespace
