// The bounded printf-style formatter behind every message and the command-line
// conversion. Its own conversion set: d i u o x X p c s, UTF-16 through l with
// c and s (written as UTF-8), no floating point; an unknown conversion ends
// the text at its "%".
#pragma once

#include <stdarg.h>
#include <stdint.h>

// UTF-16 surrogates, as the "%ls" conversion pairs them; the command-line
// count must judge them the same way.
inline bool stub_is_high_surrogate(uint32_t u) { return u >= 0xd800 && u <= 0xdbff; }
inline bool stub_is_low_surrogate(uint32_t u) { return u >= 0xdc00 && u <= 0xdfff; }

// Formats into buf (size bytes, NUL-terminated when size > 0) and returns the
// length the whole text needs, whether or not it fitted.
int32_t stub_format_va(char* buf, uint64_t size, const char* fmt, va_list args);
int32_t stub_format(char* buf, uint64_t size, const char* fmt, ...);

// Reads one width or precision at *cursor: a decimal digit string (wrapping
// modulo 2^32), or "*" taking the next int argument; anything else gives 0.
int32_t stub_format_read_count(const char** cursor, va_list* args);
