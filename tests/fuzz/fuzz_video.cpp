// Fuzzes the "efifb:" request parser against a model that splits the text at
// every "," first and then matches each item whole against the grammar:
//   mode=NUMBER (decimal, 0x/0X hexadecimal, leading-0 octal, or empty)
//   DIGITSxDIGITS[-rgb|-bgr|-DIGITS]
//   auto | list
// The last item that matches decides; a field changes only with its form.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "inputs/options.h"

namespace {

bool all_of(const std::string& s, size_t from, const char* set) {
    return s.find_first_not_of(set, from) == std::string::npos;
}

const char* kDec = "0123456789";
const char* kOct = "01234567";
const char* kHex = "0123456789abcdefABCDEF";

uint64_t value(const std::string& digits, unsigned base) {
    uint64_t v = 0;
    for (char c : digits) {
        const unsigned d = c <= '9' ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
        v = v * base + d;
    }
    return v;
}

bool model_mode(const std::string& item, VideoRequest& r) {
    if (item.compare(0, 5, "mode=") != 0) return false;
    const std::string n = item.substr(5);
    uint64_t v;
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

bool model_resolution(const std::string& item, VideoRequest& r) {
    const size_t x = item.find('x');
    if (x == 0 || x == std::string::npos) return false;
    const std::string width = item.substr(0, x);
    const size_t dash = item.find('-', x);
    const std::string height = item.substr(x + 1, dash == std::string::npos ? std::string::npos : dash - x - 1);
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
    r = {VIDEO_REQUEST_RESOLUTION, uint32_t(value(width, 10)), uint32_t(value(height, 10)), format,
         bits};
    return true;
}

VideoRequest model(const std::string& text, VideoRequest r) {
    size_t start = 0;
    while (start < text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        const std::string item = text.substr(start, comma - start);
        if (!model_mode(item, r) && !model_resolution(item, r)) {
            if (item == "auto") r.kind = VIDEO_REQUEST_AUTO;
            else if (item == "list") r.kind = VIDEO_REQUEST_LIST;
        }
        start = comma + 1;
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data),
                           strnlen(reinterpret_cast<const char*>(data), size));
    const VideoRequest before = {0x55, 0x11, 0x22, 0x33, 0x44};
    const VideoRequest want = model(text, before);
    stub_video_request = before;
    stub_parse_video_option(text.c_str());
    const VideoRequest& got = stub_video_request;
    if (got.kind != want.kind || got.mode_or_width != want.mode_or_width ||
        got.height != want.height || got.pixel_format != want.pixel_format ||
        got.bits_per_pixel != want.bits_per_pixel) {
        std::fprintf(stderr,
                     "fuzz_video: \"%s\": got {%u, %u, %u, %d, %u}, model {%u, %u, %u, %d, %u}\n",
                     text.c_str(), got.kind, got.mode_or_width, got.height, got.pixel_format,
                     got.bits_per_pixel, want.kind, want.mode_or_width, want.height,
                     want.pixel_format, want.bits_per_pixel);
        std::abort();
    }
    return 0;
}
