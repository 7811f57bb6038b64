// Leveled messages, the UTF-8 to UTF-16 console writer and the key wait.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware/console.h"
#include "firmware/system_table.h"
#include "tests/sim/firmware.h"
#include "tests/sim/fixture.h"

// The level table passes its messages as formats.
#pragma clang diagnostic ignored "-Wformat-security"
#pragma clang diagnostic ignored "-Wformat-nonliteral"

namespace {

using sim::Call;

struct Console : sim::SimTest {};

struct LevelCase {
    int32_t threshold;
    const char* message;
    const char* console;  // what reaches the console, CR LF as written
    int32_t result;
};

// The level digit decides whether a message is written and prefixed; the
// marker never reaches the console, except a 0x01 that is no marker.
TEST_F(Console, LevelsThresholdsAndPrefix) {
    const LevelCase cases[] = {
        {5, STUB_LOG_INFO "info\n", "", 0},
        {5, STUB_LOG_ERROR "ERROR: bad\n", "EFI stub: ERROR: bad\r\n", 11},
        {5, STUB_LOG_WARNING "WARNING: w", "EFI stub: WARNING: w", 10},
        {5, "\001" "0level zero", "EFI stub: level zero", 10},
        {5, "\001" "5five", "", 0},
        {3, STUB_LOG_ERROR "ERROR: bad\n", "", 0},
        {3, "\001" "2two", "EFI stub: two", 3},
        {3, "plain line\n", "plain line\r\n", 11},
        {10, STUB_LOG_INFO "info\n", "EFI stub: info\r\n", 5},
        {10, "\001" "7seven", "EFI stub: seven", 5},
        {3, STUB_LOG_CONT "cont", "cont", 4},
        {5, STUB_LOG_CONT "cont", "cont", 4},
        {10, STUB_LOG_CONT "cont", "cont", 4},
        {5, "\001" "8eight", "\001" "8eight", 7},
        {3, "\001" "xy", "\001" "xy", 3},
        {5, STUB_LOG_ERROR "", "EFI stub: ", 0},
    };
    for (const LevelCase& c : cases) {
        fw.clear_console();
        stub_log_threshold = c.threshold;
        const int32_t result = stub_log(c.message);
        EXPECT_EQ(fw.console_text(), c.console) << "threshold " << c.threshold << ": " << c.message;
        EXPECT_EQ(result, c.result) << c.message;
    }
}

TEST_F(Console, PrefixIsAWriteOfItsOwn) {
    stub_log(STUB_LOG_ERROR "ERROR: %d\n", 7);
    ASSERT_EQ(fw.output_calls().size(), 2u);
    EXPECT_EQ(fw.output_calls()[0], u"EFI stub: ");
    EXPECT_EQ(fw.output_calls()[1], u"ERROR: 7\r\n");
}

// 255 bytes fit the 256-byte buffer; 256 are cut, followed by the notice.
TEST_F(Console, TruncationAt256Bytes) {
    const std::string fits(255, 'a'), cut(256, 'b');
    EXPECT_EQ(stub_log("%s", fits.c_str()), 255);
    EXPECT_EQ(fw.console_text(), fits);

    fw.clear_console();
    EXPECT_EQ(stub_log("%s", cut.c_str()), -1);
    EXPECT_EQ(fw.console_text(), std::string(255, 'b') + "[Message truncated]\r\n");

    // Bytes of a narrow string are single bytes: the cut may split a sequence,
    // which then reaches the console byte by byte.
    fw.clear_console();
    const std::string narrow = std::string(254, 'c') + "\xc3\xa9";
    EXPECT_EQ(stub_log("%s", narrow.c_str()), -1);
    EXPECT_EQ(fw.console_units(), std::u16string(254, u'c') + u"\u00c3" + u"[Message truncated]\r\n");

    // A character the formatter makes from UTF-16 is left out whole.
    fw.clear_console();
    const std::u16string units = std::u16string(254, u'd') + u"\u20ac";
    EXPECT_EQ(stub_log("%ls", reinterpret_cast<const char16_t*>(units.c_str())), -1);
    EXPECT_EQ(fw.console_text(), std::string(254, 'd') + "[Message truncated]\r\n");
}

struct Utf8Case {
    std::string bytes;
    std::u16string units;
};

TEST_F(Console, Utf8ToUtf16) {
    const Utf8Case cases[] = {
        {"a\nb", u"a\r\nb"},
        {"a\r\nb", u"a\r\r\nb"},
        {"\xc3\xa9\xe2\x82\xac", u"\u00e9\u20ac"},
        {"\xf0\x9f\x98\x80", {0xd83d, 0xde00}},
        {"\xf0\x9d\xa0\x80", {0xd836, 0xdc00}},
        {"\xc0\x80", {0x00c0, 0x0080}},                     // overlong
        {"\xed\xa0\x80", {0x00ed, 0x00a0, 0x0080}},         // encoded surrogate
        {"\xf4\x90\x80\x80", {0x00f4, 0x0090, 0x0080, 0x0080}},  // beyond U+10FFFF
        {"\xe2\x82", {0x00e2, 0x0082}},                     // cut at the end
        {"\x80x", {0x0080, u'x'}},                          // lone continuation byte
        {"\xf8\x88\x80\x80\x80", {0xf8, 0x88, 0x80, 0x80, 0x80}},
        {"\xe2\x28\xa1", {0x00e2, u'(', 0x00a1}},           // broken sequence
        {"\xef\xbf\xbf", {0xffff}},
        {"\xf4\x8f\xbf\xbf", {0xdbff, 0xdfff}},
    };
    for (const Utf8Case& c : cases) {
        fw.clear_console();
        stub_console_write(c.bytes.c_str());
        EXPECT_EQ(fw.console_units(), c.units) << c.bytes;
    }
}

struct ChunkCase {
    std::string text;
    std::vector<size_t> call_units;
};

// One OutputString call carries at most 127 units and never splits CR LF or a
// surrogate pair; an empty text makes no call.
TEST_F(Console, Chunking) {
    std::string emoji;
    for (int i = 0; i < 64; i++) emoji += "\xf0\x9f\x98\x80";
    const ChunkCase cases[] = {
        {"", {}},
        {std::string(300, 'x'), {126, 126, 48}},
        {std::string(125, 'x') + "\n", {127}},
        {std::string(126, 'x') + "\n", {126, 2}},
        {std::string(126, 'x'), {126}},
        {std::string(127, 'x'), {126, 1}},
        {std::string(125, 'x') + "\xf0\x9f\x98\x80" + "y", {127, 1}},
        {emoji, {126, 2}},
    };
    for (const ChunkCase& c : cases) {
        fw.clear_console();
        stub_console_write(c.text.c_str());
        std::vector<size_t> sizes;
        for (const std::u16string& call : fw.output_calls()) sizes.push_back(call.size());
        EXPECT_EQ(sizes, c.call_units) << c.text.size() << " bytes";
    }
}

TEST_F(Console, WideWriteIsOneCall) {
    EXPECT_EQ(stub_console_write_wide(u"wide\r\n"), EFI_SUCCESS);
    ASSERT_EQ(fw.output_calls().size(), 1u);
    EXPECT_EQ(fw.output_calls()[0], u"wide\r\n");
}

// Without a console output protocol every writer writes nothing and touches
// nothing; stub_log still reports what it formatted.
TEST_F(Console, WritersWithoutConOut) {
    fw.st.ConOut = nullptr;
    stub_log_threshold = 10;
    EXPECT_EQ(stub_log(STUB_LOG_ERROR "ERROR: %d\n", 7), 9);
    EXPECT_EQ(stub_log("plain %s\n", "text"), 11);
    EXPECT_EQ(stub_log("%s", std::string(300, 'x').c_str()), -1);
    stub_console_write("text\n");
    EXPECT_EQ(stub_console_write_wide(u"wide"), EFI_UNSUPPORTED);
    EXPECT_EQ(fw.count(Call::OutputString), 0);
    EXPECT_TRUE(fw.output_calls().empty());
}

TEST_F(Console, KeyWait) {
    EFI_INPUT_KEY key{0x17, u'?'};

    // The time runs out: the key record is untouched and the timer closed.
    EXPECT_EQ(stub_wait_key_or_timeout(10'000'000, &key), EFI_TIMEOUT);
    EXPECT_EQ(key.UnicodeChar, u'?');
    EXPECT_EQ(fw.last_timer_trigger(), 100'000'000u);  // 100 ns units
    EXPECT_EQ(fw.open_events(), 0u);
    auto timers = fw.calls_of(Call::SetTimer);
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers[0].args[1], static_cast<uint64_t>(TimerRelative));

    // A pending key returns at once with ReadKeyStroke's status.
    fw.push_key({0, u'k'});
    EXPECT_EQ(stub_wait_key_or_timeout(10'000'000, &key), EFI_SUCCESS);
    EXPECT_EQ(key.UnicodeChar, u'k');
    EXPECT_EQ(fw.open_events(), 0u);
}

TEST_F(Console, KeyWaitFailures) {
    EFI_INPUT_KEY key{};
    struct Case {
        Call call;
        EFI_STATUS status;
    };
    for (Case c : {Case{Call::CreateEvent, EFI_OUT_OF_RESOURCES}, Case{Call::SetTimer, EFI_DEVICE_ERROR},
                   Case{Call::WaitForEvent, EFI_INVALID_PARAMETER}}) {
        sim::Firmware::current().fail(c.call, c.status, fw.count(c.call) + 1);
        EXPECT_EQ(stub_wait_key_or_timeout(1000, &key), c.status) << sim::call_name(c.call);
        EXPECT_EQ(fw.open_events(), 0u) << sim::call_name(c.call);
    }
    EXPECT_EQ(fw.count(Call::CreateEvent), 3);
    EXPECT_EQ(fw.count(Call::CloseEvent), 2);  // the failed creation leaves nothing to close

    fw.st.ConIn = nullptr;
    EXPECT_EQ(stub_wait_key_or_timeout(1000, &key), EFI_UNSUPPORTED);
    EXPECT_EQ(fw.count(Call::CreateEvent), 3);
}

}  // namespace
