// Checks a built boot image against its fixed layout: the boot-image header,
// the PE32+ headers, the two sections, the payload frame and its size word,
// the debug-directory entry, the kernel code-length word behind it and the
// stored half of ".data".
//
//   imgcheck IMAGE [KERNEL [CODE_LENGTH]]
//
// With KERNEL, the payload must decompress to exactly that file; with
// CODE_LENGTH (decimal or 0x hexadecimal), the code-length word must hold it.
// On success it prints what it read: the frame's place and length, the
// decompressed size and the code-length word. Files are checked for their
// size before they are read, and the output is sized only once the size word
// is known to fit the frame.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/host_input.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Checker {
    const Bytes& f;
    int failures = 0;

    bool in_file(uint64_t off, uint64_t len) const { return off <= f.size() && len <= f.size() - off; }
    uint64_t le(uint64_t off, int n) const {
        if (!in_file(off, n)) return ~0ull;
        uint64_t v = 0;
        for (int i = n - 1; i >= 0; i--) v = v << 8 | f[off + i];
        return v;
    }
    uint32_t u32(uint64_t off) const { return static_cast<uint32_t>(le(off, 4)); }

    void expect(bool ok, const std::string& what) {
        if (!ok) {
            std::fprintf(stderr, "imgcheck: %s\n", what.c_str());
            failures++;
        }
    }
    void field(uint64_t off, int n, uint64_t want, const char* name) {
        const uint64_t got = le(off, n);
        char buf[200];
        std::snprintf(buf, sizeof buf, "%s at 0x%llx is 0x%llx, not 0x%llx", name,
                      static_cast<unsigned long long>(off), static_cast<unsigned long long>(got),
                      static_cast<unsigned long long>(want));
        expect(got == want, buf);
    }
    bool zero(uint64_t off, uint64_t len) const {
        if (!in_file(off, len)) return false;
        for (uint64_t i = 0; i < len; i++)
            if (f[off + i]) return false;
        return true;
    }
    bool bytes(uint64_t off, const void* want, size_t len) const {
        return in_file(off, len) && std::memcmp(f.data() + off, want, len) == 0;
    }
};

// An image, or a kernel, has a 32-bit size at most.
Bytes read_file(const char* path) {
    Bytes b;
    std::string why;
    if (!host_input::read_file(path, 0xffffffffu, &b, &why)) {
        std::fprintf(stderr, "imgcheck: %s\n", why.c_str());
        std::exit(1);
    }
    return b;
}

uint64_t length_argument(const char* text, const char* what) {
    uint64_t v = 0;
    if (!host_input::parse_length(text, &v)) {
        std::fprintf(stderr, "imgcheck: %s must be a decimal or 0x hexadecimal number, not '%s'\n",
                     what, text);
        std::exit(1);
    }
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr,
                     "usage: imgcheck IMAGE [KERNEL [CODE_LENGTH]]\n"
                     "  IMAGE        the boot image whose layout is checked\n"
                     "  KERNEL       the kernel file its payload must decompress to\n"
                     "  CODE_LENGTH  the value its code-length word must hold, decimal or 0x "
                     "hexadecimal\n");
        return 2;
    }
    // The number first, so that no file is read for a mistyped command.
    const uint64_t code_length = argc == 4 ? length_argument(argv[3], "CODE_LENGTH") : 0;
    const Bytes f = read_file(argv[1]);
    const Bytes kernel = argc >= 3 ? read_file(argv[2]) : Bytes();
    Checker c{f};
    if (f.size() < 0x1200) {
        std::fprintf(stderr, "imgcheck: %s is too short for an image\n", argv[1]);
        return 1;
    }

    // Boot-image header, which is also the DOS header.
    c.expect(c.bytes(0, "MZ\0\0zimg", 8), "no \"MZ\" and \"zimg\" at the start");
    const uint32_t payload = c.u32(8), payload_size = c.u32(12);
    c.expect(c.zero(16, 8), "bytes 16 to 23 are not zero");
    c.expect(c.bytes(24, "zstd", 5) && c.zero(29, 27), "the compression name is not \"zstd\"");
    c.field(0x38, 4, 0x818223cd, "magic");
    c.field(0x3c, 4, 0x40, "PE header offset");

    // PE signature and COFF header.
    c.expect(c.bytes(0x40, "PE\0\0", 4), "no PE signature at 0x40");
    c.field(0x44, 2, 0xaa64, "Machine");
    c.field(0x46, 2, 2, "NumberOfSections");
    c.expect(c.zero(0x48, 12), "time stamp and symbol table are not zero");
    c.field(0x54, 2, 168, "SizeOfOptionalHeader");
    c.field(0x56, 2, 0x206, "Characteristics");

    // Section table, read first: the optional header refers to it.
    const uint64_t st = 0x100;
    c.expect(c.bytes(st, ".text\0\0\0", 8), "first section is not \".text\"");
    const uint32_t text_size = c.u32(st + 8);
    c.field(st + 12, 4, 0x1000, ".text VirtualAddress");
    c.field(st + 16, 4, text_size, ".text SizeOfRawData");
    c.field(st + 20, 4, 0x1000, ".text PointerToRawData");
    c.expect(c.zero(st + 24, 12), ".text relocation and line-number fields are not zero");
    c.field(st + 36, 4, 0x60000020, ".text Characteristics");
    c.expect(text_size && text_size % 0x1000 == 0, ".text is not whole pages");

    const uint64_t sd = st + 40;
    const uint32_t data_rva = 0x1000 + text_size;
    c.expect(c.bytes(sd, ".data\0\0\0", 8), "second section is not \".data\"");
    c.field(sd + 8, 4, 0x400, ".data VirtualSize");
    c.field(sd + 12, 4, data_rva, ".data VirtualAddress");
    c.field(sd + 16, 4, 0x200, ".data SizeOfRawData");
    c.field(sd + 20, 4, data_rva, ".data PointerToRawData");
    c.expect(c.zero(sd + 24, 12), ".data relocation and line-number fields are not zero");
    c.field(sd + 36, 4, 0xc0000040, ".data Characteristics");

    // PE32+ optional header.
    const uint64_t oh = 0x58;
    c.field(oh + 0, 2, 0x20b, "Magic");
    c.field(oh + 2, 2, 0, "linker version");
    c.field(oh + 4, 4, text_size, "SizeOfCode");
    c.field(oh + 8, 4, 0x400, "SizeOfInitializedData");
    c.field(oh + 12, 4, 0, "SizeOfUninitializedData");
    const uint32_t entry = c.u32(oh + 16);
    c.expect(entry > 0x1000 && entry < data_rva, "the entry point is not inside .text");
    c.field(oh + 20, 4, 0x1000, "BaseOfCode");
    c.field(oh + 24, 8, 0, "ImageBase");
    c.field(oh + 32, 4, 0x1000, "SectionAlignment");
    c.field(oh + 36, 4, 0x200, "FileAlignment");
    c.field(oh + 40, 4, 0, "operating-system version");
    c.field(oh + 44, 4, 3, "image version");
    c.field(oh + 48, 4, 0, "subsystem version");
    c.field(oh + 52, 4, 0, "Win32VersionValue");
    c.field(oh + 56, 4, data_rva + 0x400, "SizeOfImage");
    c.field(oh + 60, 4, 0x1000, "SizeOfHeaders");
    c.field(oh + 64, 4, 0, "CheckSum");
    c.field(oh + 68, 2, 10, "Subsystem");
    c.field(oh + 70, 2, 0x100, "DllCharacteristics");
    c.expect(c.zero(oh + 72, 36), "stack, heap or loader flags are not zero");
    c.field(oh + 108, 4, 7, "NumberOfRvaAndSizes");
    c.expect(c.zero(oh + 112, 48), "data directories 0 to 5 are not empty");
    const uint32_t debug_rva = c.u32(oh + 160);
    c.field(oh + 164, 4, 28, "debug directory size");

    c.field(0x150, 4, 0x40, "forward-CFI word");
    c.expect(c.zero(0x154, 0x1000 - 0x154), "the header page is not zero after 0x154");
    c.field(0x1000, 4, 0xd65f03c0, "first instruction (ret)");

    // The file is the loaded image: it ends with the 512 stored bytes of .data.
    c.expect(f.size() == data_rva + 0x200ull, "the file does not end with .data's 512 bytes");
    static const uint8_t fb_guid[16] = {0x0a, 0xc2, 0x3f, 0xe0, 0xdc, 0x85, 0x6e, 0x40,
                                        0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95};
    c.expect(c.bytes(data_rva, fb_guid, 16), ".data does not begin with the framebuffer GUID");
    c.field(data_rva + 16, 4, 5, "stored log threshold");
    c.expect(c.zero(data_rva + 20, 0x200 - 20), ".data holds more than the GUID and the threshold");

    // Payload: the frame on an 8-byte boundary in .text, the size word behind
    // it, then the debug-directory entry on the next 4-byte boundary.
    c.expect(payload % 8 == 0 && payload > 0x1000, "the payload is not 8-byte aligned in .text");
    c.expect(payload_size > 0 && payload + uint64_t(payload_size) + 4 <= data_rva,
             "the payload does not fit in .text");
    const uint32_t size_word = c.u32(payload + uint64_t(payload_size));
    const uint64_t debug_entry = (payload + uint64_t(payload_size) + 4 + 3) & ~3ull;
    c.expect(debug_rva == debug_entry, "the debug directory does not follow the size word");
    static const uint32_t entry_words[7] = {0, 0, 0, 20, 4, 0, 0x150};
    for (int i = 0; i < 7; i++) c.field(debug_entry + 4 * i, 4, entry_words[i], "debug entry word");
    // The read-only data opens with the code-length word.
    const uint64_t code_length_at = debug_entry + 28;
    const uint32_t code_length_word = c.u32(code_length_at);
    c.expect(code_length_at + 4 <= data_rva && code_length_word && code_length_word % 0x10000 == 0,
             "the code-length word behind the debug entry is not a non-zero multiple of 64 KiB");

    Bytes content;
    if (c.failures == 0) {
        const uint8_t* frame = f.data() + payload;
        c.expect(ZSTD_findFrameCompressedSize(frame, payload_size) == payload_size,
                 "the payload is not exactly one Zstandard frame");
        ZSTD_frameHeader fh{};
        c.expect(ZSTD_getFrameHeader(&fh, frame, payload_size) == 0 && fh.checksumFlag,
                 "the frame has no content checksum");
        // A size word beyond what the frame's blocks can hold is wrong, and
        // must not decide how much memory is taken.
        const unsigned long long bound = ZSTD_decompressBound(frame, payload_size);
        c.expect(bound != ZSTD_CONTENTSIZE_ERROR && size_word <= bound,
                 "the size word is more than the frame can hold");
        c.expect(code_length_word <= size_word, "the code-length word is more than the size word");
        if (argc >= 3)
            c.expect(size_word == kernel.size(), "the size word is not the kernel's size");
    }
    if (c.failures == 0) {
        const uint8_t* frame = f.data() + payload;
        content.resize(size_word);
        // The decoder is built without an allocator: its context lives here.
        std::vector<uint64_t> workspace(ZSTD_estimateDCtxSize() / 8 + 1);
        ZSTD_DCtx* dctx = ZSTD_initStaticDCtx(workspace.data(), workspace.size() * 8);
        const size_t n = ZSTD_decompressDCtx(dctx, content.data(), content.size(), frame, payload_size);
        c.expect(!ZSTD_isError(n) && n == size_word,
                 "the frame does not decompress to the size word's count");
    }

    if (argc >= 3 && c.failures == 0)
        c.expect(content == kernel, "the payload is not the kernel image given");
    if (argc == 4 && c.failures == 0)
        c.field(code_length_at, 4, code_length, "kernel code-length word");

    if (c.failures) return 1;
    std::printf("imgcheck: %s: frame of %u bytes at 0x%x, decompressed size %u bytes, "
                "code-length word 0x%x; .text 0x%x bytes, .data at 0x%x\n",
                argv[1], payload_size, payload, size_word, code_length_word, text_size, data_rva);
    return 0;
}
