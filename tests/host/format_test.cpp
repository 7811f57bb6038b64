// The formatter: its conversions and every rule where it departs from printf,
// checked as (format, arguments) -> (text, result) rows, and its integer
// output checked against the host's printf over the whole 64-bit range.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "firmware/format.h"

#pragma clang diagnostic ignored "-Wformat"
#pragma clang diagnostic ignored "-Wformat-nonliteral"
#pragma clang diagnostic ignored "-Wformat-security"
#pragma clang diagnostic ignored "-Wformat-extra-args"

namespace {

struct Out {
    std::string text;  // the stored bytes up to the NUL the formatter wrote
    int32_t result;
};

template <typename... A>
Out fmt(const char* f, A... args) {
    char buf[512];
    std::memset(buf, 0x7e, sizeof buf);
    const int32_t n = stub_format(buf, sizeof buf, f, args...);
    return {std::string(buf, strnlen(buf, sizeof buf)), n};
}

// Exactly what the formatter stores into a buffer of the given size.
template <typename... A>
std::string stored(uint64_t size, const char* f, A... args) {
    char buf[16];
    std::memset(buf, '~', sizeof buf);
    stub_format(buf, size, f, args...);
    return std::string(buf, sizeof buf);
}

const char16_t kH = 0xd83d, kL = 0xde00;  // the surrogates of U+1F600

#define ROW(want_text, want_result, ...)                                \
    do {                                                                \
        Out o = fmt(__VA_ARGS__);                                       \
        EXPECT_EQ(o.text, std::string(want_text)) << #__VA_ARGS__;      \
        EXPECT_EQ(o.result, want_result) << #__VA_ARGS__;               \
    } while (0)

TEST(Format, DirectivesThatStopTheText) {
    ROW("100%", 4, "100%%");
    ROW("a", 1, "a%5%b");
    ROW("a", 1, "a%");
    ROW("a", 1, "a%l");
    ROW("a", 1, "a%ll");
    ROW("ab", 2, "ab%nc");
    ROW("ab", 2, "ab%f", 1);
    ROW("x", 1, "x%zu", 5);
    ROW("x", 1, "x%jd", 5);
    ROW("x", 1, "x%-%");
    // "*" arguments already taken stay taken; nothing after the stop is read.
    ROW("1 ", 2, "%d %*q%d", 1, 5, 9);
}

TEST(Format, SignedAndUnsignedReads) {
    ROW("0", 1, "%d", 0);
    ROW("-1", 2, "%d", -1);
    ROW("-2147483648", 11, "%d", INT32_MIN);
    ROW("-9223372036854775808", 20, "%ld", INT64_MIN);
    ROW("18446744073709551615", 20, "%lu", UINT64_MAX);
    ROW("1777777777777777777777", 22, "%lo", UINT64_MAX);
    ROW("-1", 2, "%lld", ~0ull);
    ROW("-56", 3, "%hhd", 200);
    ROW("200", 3, "%hhu", -56);
    ROW("-32768", 6, "%hd", 1 << 15);
    ROW("65535", 5, "%hu", -1);
    ROW("4294967295", 10, "%u", -1);
    ROW("-1", 2, "%i", -1);
    ROW("ffffffff", 8, "%x", -1);
}

TEST(Format, FlagsWidthAndPrecision) {
    ROW("-0042", 5, "%05d", -42);
    ROW("+0042", 5, "%+05d", 42);
    ROW("42   ", 5, "%-05d", 42);
    ROW("  042", 5, "%05.3d", 42);
    ROW(" -042", 5, "%5.3d", -42);
    ROW("", 0, "%.0d", 0);
    ROW("+", 1, "%+.0d", 0);
    ROW(" ", 1, "% .0d", 0);
    ROW("", 0, "%.0hhu", 0);
    ROW("32", 2, "%.0hhu", 32);
    ROW("  7", 3, "%3u", 7);
    ROW("7", 1, "%+u", 7);
    ROW("7", 1, "% x", 7);
    ROW("42   ", 5, "%*d", -5, 42);
    ROW("42   ", 5, "%0*d", -5, 42);
    ROW("000042", 6, "%06.*d", -3, 42);
    ROW("   042", 6, "%06.*d", 3, 42);
    ROW("00005", 5, "%.05d", 5);  // a precision may begin with 0
    ROW("5", 1, "%.d", 5);       // "." alone is the precision 0
    ROW("     -5", 7, "% 7d", -5);
    // A width that reads as -2^31 pads nothing, also after the sign or prefix
    // has taken its columns from it.
    ROW("-1", 2, "%*d", INT32_MIN, -1);
    ROW("+7", 2, "%+2147483648d", 7);
    ROW("0xff", 4, "%#2147483648x", 255);
    ROW("0x00000000000000ab", 18, "%-#*p", INT32_MIN, reinterpret_cast<const void*>(0xab));
}

TEST(Format, AlternateForms) {
    ROW("010", 3, "%#o", 8);
    ROW("0", 1, "%#o", 0);
    ROW("0", 1, "%#.0o", 0);
    ROW("00010", 5, "%#.5o", 8);
    ROW("  010", 5, "%#5o", 8);
    ROW("00010", 5, "%#05o", 8);
    ROW("", 0, "%.0o", 0);
    ROW("0", 1, "%x", 0);
    ROW("0x0", 3, "%#x", 0);
    ROW("", 0, "%#.0x", 0);
    ROW("0XFF", 4, "%#X", 255);
    ROW("0x00ff", 6, "%#06x", 255);
    ROW("  0xff", 6, "%#6x", 255);
    ROW("255", 3, "%#u", 255);
    ROW("255", 3, "%#d", 255);
}

TEST(Format, Pointers) {
    const void* p = reinterpret_cast<const void*>(0xab);
    ROW("00000000000000ab", 16, "%p", p);
    ROW("0x00000000000000ab", 18, "%#p", p);
    ROW("ab", 2, "%.2p", p);
    ROW("000000000000000000ab", 20, "%020p", p);
    ROW("    00000000000000ab", 20, "%20p", p);
    ROW("ffffffffffffffff", 16, "%hhp", reinterpret_cast<const void*>(~0ull));
    ROW("  ab", 4, "%04.2p", p);  // any precision cancels the zero fill
}

TEST(Format, ByteStrings) {
    const char* null = nullptr;
    ROW("(null)", 6, "%s", null);
    ROW("", 0, "%.5s", null);
    ROW("(null)", 6, "%.6s", null);
    ROW("    (null)", 10, "%10s", null);
    ROW("   ", 3, "%3.2s", null);
    ROW("(null)", 6, "%ls", static_cast<const char16_t*>(nullptr));
    ROW("  abc", 5, "%05s", "abc");
    ROW("ab", 2, "%.2s", "abc");
    ROW("abc  ", 5, "%-5s", "abc");
    ROW("  x", 3, "%03c", 'x');
    ROW("    x", 5, "%5.3c", 'x');
    ROW("A", 1, "%hhc", 0x141);
}

TEST(Format, ByteZeroAndUtf16Characters) {
    Out o = fmt("a%cb", 0);
    EXPECT_EQ(o.result, 3);
    EXPECT_EQ(o.text, "a");  // the NUL is stored and counted
    ROW("", 0, "%lc", 0);
    ROW("\xc3\xa9", 2, "%lc", 0xe9);
    ROW("\xe2\x82\xac", 3, "%lc", 0x20ac);
    ROW("\xe2\x82\xac", 3, "%.1lc", 0x20ac);
    ROW("\xef\xbf\xbd", 3, "%lc", 0xd800);
    ROW("\xef\xbf\xbd", 3, "%lc", 0xdc00);
    ROW("A", 1, "%lc", 0x10041);
}

TEST(Format, Utf16Strings) {
    const char16_t mixed[] = {0xe9, 0x20ac, kH, kL, u'A', 0};
    const char16_t high_a[] = {kH, u'A', 0};
    const char16_t low_a[] = {kL, u'A', 0};
    const char16_t a_euro[] = {u'A', 0x20ac, 0};
    const char16_t pair[] = {kH, kL, 0};
    ROW("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80" "A", 10, "%ls", mixed);
    ROW("\xef\xbf\xbd" "A", 4, "%ls", high_a);
    ROW("\xef\xbf\xbd" "A", 4, "%ls", low_a);
    ROW("A", 1, "%.2ls", a_euro);
    ROW("A\xe2\x82\xac", 4, "%.4ls", a_euro);
    ROW("", 0, "%.3ls", pair);
    ROW("\xf0\x9f\x98\x80", 4, "%.4ls", pair);
    ROW("", 0, "%.3ls", high_a);  // room for a pair is needed, though it is unpaired
    ROW("\xef\xbf\xbd" "A", 4, "%.4ls", high_a);
    ROW("    A\xe2\x82\xac", 8, "%8ls", a_euro);
    ROW("A\xe2\x82\xac    ", 8, "%-8ls", a_euro);
    ROW("", 0, "%.0ls", a_euro);
    ROW("", 0, "%.*ls", 0, static_cast<const char16_t*>(nullptr));
}

// A lone low surrogate is 3 bytes of U+FFFD in both passes: it needs no room
// for a pair, never pairs with a high surrogate after it, and a pair may
// follow it.
TEST(Format, LoneLowSurrogates) {
    const std::string r = "\xef\xbf\xbd", smiley = "\xf0\x9f\x98\x80";
    const char16_t low[] = {kL, 0};
    const char16_t low_a[] = {kL, u'A', 0};
    const char16_t low_low[] = {kL, kL, 0};
    const char16_t low_pair[] = {kL, kH, kL, 0};
    const char16_t low_high_a[] = {kL, kH, u'A', 0};
    ROW(r, 3, "%ls", low);
    ROW(r + r, 6, "%ls", low_low);
    ROW(r + smiley, 7, "%ls", low_pair);
    ROW(r + r + "A", 7, "%ls", low_high_a);
    ROW("", 0, "%.2ls", low_a);
    ROW(r, 3, "%.3ls", low_a);  // no room for a pair needed
    ROW(r + "A", 4, "%.4ls", low_a);
    ROW(r, 3, "%.6ls", low_pair);  // the pair after it does not fit
    ROW(r + smiley, 7, "%.7ls", low_pair);
    ROW(" " + r, 4, "%4ls", low);
    ROW(r + "  ", 5, "%-5ls", low);
    ROW(r, 3, "%lc", kL);
}

// The end of the buffer: the first size - 1 bytes and a NUL, and never a
// partial UTF-8 character.
TEST(Format, BufferEnd) {
    EXPECT_EQ(stored(4, "abcdef"), std::string("abc\0~~~~~~~~~~~~", 16));
    EXPECT_EQ(stored(1, "abcdef"), std::string("\0~~~~~~~~~~~~~~~", 16));
    EXPECT_EQ(stored(0, "abcdef"), std::string(16, '~'));
    EXPECT_EQ(stored(7, "abcdef"), std::string("abcdef\0~~~~~~~~~", 16));
    char buf[4];
    EXPECT_EQ(stub_format(buf, 4, "abcdef"), 6);

    const char16_t aeb[] = {u'A', 0x20ac, u'B', 0};
    EXPECT_EQ(stored(4, "%lsZ", aeb), std::string("A\0~\0~~~~~~~~~~~~", 16));
    EXPECT_EQ(stored(5, "%lsZ", aeb), std::string("A\xe2\x82\xac\0~~~~~~~~~~~", 16));
    EXPECT_EQ(stored(6, "%lsZ", aeb), std::string("A\xe2\x82\xac" "B\0~~~~~~~~~~", 16));
    EXPECT_EQ(stored(7, "%lsZ", aeb), std::string("A\xe2\x82\xac" "BZ\0~~~~~~~~~", 16));
    EXPECT_EQ(stored(3, "%lc", 0x20ac), std::string("\0~\0~~~~~~~~~~~~~", 16));
    EXPECT_EQ(stored(4, "%lc", 0x20ac), std::string("\xe2\x82\xac\0~~~~~~~~~~~~", 16));
}

TEST(Format, VarargsInOrder) {
    ROW("1 2 3 4 5 6 7 8", 15, "%d %d %d %d %d %d %d %d", 1, 2, 3, 4, 5, 6, 7, 8);
    ROW("-1 ffffffffffffffff x (null) 9", 30, "%d %lx %c %s %u", -1, ~0ull, 'x',
        static_cast<const char*>(nullptr), 9);
}

// Integers over the whole 64-bit range against the host's printf, for the
// conversions and flags where the two agree (all but "#" on zero and p).
TEST(Format, IntegersMatchPrintf) {
    const char* const formats[] = {"%lu", "%ld", "%lx", "%lX", "%lo", "%25lu", "%-25ld|",
                                   "%+ld", "% ld", "%025ld", "%.22lu", "%#lx", "%#lo",
                                   "%#30.24lX", "%lld", "%llu"};
    std::mt19937_64 rng(20261226);
    std::vector<uint64_t> values = {0, 1, 9, 10, 99, 100, 9999, 10000, 65535, 65536,
                                    4294967295ull, 4294967296ull, 999999999999ull,
                                    1000000000000ull, 0x7fffffffffffffffull,
                                    0x8000000000000000ull, ~0ull};
    for (int bits = 1; bits <= 64; bits++) {
        const uint64_t top = bits == 64 ? ~0ull : (1ull << bits) - 1;
        values.push_back(top);
        values.push_back(top + 1);
        for (int i = 0; i < 200; i++) values.push_back(rng() & top);
    }
    // Decimal boundaries: 10^k - 1, 10^k, and the limb sums' worst cases.
    for (uint64_t p = 1; p <= 1000000000000000000ull; p *= 10) {
        values.push_back(p - 1);
        values.push_back(p);
    }
    for (uint64_t v : values) {
        for (const char* f : formats) {
            if (v == 0 && std::strchr(f, '#')) continue;
            char want[128], got[128];
            const int n = std::snprintf(want, sizeof want, f, v);
            const int32_t m = stub_format(got, sizeof got, f, v);
            ASSERT_EQ(std::string(got), std::string(want)) << f << " " << v;
            ASSERT_EQ(m, n) << f << " " << v;
        }
    }
}

TEST(Format, ReadCount) {
    struct Case {
        const char* text;
        int32_t value;
        size_t consumed;
    };
    const Case cases[] = {
        {"123x", 123, 3}, {"x", 0, 0}, {"0", 0, 1}, {"4294967295", -1, 10},
        {"2147483648", INT32_MIN, 10}, {"4294967296", 0, 10}, {"", 0, 0},
    };
    for (const Case& c : cases) {
        const char* cursor = c.text;
        va_list none{};
        EXPECT_EQ(stub_format_read_count(&cursor, &none), c.value) << c.text;
        EXPECT_EQ(static_cast<size_t>(cursor - c.text), c.consumed) << c.text;
    }
}

}  // namespace
