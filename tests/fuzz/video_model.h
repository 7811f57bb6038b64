// A model of the "efifb:" request parser that splits the text at every ","
// first and then matches each item whole against the grammar:
//   mode=NUMBER (decimal, 0x/0X hexadecimal, leading-0 octal, or empty)
//   DIGITSxDIGITS[-rgb|-bgr|-DIGITS]
//   auto | list
// The last item that matches decides; a field changes only with its form.
#pragma once

#include <cstdint>
#include <string>

#include "inputs/options.h"

namespace video_model {

// Computes the request that a whole option text should give, one comma-separated item at a time.
// The loop in model tries the mode form, then the resolution form, then the two plain words, and a
// match writes into the same request, so later items override earlier ones. Both forms return
// false before touching the request when the item does not fit.
inline bool all_of(const std::string& s, size_t from, const char* set) {
    return s.find_first_not_of(set, from) == std::string::npos;
}

inline const char* const kDec = "0123456789";
inline const char* const kOct = "01234567";
inline const char* const kHex = "0123456789abcdefABCDEF";

// Expects digits already checked against the base's set. Setting 0x20 folds case, so "1F" in base
// 16 gives 1 * 16 + 15 = 31. Long numbers wrap, and callers keep only the low 32 or 8 bits: a
// width of 4294967297 becomes 1.
inline uint64_t value(const std::string& digits, unsigned base) {
    uint64_t v = 0;
    for (char c : digits) {
        const unsigned d = c <= '9' ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
        v = v * base + d;
    }
    return v;
}

inline bool model_mode(const std::string& item, VideoRequest& r) {
    if (item.compare(0, 5, "mode=") != 0) return false;
    const std::string n = item.substr(5);
    uint64_t v;
    // A bare "0x" is too short for the hexadecimal case and no octal number, so it is rejected, as
    // is "08".
    if (n.empty()) v = 0;
    else if (n.size() > 2 && n[0] == '0' && (n[1] == 'x' || n[1] == 'X') && all_of(n, 2, kHex))
        v = value(n.substr(2), 16);
    else if (n[0] == '0' && all_of(n, 0, kOct)) v = value(n, 8);
    else if (n[0] != '0' && all_of(n, 0, kDec)) v = value(n, 10);
    else return false;
    r.kind = VIDEO_REQUEST_MODE;
    r.mode_or_width = uint32_t(v);
    return true;
}

inline bool model_resolution(const std::string& item, VideoRequest& r) {
    const size_t x = item.find('x');
    if (x == 0 || x == std::string::npos) return false;
    const std::string width = item.substr(0, x);
    const size_t dash = item.find('-', x);
    // In "800x600-32" x is 3 and dash is 7, so the height is the 3 characters from index 4.
    const std::string height = item.substr(x + 1, dash == std::string::npos ? std::string::npos : dash - x - 1);
    // all_of accepts an empty string, so emptiness needs its own test.
    if (!all_of(width, 0, kDec) || height.empty() || !all_of(height, 0, kDec)) return false;
    int32_t format = -1;
    uint8_t bits = 0;
    if (dash != std::string::npos) {
        const std::string tail = item.substr(dash + 1);
        if (tail == "rgb") format = 0;
        else if (tail == "bgr") format = 1;
        else if (!tail.empty() && all_of(tail, 0, kDec)) bits = uint8_t(value(tail, 10));
        else return false;
    }
    // Format and bits are replaced too: "800x600-32,640x480" ends with bits 0.
    r = {VIDEO_REQUEST_RESOLUTION, uint32_t(value(width, 10)), uint32_t(value(height, 10)), format,
         bits};
    return true;
}

inline bool same_request(const VideoRequest& a, const VideoRequest& b) {
    return a.kind == b.kind && a.mode_or_width == b.mode_or_width && a.height == b.height &&
           a.pixel_format == b.pixel_format && a.bits_per_pixel == b.bits_per_pixel;
}

inline VideoRequest model(const std::string& text, VideoRequest r) {
    size_t start = 0;
    while (start < text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        const std::string item = text.substr(start, comma - start);
        if (!model_mode(item, r) && !model_resolution(item, r)) {
            // Only kind changes here: "mode=3,auto" still carries 3 in mode_or_width.
            if (item == "auto") r.kind = VIDEO_REQUEST_AUTO;
            else if (item == "list") r.kind = VIDEO_REQUEST_LIST;
        }
        start = comma + 1;
    }
    return r;
}

}  // namespace video_model
