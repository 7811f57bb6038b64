// Fuzzes the "efifb:" request parser against the model of video_model.h.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "inputs/options.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/video_model.h"

// Runs one input through the stub's parser and through the model from the same starting request,
// and fails when a field differs. The input is cut at its first NUL, because the parser takes a C
// string.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data),
                           strnlen(reinterpret_cast<const char*>(data), size));
    // Distinct nonzero values in the fields expose a write that the model does not make, such as a
    // height changed by "auto".
    const VideoRequest before = {0x55, 0x11, 0x22, 0x33, 0x44};
    const VideoRequest want = video_model::model(text, before);
    stub_video_request = before;
    stub_parse_video_option(text.c_str());
    const VideoRequest& got = stub_video_request;
    if (!video_model::same_request(got, want)) {
        std::fprintf(stderr, "\"%s\": got {%u, %u, %u, %d, %u}, model {%u, %u, %u, %d, %u}\n",
                     text.c_str(), got.kind, got.mode_or_width, got.height, got.pixel_format,
                     got.bits_per_pixel, want.kind, want.mode_or_width, want.height,
                     want.pixel_format, want.bits_per_pixel);
        fuzz::fail("the request differs from the model");
    }
    return 0;
}
