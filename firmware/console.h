// Leveled messages and the firmware console.
#pragma once

#include <stdint.h>

#include "efi/efi.h"

// A leveled message starts with the byte 0x01 and a level digit; "c" marks a
// continuation that is never filtered and never prefixed.
#define STUB_LOG_ERROR "\001" "3"
#define STUB_LOG_WARNING "\001" "4"
#define STUB_LOG_INFO "\001" "6"
#define STUB_LOG_CONT "\001" "c"

// Messages whose level is not below this are dropped; 5 at load.
extern int32_t stub_log_threshold;

// Formats and writes a message. Returns 0 when it was dropped, the formatted
// length when it fitted the 256-byte buffer, -1 when it was cut. Not
// declared printf-like: "%ls" takes UTF-16 here.
int32_t stub_log(const char* fmt, ...);

// Writes UTF-8 text to ConOut as UTF-16, each LF as CR LF.
void stub_console_write(const char* text);
EFI_STATUS stub_console_write_wide(const CHAR16* text);

// Waits for a key press or until the time (in microseconds) runs out.
EFI_STATUS stub_wait_key_or_timeout(uint64_t usecs, EFI_INPUT_KEY* key);
