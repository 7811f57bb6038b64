// What the packer's host tools take from their command line: a length in
// decimal or 0x hexadecimal, and a regular file read whole after its size
// has been checked, so that a huge or endless input is refused unread.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace host_input {

// Decimal without leading zeros, or "0x"/"0X" and hexadecimal digits; no
// sign, blank or octal. False on anything else or above 2^64 - 1.
inline bool parse_length(const char* text, uint64_t* value) {
    const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* p = hex ? text + 2 : text;
    const unsigned base = hex ? 16 : 10;
    if (*p == 0 || (!hex && p[0] == '0' && p[1] != 0)) return false;
    uint64_t v = 0;
    for (; *p; p++) {
        unsigned d;
        if (*p >= '0' && *p <= '9') d = static_cast<unsigned>(*p - '0');
        else if (hex && *p >= 'a' && *p <= 'f') d = static_cast<unsigned>(*p - 'a' + 10);
        else if (hex && *p >= 'A' && *p <= 'F') d = static_cast<unsigned>(*p - 'A' + 10);
        else return false;
        if (v > (UINT64_MAX - d) / base) return false;
        v = v * base + d;
    }
    *value = v;
    return true;
}

// Reads a regular file of at most max bytes. On failure returns false with
// a one-line reason naming the file.
inline bool read_file(const char* path, uint64_t max, std::vector<uint8_t>* out,
                      std::string* why) {
    struct stat st;
    if (stat(path, &st) != 0) {
        *why = std::string(path) + ": " + std::strerror(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        *why = std::string(path) + " is a directory";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = std::string(path) + " is not a regular file";
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) > max) {
        *why = std::string(path) + " is " + std::to_string(st.st_size) + " bytes, more than " +
               std::to_string(max);
        return false;
    }
    FILE* f = std::fopen(path, "rb");
    if (!f) {
        *why = std::string(path) + ": " + std::strerror(errno);
        return false;
    }
    out->resize(static_cast<size_t>(st.st_size));
    const size_t n = out->empty() ? 0 : std::fread(out->data(), 1, out->size(), f);
    const bool more = std::fgetc(f) != EOF;  // it grew meanwhile
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (n != out->size() || more || failed) {
        *why = std::string("cannot read ") + path + " whole";
        return false;
    }
    return true;
}

}  // namespace host_input
