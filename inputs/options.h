// Option parsing and the boot flags it sets.
#pragma once

#include <stdint.h>

#include "efi/efi.h"

extern uint8_t opt_nokaslr;
extern uint8_t opt_noinitrd;
extern uint8_t opt_novamap;
extern uint8_t opt_nosoftreserve;
extern uint8_t opt_disable_early_pci_dma;

enum VideoRequestKind : uint32_t {
    VIDEO_REQUEST_NONE = 0,
    VIDEO_REQUEST_MODE = 1,
    VIDEO_REQUEST_RESOLUTION = 2,
    VIDEO_REQUEST_AUTO = 3,
    VIDEO_REQUEST_LIST = 4,
};

struct VideoRequest {
    uint32_t kind;
    uint32_t mode_or_width;
    uint32_t height;
    int32_t pixel_format;
    uint8_t bits_per_pixel;
};

extern VideoRequest stub_video_request;

// The 256-byte Latin-1 class table shared with the command-line count.
inline constexpr uint8_t CHAR_UPPER = 0x01, CHAR_LOWER = 0x02, CHAR_DIGIT = 0x04,
                         CHAR_CONTROL = 0x08, CHAR_PUNCT = 0x10, CHAR_SPACE = 0x20,
                         CHAR_HEX = 0x40, CHAR_HARD_SPACE = 0x80;
extern const uint8_t CharClassTable[256];

inline bool stub_is_blank(char c) {
    return CharClassTable[static_cast<uint8_t>(c)] & CHAR_SPACE;
}

EFI_STATUS stub_apply_options(const char* text);
char* stub_next_token(char* cursor, char** name, char** value);
char* stub_skip_blanks(char* text);
int stub_list_has_word(const char* list, const char* word);
uint64_t stub_parse_unsigned(const char* text, const char** end, unsigned base);
void stub_parse_video_option(const char* text);
