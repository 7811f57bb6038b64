// Copy and fill go to the firmware's CopyMem and SetMem while boot services
// exist (they are tuned for the platform); after ExitBootServices the plain
// loops below take over.
#include "rt/mem.h"

#include <stdint.h>

#include "firmware/system_table.h"

namespace {

uint64_t load64(const unsigned char* p) {
    uint64_t v;
    __builtin_memcpy(&v, p, 8);
    return v;
}

void store64(unsigned char* p, uint64_t v) { __builtin_memcpy(p, &v, 8); }

}  // namespace

void* stub_memmove(void* dst, const void* src, size_t n) {
    if (EFI_BOOT_SERVICES* bs = stub_boot_services()) {
        bs->CopyMem(dst, src, n);
        return dst;
    }
    unsigned char* d = static_cast<unsigned char*>(dst);
    const unsigned char* s = static_cast<const unsigned char*>(src);
    if (d == s || n == 0) return dst;
    if (d < s || d >= s + n) {
        size_t i = 0;
        for (; i + 8 <= n; i += 8) store64(d + i, load64(s + i));
        for (; i < n; i++) d[i] = s[i];
    } else {
        // Overlap with the destination above the source: copy downwards.
        size_t i = n;
        for (; i >= 8; i -= 8) store64(d + i - 8, load64(s + i - 8));
        for (; i > 0; i--) d[i - 1] = s[i - 1];
    }
    return dst;
}

void* stub_memset(void* dst, int c, size_t n) {
    if (EFI_BOOT_SERVICES* bs = stub_boot_services()) {
        bs->SetMem(dst, n, static_cast<uint8_t>(c));
        return dst;
    }
    unsigned char* d = static_cast<unsigned char*>(dst);
    const uint64_t pattern = 0x0101010101010101ull * static_cast<uint8_t>(c);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) store64(d + i, pattern);
    for (; i < n; i++) d[i] = static_cast<unsigned char>(c);
    return dst;
}

int stub_memcmp(const void* a, const void* b, size_t n) {
    const unsigned char* x = static_cast<const unsigned char*>(a);
    const unsigned char* y = static_cast<const unsigned char*>(b);
    for (size_t i = 0; i < n; i++)
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    return 0;
}

void* stub_memchr(const void* s, int c, size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(s);
    for (size_t i = 0; i < n; i++)
        if (p[i] == static_cast<unsigned char>(c)) return const_cast<unsigned char*>(p + i);
    return nullptr;
}

size_t stub_strlen(const char* s) {
    size_t n = 0;
    while (s[n]) n++;
    return n;
}

size_t stub_strnlen(const char* s, size_t max) {
    size_t n = 0;
    while (n < max && s[n]) n++;
    return n;
}

int stub_strcmp(const char* a, const char* b) {
    for (;; a++, b++) {
        unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        if (x != y) return x < y ? -1 : 1;
        if (!x) return 0;
    }
}

int stub_strncmp(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; i++) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x != y) return x < y ? -1 : 1;
        if (!x) return 0;
    }
    return 0;
}

char* stub_strchr(const char* s, int c) {
    for (;; s++) {
        if (*s == static_cast<char>(c)) return const_cast<char*>(s);
        if (!*s) return nullptr;
    }
}

char* stub_strrchr(const char* s, int c) {
    const char* found = nullptr;
    for (;; s++) {
        if (*s == static_cast<char>(c)) found = s;
        if (!*s) return const_cast<char*>(found);
    }
}

char* stub_strstr(const char* haystack, const char* needle) {
    size_t n = stub_strlen(needle);
    for (; *haystack; haystack++)
        if (stub_strncmp(haystack, needle, n) == 0) return const_cast<char*>(haystack);
    return n == 0 ? const_cast<char*>(haystack) : nullptr;
}
