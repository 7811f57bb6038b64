// The standard names of the memory and string routines, for the image only
// (the host tests link the host's C library). The compiler emits calls to
// memcpy, memmove and memset itself; Zstandard and libfdt call the rest.
#include <string.h>

#include "rt/mem.h"

extern "C" {

void* memcpy(void* dst, const void* src, size_t n) { return stub_memmove(dst, src, n); }
void* memmove(void* dst, const void* src, size_t n) { return stub_memmove(dst, src, n); }
void* memset(void* dst, int c, size_t n) { return stub_memset(dst, c, n); }
int memcmp(const void* a, const void* b, size_t n) { return stub_memcmp(a, b, n); }
void* memchr(const void* s, int c, size_t n) { return stub_memchr(s, c, n); }
size_t strlen(const char* s) { return stub_strlen(s); }
size_t strnlen(const char* s, size_t max) { return stub_strnlen(s, max); }
int strcmp(const char* a, const char* b) { return stub_strcmp(a, b); }
int strncmp(const char* a, const char* b, size_t n) { return stub_strncmp(a, b, n); }
char* strchr(const char* s, int c) { return stub_strchr(s, c); }
char* strrchr(const char* s, int c) { return stub_strrchr(s, c); }
char* strstr(const char* haystack, const char* needle) { return stub_strstr(haystack, needle); }

}
