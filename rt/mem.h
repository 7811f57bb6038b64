// Memory and string routines of the freestanding runtime. The image exports
// them under their standard names (rt/libc.cpp); the host tests call them
// under these names beside the host's own C library.
#pragma once

#include <stddef.h>

void* stub_memmove(void* dst, const void* src, size_t n);
void* stub_memset(void* dst, int c, size_t n);
int stub_memcmp(const void* a, const void* b, size_t n);
void* stub_memchr(const void* s, int c, size_t n);
size_t stub_strlen(const char* s);
size_t stub_strnlen(const char* s, size_t max);
int stub_strcmp(const char* a, const char* b);
int stub_strncmp(const char* a, const char* b, size_t n);
char* stub_strchr(const char* s, int c);
char* stub_strrchr(const char* s, int c);
char* stub_strstr(const char* haystack, const char* needle);
