// The options of a command line and the boot flags they set. The parser works
// on a pool copy of the text, split in place; the text itself stays intact
// for the kernel, which receives it whole.
#include "inputs/options.h"

#include <stddef.h>
#include <string.h>

#include "firmware/console.h"
#include "firmware/system_table.h"

uint8_t opt_nokaslr;
uint8_t opt_noinitrd;
uint8_t opt_novamap;
uint8_t opt_nosoftreserve;
uint8_t opt_disable_early_pci_dma;
VideoRequest stub_video_request;

// Latin-1 classes: upper 0x01, lower 0x02, digit 0x04, control 0x08,
// punctuation 0x10, white space 0x20, hexadecimal letter 0x40, hard space 0x80.
const uint8_t CharClassTable[256] = {
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x28, 0x28, 0x28, 0x28, 0x28, 0x08, 0x08,  // 00
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08,  // 10
    0xa0, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 20
    0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 30
    0x10, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,  // 40
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x10, 0x10, 0x10, 0x10, 0x10,  // 50
    0x10, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,  // 60
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x10, 0x10, 0x10, 0x10, 0x08,  // 70
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 80
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 90
    0xa0, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // a0
    0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // b0
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,  // c0
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x10, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x02,  // d0
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,  // e0
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x10, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,  // f0
};

namespace {

// The working copy holds at most this many bytes of the text.
constexpr size_t kWorkingCopyMax = 2047;

uint8_t char_class(char c) { return CharClassTable[static_cast<uint8_t>(c)]; }
bool is_digit(char c) { return char_class(c) & CHAR_DIGIT; }
bool is_xdigit(char c) { return char_class(c) & (CHAR_DIGIT | CHAR_HEX); }
bool ends_item(char c) { return c == ',' || c == 0; }

// The "efi" list: each word is tested on its own, in this order.
void apply_efi_list(const char* list) {
    if (stub_list_has_word(list, "novamap")) opt_novamap = 1;
    opt_nosoftreserve = stub_list_has_word(list, "nosoftreserve") ? 1 : 0;
    if (stub_list_has_word(list, "disable_early_pci_dma")) opt_disable_early_pci_dma = 1;
    if (stub_list_has_word(list, "no_disable_early_pci_dma")) opt_disable_early_pci_dma = 0;
    if (stub_list_has_word(list, "debug")) stub_log_threshold = 10;
    // "nochunk" is accepted and means nothing here.
}

// Acts on one token; false when the token ends the parse ("--").
bool apply_option(const char* name, const char* value) {
    if (strcmp(name, "--") == 0 && !value) return false;
    if (strcmp(name, "nokaslr") == 0) {
        opt_nokaslr = 1;
    } else if (strcmp(name, "quiet") == 0) {
        stub_log_threshold = 3;
    } else if (strcmp(name, "noinitrd") == 0) {
        opt_noinitrd = 1;
    } else if (strcmp(name, "mem_encrypt") == 0) {
        // Accepted ("on", "off"); memory encryption is not this program's to change.
    } else if (strcmp(name, "efi") == 0 && value) {
        apply_efi_list(value);
    } else if (strcmp(name, "video") == 0 && value && strncmp(value, "efifb:", 6) == 0) {
        stub_parse_video_option(value + 6);
    }
    return true;
}

// Tries the request forms at the start of one ","-separated item. On a
// complete match fills the request and returns where the item ends (at ","
// or the NUL); otherwise returns null and leaves the request alone.
const char* match_video_item(const char* p, VideoRequest* request) {
    const char* end = nullptr;
    if (strncmp(p, "mode=", 5) == 0) {
        const uint64_t mode = stub_parse_unsigned(p + 5, &end, 0);
        if (!ends_item(*end)) return nullptr;
        request->kind = VIDEO_REQUEST_MODE;
        request->mode_or_width = static_cast<uint32_t>(mode);
        return end;
    }
    if (is_digit(*p)) {
        const uint64_t width = stub_parse_unsigned(p, &end, 10);
        if (end[0] != 'x' || !is_digit(end[1])) return nullptr;
        const uint64_t height = stub_parse_unsigned(end + 1, &end, 10);
        int32_t format = -1;
        uint8_t bits = 0;
        if (*end == '-') {
            if (strncmp(end + 1, "rgb", 3) == 0) {
                format = 0;
                end += 4;
            } else if (strncmp(end + 1, "bgr", 3) == 0) {
                format = 1;
                end += 4;
            } else if (is_digit(end[1])) {
                bits = static_cast<uint8_t>(stub_parse_unsigned(end + 1, &end, 10));
            } else {
                return nullptr;
            }
        }
        if (!ends_item(*end)) return nullptr;
        *request = {VIDEO_REQUEST_RESOLUTION, static_cast<uint32_t>(width),
                    static_cast<uint32_t>(height), format, bits};
        return end;
    }
    if (strncmp(p, "auto", 4) == 0 && ends_item(p[4])) {
        request->kind = VIDEO_REQUEST_AUTO;
        return p + 4;
    }
    if (strncmp(p, "list", 4) == 0 && ends_item(p[4])) {
        request->kind = VIDEO_REQUEST_LIST;
        return p + 4;
    }
    return nullptr;
}

}  // namespace

char* stub_skip_blanks(char* text) {
    while (stub_is_blank(*text)) text++;
    return text;
}

char* stub_next_token(char* cursor, char** name, char** value) {
    bool quoted = false;
    char* token = cursor;
    if (*token == '"') {
        token++;
        quoted = true;
    }
    const bool began_quoted = quoted;
    if (*token == 0) {
        *name = token;
        *value = nullptr;
        return token;
    }

    // The token runs to a NUL, or to white space outside quotes. Position 0
    // is not NUL and never ends it, so the token has at least one character.
    size_t length = 1;
    if (token[0] == '"') quoted = !quoted;
    for (;; length++) {
        const char c = token[length];
        if (c == 0 || (!quoted && stub_is_blank(c))) break;
        if (c == '"') quoted = !quoted;
    }
    char* const last = token + length - 1;
    const bool at_blank = token[length] != 0;

    // The first "=" after position 0, inside this token only, splits it.
    char* equals = nullptr;
    for (size_t i = 1; i < length; i++) {
        if (token[i] == '=') {
            equals = token + i;
            break;
        }
    }
    *name = token;
    *value = nullptr;
    if (equals) {
        *equals = 0;
        char* v = equals + 1;
        if (*v == '"') {
            v++;
            if (*last == '"') *last = 0;
        }
        *value = v;
    }
    if (began_quoted && *last == '"') *last = 0;

    char* next = token + length;
    if (at_blank) *next++ = 0;
    return stub_skip_blanks(next);
}

int stub_list_has_word(const char* list, const char* word) {
    const size_t n = strlen(word);
    for (const char* p = list; *p;) {
        if (strncmp(p, word, n) == 0 && ends_item(p[n])) return 1;
        p = strchr(p, ',');
        if (!p) break;
        p++;
    }
    return 0;
}

uint64_t stub_parse_unsigned(const char* text, const char** end, unsigned base) {
    const char* p = text;
    const bool hex_prefix = p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
    if (base == 16) {
        if (hex_prefix) p += 2;
    } else if (base == 0) {
        if (hex_prefix && is_xdigit(p[2])) {
            base = 16;
            p += 2;
        } else {
            base = p[0] == '0' ? 8 : 10;
        }
    }

    uint64_t value = 0;
    for (;; p++) {
        const uint8_t cls = char_class(*p);
        if (!(cls & (CHAR_DIGIT | CHAR_HEX))) break;
        const unsigned digit = (cls & CHAR_DIGIT) ? static_cast<unsigned>(*p - '0')
                                                  : static_cast<unsigned>((*p | 0x20) - 'a' + 10);
        if (digit >= base) break;
        value = value * base + digit;  // wraps silently, as the readers expect
    }
    if (end) *end = p;
    return value;
}

void stub_parse_video_option(const char* text) {
    const char* p = text;
    while (*p) {
        const char* end = match_video_item(p, &stub_video_request);
        if (!end) {
            end = strchr(p, ',');
            if (!end) return;
        }
        p = *end == ',' ? end + 1 : end;
    }
}

EFI_STATUS stub_apply_options(const char* text) {
    if (!text) return EFI_SUCCESS;

    const size_t n = strnlen(text, kWorkingCopyMax);
    char* copy = nullptr;
    const EFI_STATUS status =
        stub_bs()->AllocatePool(EfiLoaderData, n + 1, reinterpret_cast<void**>(&copy));
    if (efi_is_error(status)) return status;
    memmove(copy, text, n);
    copy[n] = 0;

    char* cursor = stub_skip_blanks(copy);
    while (*cursor) {
        char* name = nullptr;
        char* value = nullptr;
        cursor = stub_next_token(cursor, &name, &value);
        if (!apply_option(name, value)) break;
    }

    stub_bs()->FreePool(copy);
    return EFI_SUCCESS;
}
