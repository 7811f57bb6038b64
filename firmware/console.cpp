#include "firmware/console.h"

#include <stdarg.h>

#include "firmware/format.h"
#include "firmware/system_table.h"

namespace {

constexpr char kPrefix[] = "EFI stub: ";
constexpr char kTruncated[] = "[Message truncated]\n";
constexpr int kMessageBuffer = 256;
constexpr int kUnitBuffer = 128;

bool is_level_digit(char c) { return c >= '0' && c <= '7'; }

// Decodes one UTF-8 character at p into units; returns the bytes consumed.
// An invalid sequence yields its lead byte as a unit of its own value.
int decode_utf8(const unsigned char* p, CHAR16* units, int* count) {
    const unsigned char lead = p[0];
    if (lead < 0x80) {
        units[0] = lead;
        *count = 1;
        return 1;
    }
    int k = 0;  // leading one bits: the sequence length a lead byte claims
    while (k < 8 && (lead & (0x80 >> k))) k++;
    bool valid = k >= 2 && k <= 4;
    uint32_t value = lead & (0x7fu >> k);
    for (int i = 1; valid && i < k; i++) {
        if ((p[i] & 0xc0) != 0x80) valid = false;
        else value = value << 6 | (p[i] & 0x3f);
    }
    if (valid) {
        const int shortest = 1 + (value >= 0x80) + (value >= 0x800) + (value >= 0x10000);
        valid = value <= 0x10ffff && !(value >= 0xd800 && value <= 0xdfff) && k == shortest;
    }
    if (!valid) {
        units[0] = lead;
        *count = 1;
        return 1;
    }
    if (value < 0x10000) {
        units[0] = static_cast<CHAR16>(value);
        *count = 1;
    } else {
        units[0] = static_cast<CHAR16>(0xd800 + ((value - 0x10000) >> 10));
        units[1] = static_cast<CHAR16>(0xdc00 + (value & 0x3ff));
        *count = 2;
    }
    return k;
}

}  // namespace

void stub_console_write(const char* text) {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = stub_system_table_ref->ConOut;
    if (!out) return;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    CHAR16 units[kUnitBuffer];
    int n = 0;
    while (*p) {
        if (*p == '\n') units[n++] = u'\r';
        int added;
        p += decode_utf8(p, units + n, &added);
        n += added;
        // Flush after whole characters only, so neither CR LF nor a surrogate
        // pair is split between two calls.
        if (*p == 0 || n >= kUnitBuffer - 2) {
            units[n] = 0;
            out->OutputString(out, units);
            n = 0;
        }
    }
}

EFI_STATUS stub_console_write_wide(const CHAR16* text) {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = stub_system_table_ref->ConOut;
    if (!out) return EFI_UNSUPPORTED;
    return out->OutputString(out, text);
}

int32_t stub_log(const char* fmt, ...) {
    int level = -1;
    if (fmt[0] == 1 && is_level_digit(fmt[1])) level = fmt[1] - '0';
    if (level >= stub_log_threshold) return 0;
    if (level >= 0) stub_console_write(kPrefix);
    if (fmt[0] == 1 && (is_level_digit(fmt[1]) || fmt[1] == 'c')) fmt += 2;

    char buf[kMessageBuffer] = {};
    va_list args;
    va_start(args, fmt);
    const int32_t length = stub_format_va(buf, sizeof buf, fmt, args);
    va_end(args);

    stub_console_write(buf);
    if (static_cast<uint32_t>(length) < kMessageBuffer) return length;
    stub_console_write(kTruncated);
    return -1;
}

EFI_STATUS stub_wait_key_or_timeout(uint64_t usecs, EFI_INPUT_KEY* key) {
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL* in = stub_system_table_ref->ConIn;
    if (!in) return EFI_UNSUPPORTED;
    EFI_BOOT_SERVICES* bs = stub_bs();

    EFI_EVENT events[2] = {in->WaitForKey, nullptr};
    EFI_STATUS status = bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &events[1]);
    if (efi_is_error(status)) return status;

    status = bs->SetTimer(events[1], TimerRelative, usecs * 10);
    if (efi_is_error(status)) {
        bs->CloseEvent(events[1]);
        return status;
    }

    UINTN index = 0;
    status = bs->WaitForEvent(2, events, &index);
    if (!efi_is_error(status))
        status = index != 0 ? EFI_TIMEOUT : in->ReadKeyStroke(in, key);

    bs->CloseEvent(events[1]);
    return status;
}
