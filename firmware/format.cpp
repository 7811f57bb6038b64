#include "firmware/format.h"

#include <stddef.h>
#include <string.h>

#include "efi/efi.h"

namespace {

enum : uint8_t {
    kZeroFill = 0x01,
    kSigned = 0x02,
    kPlus = 0x04,
    kSpace = 0x08,
    kLeft = 0x10,
    kLower = 0x20,
    kAlternate = 0x40,
    kWide = 0x80,
};

enum class Length { None, HH, H, L, LL };

constexpr int32_t kNoBudget = 0x7fffffff;
constexpr char kDigits[] = "0123456789ABCDEF";
constexpr char kNullText[] = "(null)";

// The output cursor: counts every byte of the text, stores only what fits.
struct Out {
    char* buf;
    uint64_t size;
    uint64_t pos;

    void byte(char c) {
        if (pos < size) buf[pos] = c;
        pos++;
    }
    void repeat(char c, int64_t n) {
        for (int64_t i = 0; i < n; i++) byte(c);
    }
    // A multi-byte UTF-8 character is stored whole, with room for the NUL
    // behind it, or not at all, so the text never ends inside a sequence.
    void multibyte(const char* bytes, uint64_t k) {
        if (pos < size) {
            buf[pos] = 0;
            if (pos + k < size)
                for (uint64_t i = 0; i < k; i++) buf[pos + i] = bytes[i];
        }
        pos += k;
    }
};

// q = s / 10000 for every sum the decimal conversion forms, without division.
inline uint32_t div10000(uint32_t s) {
    return static_cast<uint32_t>((static_cast<uint64_t>(s) * 879609303u) >> 43);
}

// Writes the 20 decimal digits of v ending just before end.
void decimal_digits(uint64_t v, char* end) {
    // Limbs of 16 bits; a0 enters through the low 32 bits of v.
    const uint32_t a1 = (v >> 16) & 0xffff, a2 = (v >> 32) & 0xffff,
                   a3 = static_cast<uint32_t>(v >> 48);
    uint32_t g[5];
    uint32_t s = static_cast<uint32_t>(v) - 60000u * a1 + 7296u * a2 + 656u * a3;
    uint32_t c = div10000(s);
    g[0] = s - 10000 * c;
    s = 6 * a1 + 9496 * a2 + 7671 * a3 + c;
    c = div10000(s);
    g[1] = s - 10000 * c;
    s = 42 * a2 + 4749 * a3 + c;
    c = div10000(s);
    g[2] = s - 10000 * c;
    s = 281 * a3 + c;
    c = div10000(s);
    g[3] = s - 10000 * c;
    g[4] = c;
    for (int i = 0; i < 5; i++) {
        uint32_t x = g[i];
        for (int k = 0; k < 3; k++) {
            uint32_t q = (x * 3277) >> 15;
            *--end = static_cast<char>('0' + (x - 10 * q));
            x = q;
        }
        *--end = static_cast<char>('0' + x);
    }
}

// The width is taken in 64 bits: the sign and the prefix take their columns
// from it, and a width that reads as -2^31 (no padding) must not overflow.
void format_integer(Out& out, char conv, uint8_t flags, int64_t width, int32_t precision,
                    Length length, va_list* args) {
    uint64_t value;
    const bool is_signed = conv == 'd' || conv == 'i';
    if (conv == 'p') {
        value = reinterpret_cast<uintptr_t>(va_arg(*args, void*));
    } else if (length == Length::L || length == Length::LL) {
        value = va_arg(*args, uint64_t);
    } else {
        const unsigned int slot = va_arg(*args, unsigned int);
        if (is_signed) {
            int64_t sv = length == Length::HH  ? static_cast<int8_t>(slot)
                         : length == Length::H ? static_cast<int16_t>(slot)
                                               : static_cast<int32_t>(slot);
            value = static_cast<uint64_t>(sv);
        } else {
            value = length == Length::HH  ? static_cast<uint8_t>(slot)
                    : length == Length::H ? static_cast<uint16_t>(slot)
                                          : slot;
        }
    }

    char sign = 0;
    if (is_signed) {
        if (static_cast<int64_t>(value) < 0) {
            value = 0 - value;
            sign = '-';
        } else if (flags & kPlus) {
            sign = '+';
        } else if (flags & kSpace) {
            sign = ' ';
        }
        if (sign) width--;
    }

    char field[22] = {};
    char* const end = field + sizeof field;
    char* first = end;
    if (value != 0) {
        if (conv == 'o') {
            for (uint64_t v = value; v; v >>= 3) *--first = static_cast<char>('0' + (v & 7));
        } else if (conv == 'x' || conv == 'X' || conv == 'p') {
            const char lower = (flags & kLower) ? 0x20 : 0;
            for (uint64_t v = value; v; v >>= 4) *--first = kDigits[v & 15] | lower;
        } else {
            decimal_digits(value, end);
            first = end - 20;
            while (*first == '0') first++;
        }
    }
    const int32_t n = static_cast<int32_t>(end - first);

    const int32_t min_digits = precision >= 0 ? precision : 1;
    int32_t t = n > min_digits ? n : min_digits;

    const char* prefix = nullptr;
    if (flags & kAlternate) {
        if (conv == 'o') {
            if (n >= min_digits) t++;
        } else if (t >= 1) {
            prefix = (flags & kLower) ? "0x" : "0X";
            width -= 2;
        }
    }

    const int64_t f = (flags & kZeroFill) && width > t ? width : t;
    const int64_t r = width - f;

    if (!(flags & kLeft)) out.repeat(' ', r);
    if (sign) out.byte(sign);
    if (prefix) {
        out.byte(prefix[0]);
        out.byte(prefix[1]);
    }
    out.repeat('0', f - n);
    for (const char* p = first; p < end; p++) out.byte(*p);
    if (flags & kLeft) out.repeat(' ', r);
}

// Writes UTF-16 units as UTF-8 within a byte budget; precision and width
// count UTF-8 bytes, and a character is never cut.
void format_wide(Out& out, const uint16_t* units, int32_t budget, uint8_t flags, int32_t width) {
    // Pass 1: how many bytes, and how many units make them.
    int64_t bytes = 0;
    size_t used = 0;
    while (bytes < budget) {
        const uint16_t u = units[used];
        if (u == 0) break;
        const int len = u <= 0x7f ? 1 : u <= 0x7ff ? 2 : 3;
        if (bytes + len > budget) break;
        if (stub_is_high_surrogate(u)) {
            if (bytes + 3 == budget) break;
            if (stub_is_low_surrogate(units[used + 1])) {
                bytes += 4;
                used += 2;
                continue;
            }
        }
        bytes += len;
        used++;
    }

    const int64_t r = static_cast<int64_t>(width) - bytes;
    if (!(flags & kLeft)) out.repeat(' ', r);

    // Pass 2: the same characters again.
    for (size_t i = 0; i < used;) {
        uint32_t cp = units[i++];
        if (stub_is_high_surrogate(cp) && i < used && stub_is_low_surrogate(units[i])) {
            cp = 0x10000 + ((cp - 0xd800) << 10) + (units[i++] - 0xdc00u);
        } else if (stub_is_high_surrogate(cp) || stub_is_low_surrogate(cp)) {
            cp = 0xfffd;
        }
        char seq[4];
        if (cp <= 0x7f) {
            out.byte(static_cast<char>(cp));
            continue;
        }
        uint64_t k;
        if (cp <= 0x7ff) {
            seq[0] = static_cast<char>(0xc0 | (cp >> 6));
            seq[1] = static_cast<char>(0x80 | (cp & 0x3f));
            k = 2;
        } else if (cp <= 0xffff) {
            seq[0] = static_cast<char>(0xe0 | (cp >> 12));
            seq[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            seq[2] = static_cast<char>(0x80 | (cp & 0x3f));
            k = 3;
        } else {
            seq[0] = static_cast<char>(0xf0 | (cp >> 18));
            seq[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            seq[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            seq[3] = static_cast<char>(0x80 | (cp & 0x3f));
            k = 4;
        }
        out.multibyte(seq, k);
    }

    if (flags & kLeft) out.repeat(' ', r);
}

void format_bytes(Out& out, const char* text, int64_t length, uint8_t flags, int32_t width) {
    const int64_t r = static_cast<int64_t>(width) - length;
    if (!(flags & kLeft)) out.repeat(' ', r);
    for (int64_t i = 0; i < length; i++) out.byte(text[i]);
    if (flags & kLeft) out.repeat(' ', r);
}

}  // namespace

int32_t stub_format_read_count(const char** cursor, va_list* args) {
    const char* p = *cursor;
    if (*p >= '0' && *p <= '9') {
        uint32_t value = 0;
        while (*p >= '0' && *p <= '9') value = value * 10 + static_cast<uint32_t>(*p++ - '0');
        *cursor = p;
        return static_cast<int32_t>(value);
    }
    if (*p == '*') {
        *cursor = p + 1;
        return va_arg(*args, int);
    }
    return 0;
}

int32_t stub_format_va(char* buf, uint64_t size, const char* fmt, va_list args) {
    va_list ap;
    va_copy(ap, args);
    Out out{buf, size, 0};

    for (;;) {
        const char c = *fmt;
        if (c == 0) break;
        if (c != '%') {
            out.byte(c);
            fmt++;
            continue;
        }
        if (fmt[1] == '%') {
            out.byte('%');
            fmt += 2;
            continue;
        }
        fmt++;

        uint8_t flags = 0;
        for (;; fmt++) {
            const char f = *fmt;
            if (f == '-') flags |= kLeft;
            else if (f == '+') flags |= kPlus;
            else if (f == ' ') flags |= kSpace;
            else if (f == '#') flags |= kAlternate;
            else if (f == '0') flags |= kZeroFill;
            else break;
        }

        int32_t width = stub_format_read_count(&fmt, &ap);
        if (width < 0) {
            flags |= kLeft;
            width = static_cast<int32_t>(0u - static_cast<uint32_t>(width));
        }
        if (flags & kLeft) flags &= ~kZeroFill;

        int32_t precision = -1;
        if (*fmt == '.') {
            fmt++;
            precision = stub_format_read_count(&fmt, &ap);
            if (precision >= 0) flags &= ~kZeroFill;
            else precision = -1;
        }

        Length length = Length::None;
        if (*fmt == 'h') {
            fmt++;
            length = Length::H;
            if (*fmt == 'h') {
                fmt++;
                length = Length::HH;
            }
        } else if (*fmt == 'l') {
            fmt++;
            length = Length::L;
            if (*fmt == 'l') {
                fmt++;
                length = Length::LL;
            }
        }

        const char conv = *fmt;
        switch (conv) {
        case 'd':
        case 'i':
            flags = (flags | kSigned) & ~kAlternate;
            format_integer(out, conv, flags, width, precision, length, &ap);
            break;
        case 'u':
            flags &= ~(kPlus | kSpace | kAlternate);
            format_integer(out, conv, flags, width, precision, length, &ap);
            break;
        case 'o':
        case 'X':
            flags &= ~(kPlus | kSpace);
            format_integer(out, conv, flags, width, precision, length, &ap);
            break;
        case 'x':
            flags = (flags | kLower) & ~(kPlus | kSpace);
            format_integer(out, conv, flags, width, precision, length, &ap);
            break;
        case 'p':
            flags = (flags | kLower) & ~(kPlus | kSpace);
            format_integer(out, conv, flags, width, precision < 0 ? 16 : precision, length, &ap);
            break;
        case 'c': {
            flags &= kLeft;
            const int value = va_arg(ap, int);
            if (length == Length::L) {
                const uint16_t units[2] = {static_cast<uint16_t>(value), 0};
                format_wide(out, units, kNoBudget, flags, width);
            } else {
                const char byte = static_cast<char>(value);
                format_bytes(out, &byte, 1, flags, width);
            }
            break;
        }
        case 's': {
            flags &= kLeft;
            const void* arg = va_arg(ap, const void*);
            if (!arg) {
                const bool whole = precision < 0 || precision >= 6;
                format_bytes(out, kNullText, whole ? 6 : 0, flags, width);
            } else if (length == Length::L) {
                if (precision == 0) format_bytes(out, "", 0, flags, width);
                else
                    format_wide(out, static_cast<const uint16_t*>(arg),
                                precision < 0 ? kNoBudget : precision, flags, width);
            } else {
                const size_t bound = precision < 0 ? kNoBudget : static_cast<size_t>(precision);
                const char* text = static_cast<const char*>(arg);
                format_bytes(out, text, static_cast<int64_t>(strnlen(text, bound)), flags, width);
            }
            break;
        }
        default:
            // Outside the conversion set: the text ends at this directive.
            goto done;
        }
        fmt++;
    }

done:
    va_end(ap);
    if (size != 0) buf[out.pos < size - 1 ? out.pos : size - 1] = 0;
    return static_cast<int32_t>(out.pos);
}

int32_t stub_format(char* buf, uint64_t size, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const int32_t n = stub_format_va(buf, size, fmt, args);
    va_end(args);
    return n;
}
