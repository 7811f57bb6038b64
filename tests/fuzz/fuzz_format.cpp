// Fuzzes the formatter with arbitrary formats and arguments. The input is a
// buffer-size byte, the format up to its NUL, then the bytes the arguments
// are made from. The harness reads the format by the formatter's own rules
// to learn which argument each directive takes and where the text stops,
// and builds the expected text: integers, bytes and byte strings from the
// host's snprintf (with the directive normalised where the two differ by
// design: the "0x" of "#" on zero and of "%#p", and "%p"'s 16 digits), and
// UTF-16 through a model of the two-pass conversion. Then it checks every
// byte of the caller's buffer (exactly allocated, so ASan sees any write
// past it), the result, and that a string argument is read no further than
// the conversion may: each one lies at the end of an allocation that holds
// exactly the bytes or units the formatter is allowed to look at.
//
// Widths and precisions that would make a text of millions of bytes are
// skipped (they only cost time); a width of 2^31 or more, which the
// formatter treats as no width, is kept.
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "firmware/format.h"
#include "tests/fuzz/fuzz_input.h"

#pragma clang diagnostic ignored "-Wformat-nonliteral"
#pragma clang diagnostic ignored "-Wformat-security"

namespace {

using fuzz::Reader;
using fuzz::utf8;

constexpr int kSlots = 32;             // arguments passed to each call
constexpr int64_t kMaxField = 4096;    // larger fields are skipped
constexpr int32_t kNoBudget = 0x7fffffff;

// The expected text, and where each stored unit begins: a multi-byte UTF-8
// character is stored whole or not at all, every other byte by itself.
struct Text {
    std::string bytes;
    std::vector<uint8_t> unit;  // at each byte: the unit's length there, 0 inside one
    void add(const std::string& s) {
        bytes += s;
        unit.insert(unit.end(), s.size(), 1);
    }
    void add_char(const std::string& seq) {
        bytes += seq;
        unit.push_back(static_cast<uint8_t>(seq.size()));
        unit.insert(unit.end(), seq.size() - 1, 0);
    }
};

[[noreturn]] void fail(const char* what, const std::string& format) {
    std::fprintf(stderr, "format: \"");
    for (unsigned char c : format) std::fprintf(stderr, c >= 32 && c < 127 ? "%c" : "\\x%02x", c);
    std::fprintf(stderr, "\"\n");
    fuzz::fail(what);
}

std::string c_format(const char* directive, ...) __attribute__((format(printf, 1, 2)));
std::string c_format(const char* directive, ...) {
    va_list args;
    va_start(args, directive);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, directive, args);
    std::string s(n > 0 ? n : 0, '\0');
    std::vsnprintf(s.data(), s.size() + 1, directive, again);
    va_end(again);
    va_end(args);
    return s;
}

bool high(uint16_t u) { return u >= 0xd800 && u <= 0xdbff; }
bool low(uint16_t u) { return u >= 0xdc00 && u <= 0xdfff; }

// The UTF-16 conversion within a byte budget: the characters it writes and
// how many units it may look at (units holds the text and its zero unit).
struct Wide {
    std::vector<std::string> chars;
    int64_t bytes = 0;
    size_t read = 0;
};

Wide convert(const std::vector<uint16_t>& units, int64_t budget) {
    Wide w;
    size_t i = 0;
    while (w.bytes < budget) {
        w.read = std::max(w.read, i + 1);
        const uint16_t u = units[i];
        if (u == 0) break;
        const int len = u <= 0x7f ? 1 : u <= 0x7ff ? 2 : 3;
        if (w.bytes + len > budget) break;
        if (high(u)) {
            if (w.bytes + 3 == budget) break;
            w.read = std::max(w.read, i + 2);
            if (low(units[i + 1])) {
                w.chars.push_back(utf8(0x10000 + ((u - 0xd800u) << 10) + (units[i + 1] - 0xdc00u)));
                w.bytes += 4;
                i += 2;
                continue;
            }
        }
        w.chars.push_back(utf8(high(u) || low(u) ? 0xfffd : u));
        w.bytes += len;
        i++;
    }
    return w;
}

void pad(Text& t, int64_t n) {
    if (n > 0) t.add(std::string(static_cast<size_t>(n), ' '));
}

// What the formatter stores into a buffer of size bytes for the text.
std::vector<char> stored(const Text& t, uint64_t size, char fill) {
    std::vector<char> image(size, fill);
    uint64_t pos = 0;
    for (size_t i = 0; i < t.bytes.size(); i++) {
        const uint8_t k = t.unit[i];
        if (k == 0) continue;
        if (k == 1) {
            if (pos < size) image[pos] = t.bytes[i];
        } else if (pos < size) {
            image[pos] = 0;
            if (pos + k < size) std::memcpy(&image[pos], &t.bytes[i], k);
        }
        pos += k;
    }
    if (size) image[pos < size - 1 ? pos : size - 1] = 0;
    return image;
}

enum class Length { None, HH, H, L, LL };

struct Model {
    Text text;
    std::vector<uint64_t> slots;
    std::vector<std::unique_ptr<char[]>> bytes;      // narrow string arguments
    std::vector<std::unique_ptr<uint16_t[]>> units;  // UTF-16 string arguments
    bool skip = false;
};

// A "*" argument: mostly small, sometimes an edge; the slot's high half is
// noise the formatter must ignore.
uint64_t star_argument(Reader& in) {
    const uint8_t kind = in.byte();
    const uint64_t noise = uint64_t{in.byte()} << 40;
    int32_t v;
    switch (kind & 7) {
    case 0: v = INT32_MIN; break;
    case 1: v = INT32_MAX; break;
    case 2: v = -static_cast<int32_t>(in.byte()) * 16 - in.byte(); break;
    default: v = static_cast<int8_t>(in.byte()); break;
    }
    return noise | static_cast<uint32_t>(v);
}

int32_t read_count(const char*& f, Reader& in, Model& m) {
    if (*f >= '0' && *f <= '9') {
        uint32_t v = 0;
        while (*f >= '0' && *f <= '9') v = v * 10 + static_cast<uint32_t>(*f++ - '0');
        return static_cast<int32_t>(v);
    }
    if (*f == '*') {
        f++;
        m.slots.push_back(star_argument(in));
        return static_cast<int32_t>(m.slots.back());
    }
    return 0;
}

// Value read through a length modifier, as snprintf's matching argument.
std::string c_integer(const std::string& directive, char conv, Length len, uint64_t slot) {
    const std::string d = "%" + directive +
                          (len == Length::HH ? "hh" : len == Length::H ? "h" : len == Length::None ? "" : "ll") +
                          conv;
    if (len == Length::L || len == Length::LL)
        return c_format(d.c_str(), static_cast<unsigned long long>(slot));
    return c_format(d.c_str(), static_cast<unsigned>(slot));
}

void integer(Model& m, Reader& in, char conv, bool left, bool zero, bool plus, bool space,
             bool alt, int32_t width, int32_t precision, Length len) {
    uint64_t slot = in.u64();
    m.slots.push_back(slot);
    if (conv == 'p') len = Length::LL;  // 64 bits whatever the modifier
    const bool is_signed = conv == 'd' || conv == 'i';
    if (!is_signed) plus = space = false;
    if (conv == 'd' || conv == 'i' || conv == 'u') alt = false;

    // "%p" is "%llx" with a precision of 16 unless another is given, and
    // its zero fill survives that default.
    if (conv == 'p') {
        conv = 'x';
        if (precision < 0) {
            if (zero) {
                width = std::max(width, 16 + (alt ? 2 : 0));
            } else {
                precision = 16;
            }
        }
    }
    const uint64_t value = len == Length::L || len == Length::LL ? slot
                           : len == Length::HH                  ? uint8_t(slot)
                           : len == Length::H                   ? uint16_t(slot)
                                                                : uint32_t(slot);
    // With "#", x and X prefix any text with at least one digit, zero too:
    // snprintf's field without "#", two columns narrower, then the prefix.
    const bool prefix = alt && (conv == 'x' || conv == 'X') && !(value == 0 && precision == 0);
    if (conv == 'x' || conv == 'X') alt = false;
    if (prefix) width = std::max(0, width - 2);

    std::string d;
    if (left) d += '-';
    if (zero) d += '0';
    if (plus) d += '+';
    if (space) d += ' ';
    if (alt) d += '#';
    if (width > 0) d += std::to_string(width);
    if (precision >= 0) d += "." + std::to_string(precision);
    std::string s = c_integer(d, conv, len, slot);
    if (prefix) {
        const size_t at = left ? 0 : s.find_first_not_of(' ');
        s.insert(at == std::string::npos ? s.size() : at, conv == 'X' ? "0X" : "0x");
    }
    m.text.add(s);
}

// A null pointer, narrow or UTF-16: "(null)" whole, or nothing with a
// precision below 6.
void null_string(Model& m, bool left, int32_t width, int32_t precision) {
    m.slots.push_back(0);
    const bool whole = precision < 0 || precision >= 6;
    m.text.add(c_format(left ? "%-*s" : "%*s", width, whole ? "(null)" : ""));
}

void narrow_string(Model& m, Reader& in, bool left, int32_t width, int32_t precision) {
    const uint8_t choice = in.byte();
    if (choice % 8 == 0) {
        null_string(m, left, width, precision);
        return;
    }
    const size_t length = in.byte() % 64;
    std::string content;
    for (size_t i = 0; i < length; i++) content += static_cast<char>(in.byte());
    // strnlen may look at the bytes up to the bound or the first NUL.
    const size_t bound = precision < 0 ? size_t{kNoBudget} : size_t(precision);
    const size_t nul = content.find('\0');
    size_t readable = std::min(bound, nul == std::string::npos ? length + 1 : nul + 1);
    if (readable > length) content += '\0';
    auto block = std::make_unique<char[]>(readable);
    std::memcpy(block.get(), content.data(), readable);
    m.slots.push_back(reinterpret_cast<uintptr_t>(block.get()));
    m.bytes.push_back(std::move(block));
    const std::string shown = content.substr(0, std::min(strnlen(content.c_str(), content.size()), bound));
    m.text.add(c_format(left ? "%-*s" : "%*s", width, shown.c_str()));
}

// The converted text in its field; returns how many units the conversion
// may look at.
size_t wide(Model& m, const std::vector<uint16_t>& units, int64_t budget, bool left, int32_t width) {
    const Wide w = convert(units, budget);
    if (!left) pad(m.text, int64_t{width} - w.bytes);
    for (const std::string& c : w.chars) m.text.add_char(c);
    if (left) pad(m.text, int64_t{width} - w.bytes);
    return w.read;
}

void wide_string(Model& m, Reader& in, bool left, int32_t width, int32_t precision) {
    const uint8_t choice = in.byte();
    if (choice % 8 == 0) {
        null_string(m, left, width, precision);
        return;
    }
    std::vector<uint16_t> units(in.byte() % 48);
    for (uint16_t& u : units) {
        // Surrogates and multi-byte characters often, ASCII too.
        const uint8_t kind = in.byte();
        const uint8_t v = in.byte();
        u = kind % 4 == 0 ? v : kind % 4 == 1 ? uint16_t(0xd800 + (v << 2 & 0x7ff))
                                              : uint16_t(v << 8 | in.byte());
    }
    units.push_back(0);
    size_t readable = 0;  // with the precision 0 nothing is read at all
    if (precision == 0) {
        pad(m.text, width);
    } else {
        readable = wide(m, units, precision < 0 ? kNoBudget : precision, left, width);
    }
    auto block = std::make_unique<uint16_t[]>(readable);
    std::memcpy(block.get(), units.data(), readable * 2);
    m.slots.push_back(reinterpret_cast<uintptr_t>(block.get()));
    m.units.push_back(std::move(block));
}

// Walks the format as the formatter does, taking arguments from in.
void model(const std::string& format, Reader& in, Model& m) {
    const char* f = format.c_str();
    while (*f) {
        if (*f != '%') {
            m.text.add(std::string(1, *f++));
            continue;
        }
        if (f[1] == '%') {
            m.text.add("%");
            f += 2;
            continue;
        }
        f++;
        bool left = false, plus = false, space = false, alt = false, zero = false;
        for (;; f++) {
            if (*f == '-') left = true;
            else if (*f == '+') plus = true;
            else if (*f == ' ') space = true;
            else if (*f == '#') alt = true;
            else if (*f == '0') zero = true;
            else break;
        }
        int32_t width = read_count(f, in, m);
        if (width < 0) {
            left = true;
            width = static_cast<int32_t>(0u - static_cast<uint32_t>(width));
        }
        if (width < 0) width = 0;  // 2^31: no width, as the formatter has it
        if (left) zero = false;
        int32_t precision = -1;
        if (*f == '.') {
            f++;
            precision = read_count(f, in, m);
            if (precision >= 0) zero = false;
            else precision = -1;
        }
        Length len = Length::None;
        if (*f == 'h') {
            len = f[1] == 'h' ? Length::HH : Length::H;
            f += len == Length::HH ? 2 : 1;
        } else if (*f == 'l') {
            len = f[1] == 'l' ? Length::LL : Length::L;
            f += len == Length::LL ? 2 : 1;
        }
        const char conv = *f;
        if (!conv || !std::strchr("diuoxXpcs", conv)) return;  // the text ends here
        f++;
        if (width > kMaxField || (!std::strchr("cs", conv) && precision > kMaxField)) {
            m.skip = true;
            return;
        }
        if (conv == 'c') {
            const uint64_t slot = in.u64();
            m.slots.push_back(slot);
            if (len == Length::L) {
                wide(m, {static_cast<uint16_t>(slot), 0}, kNoBudget, left, width);
            } else {
                // Both store the byte 0 and count it.
                m.text.add(c_format(left ? "%-*c" : "%*c", width, static_cast<uint8_t>(slot)));
            }
        } else if (conv == 's') {
            if (len == Length::L) wide_string(m, in, left, width, precision);
            else narrow_string(m, in, left, width, precision);
        } else {
            integer(m, in, conv, left, zero, plus, space, alt, width, precision, len);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t size_choice = data[0];
    const uint8_t* rest = data + 1;
    const size_t rest_size = size - 1;
    const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(rest, 0, rest_size));
    const size_t format_size = nul ? size_t(nul - rest) : rest_size;
    const std::string format(reinterpret_cast<const char*>(rest), format_size);
    Reader in{rest + format_size + (nul ? 1 : 0), rest_size - format_size - (nul ? 1 : 0)};

    Model m;
    model(format, in, m);
    if (m.skip || m.slots.size() > kSlots) return -1;
    m.slots.resize(kSlots, 0);

    const uint64_t length = m.text.bytes.size();
    const uint64_t buffer_size = size_choice < 200 ? size_choice : length + 1 + (size_choice - 200);
    const char fill = '\x7e';
    std::unique_ptr<char[]> buffer(new char[buffer_size]);
    std::memset(buffer.get(), fill, buffer_size);

    const uint64_t* s = m.slots.data();
    const int32_t result =
        stub_format(buffer.get(), buffer_size, format.c_str(), s[0], s[1], s[2], s[3], s[4], s[5],
                    s[6], s[7], s[8], s[9], s[10], s[11], s[12], s[13], s[14], s[15], s[16], s[17],
                    s[18], s[19], s[20], s[21], s[22], s[23], s[24], s[25], s[26], s[27], s[28],
                    s[29], s[30], s[31]);

    if (result < 0 || static_cast<uint64_t>(result) != length) fail("result is not the text's length", format);
    const std::vector<char> want = stored(m.text, buffer_size, fill);
    if (buffer_size && std::memcmp(buffer.get(), want.data(), buffer_size) != 0) {
        const size_t at = std::mismatch(want.begin(), want.end(), buffer.get()).first - want.begin();
        std::fprintf(stderr, "fuzz_format: buffer of %llu bytes differs at %zu: got 0x%02x, want 0x%02x\n",
                     static_cast<unsigned long long>(buffer_size), at,
                     static_cast<unsigned char>(buffer[at]), static_cast<unsigned char>(want[at]));
        fail("stored bytes differ", format);
    }
    return 0;
}
