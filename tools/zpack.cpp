// Compresses a kernel image into the payload block of the boot image: one
// Zstandard frame (content checksum on, no content size, long window) followed
// by the decompressed size as a 32-bit little-endian word.
//
//   zpack KERNEL CODE_LENGTH OUT
//
// KERNEL holds 1 byte to 4 GiB - 1. CODE_LENGTH, the kernel's headers and code
// up to its data, is a non-zero multiple of 64 KiB within the image, written
// in decimal or 0x hexadecimal. The kernel's size is checked before it is read.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/host_input.h"
#include "tools/zstd_frame.h"

namespace {

int fail(const std::string& message) {
    std::fprintf(stderr, "zpack: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: zpack KERNEL CODE_LENGTH OUT\n");
        return 2;
    }
    uint64_t code_length = 0;
    if (!host_input::parse_length(argv[2], &code_length))
        return fail(std::string("the code length must be a decimal or 0x hexadecimal number, not '") +
                    argv[2] + "'");
    if (code_length == 0 || code_length % 0x10000 != 0)
        return fail("the code length must be a non-zero multiple of 64 KiB");

    std::vector<uint8_t> kernel;
    std::string why;
    if (!host_input::read_file(argv[1], 0xffffffffu, &kernel, &why)) return fail(why);
    if (kernel.empty()) return fail(std::string(argv[1]) + " is empty");
    if (code_length > kernel.size()) return fail("the code length exceeds the kernel image");

    const char* error = "";
    std::vector<uint8_t> frame = zstd_frame::compress(
        kernel.data(), kernel.size(), zstd_frame::kPackerLevel, zstd_frame::kPackerWindowLog, &error);
    if (frame.empty()) return fail(error);

    const uint32_t size = static_cast<uint32_t>(kernel.size());
    for (int i = 0; i < 4; i++) frame.push_back(static_cast<uint8_t>(size >> (8 * i)));

    FILE* o = std::fopen(argv[3], "wb");
    if (!o) return fail(std::string("cannot write ") + argv[3]);
    const bool written = std::fwrite(frame.data(), 1, frame.size(), o) == frame.size();
    if (std::fclose(o) != 0 || !written) return fail(std::string("cannot write ") + argv[3]);
    return 0;
}
