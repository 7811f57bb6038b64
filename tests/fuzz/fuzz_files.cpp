// Fuzzes the file loader: arbitrary UTF-16 load options (any byte count,
// held in a block of exactly that size) against a fresh simulated firmware
// per input, with the image's own volume and a second one that the text
// device path "V/..." names ("B/..." names the image's volume that way).
// The first input bytes choose the key, whether the text-to-path protocol
// exists, the ceilings, the files' sizes and how their file system lies
// about them, and one firmware call to fail; the rest are the options.
//
// Without an injected failure the outcome is compared with a model: the
// scan of the options as the loader describes it (key anywhere, separators,
// the three terminators, the 255-unit cut), each name's volume and file,
// the growth of the block, and the status, the bytes gathered and the names
// handed to ConvertTextToDevicePath. With one, and always: no misuse of the
// firmware, every file and root closed, every converted path freed, and
// either the pages handed over (64 KiB aligned, exactly the block) or
// nothing held, the out values untouched and the failure reported.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "efi/guids.h"
#include "firmware/console.h"
#include "firmware/memory.h"
#include "firmware/system_table.h"
#include "inputs/files.h"
#include "tests/fuzz/fuzz_firmware.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/sim/files.h"
#include "tests/sim/firmware.h"

namespace {

using fuzz::fail;
using fuzz::Reader;
using sim::Bytes;
using sim::Call;

constexpr EFI_GUID kBootGuid = {0x2b3c4d5e, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x01}};
constexpr EFI_GUID kOtherGuid = {0x2b3c4d5e, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x02}};
constexpr uint64_t kNoCeiling = ~0ull;
constexpr uint64_t kUntouched = 0x5a5a5a5a5a5a5a5aull;
// Inputs that would gather more are skipped: every growth takes a new block
// while the old one is held, so the memory used can reach the sum of all
// the totals on the way, and the simulation's 64 MiB must always suffice.
constexpr uint64_t kMaxTotal = 1ull << 20;

uint64_t rounded(uint64_t n) { return (n + STUB_ALLOC_UNIT - 1) & ~(STUB_ALLOC_UNIT - 1); }

// The files: their names, on which volume, and how their file system
// answers for them.
struct FileSpec {
    const char16_t* name;
    bool other;  // on the volume "V" names
    Bytes data;
    std::optional<uint64_t> reported;
    uint64_t over_report = 0;
    size_t chunk = 0;
};

size_t file_size(uint8_t choice) {
    static const size_t kSizes[] = {0, 1, 7, 0xffff, 0x10000, 0x10001, 0x20005, 300};
    return kSizes[choice % 8];
}

// Bytes that differ from file to file and from place to place, made once.
const Bytes& pattern() {
    static const Bytes p = [] {
        Bytes b(0x20005 + 256);
        for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(i * 13 + (i >> 8) + (i >> 16));
        return b;
    }();
    return p;
}

FileSpec make_file(const char16_t* name, bool other, Reader& in) {
    const size_t size = file_size(in.byte());
    const auto from = pattern().begin() + in.byte();
    FileSpec f{name, other, Bytes(from, from + static_cast<long>(size)), {}, 0, 0};
    const uint8_t lie = in.byte();
    switch (lie % 8) {
    case 1: f.reported = f.data.size() + 1 + lie / 8; break;  // more than there is
    case 2: f.reported = f.data.size() / 2; break;            // less
    case 3: f.chunk = std::max<size_t>(1 + lie / 8, size / 16); break;  // short reads
    case 4: f.over_report = 1 + lie / 8; break;               // reports more than delivered
    case 5: f.reported = ~0ull - lie; break;                  // a size nothing could hold
    default: break;
    }
    return f;
}

// FAT-like lookup as the simulated volume does it: without case, "." and
// ".." followed, a directory wherever a file's path passes.
std::u16string fold(std::u16string s) {
    for (char16_t& c : s)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return s;
}

enum class Found { Nothing, Directory, File };

Found lookup(const std::vector<FileSpec>& files, bool other, const std::u16string& name,
             const FileSpec** file) {
    std::vector<std::u16string> parts;
    std::u16string part;
    const std::u16string folded = fold(name) + u'\\';
    for (char16_t c : folded) {
        if (c != u'\\') {
            part += c;
            continue;
        }
        if (part == u"..") {
            if (parts.empty()) return Found::Nothing;
            parts.pop_back();
        } else if (!part.empty() && part != u".") {
            parts.push_back(part);
        }
        part.clear();
    }
    std::u16string path;
    for (const std::u16string& p : parts) path += (path.empty() ? u"" : u"\\") + p;
    for (const FileSpec& f : files)
        if (f.other == other && fold(f.name) == path) {
            *file = &f;
            return Found::File;
        }
    if (path.empty()) return Found::Directory;
    for (const FileSpec& f : files)
        if (f.other == other && fold(f.name).compare(0, path.size() + 1, path + u"\\") == 0)
            return Found::Directory;
    return Found::Nothing;
}

// The names the loader takes from the options, in order.
std::vector<std::u16string> scan(const std::vector<uint16_t>& units, const std::u16string& key) {
    std::vector<std::u16string> names;
    size_t pos = 0;
    for (;;) {
        const size_t remaining = units.size() - pos;
        if (key.size() >= remaining) break;
        size_t at = 0;
        bool found = false;
        for (; at + key.size() < remaining; at++)
            if (std::equal(key.begin(), key.end(), units.begin() + pos + at)) {
                found = true;
                break;
            }
        if (!found) break;
        size_t i = pos + at + key.size();
        while (i < units.size() && (units[i] == u'\\' || units[i] == u'/')) i++;
        std::u16string name;
        while (i < units.size() && name.size() < 255) {
            const uint16_t u = units[i++];
            if (u == 0 || u == u'\n' || u == u' ') break;
            name += static_cast<char16_t>(u);
        }
        names.push_back(name);
        pos = i;
    }
    return names;
}

struct Expected {
    EFI_STATUS status = EFI_SUCCESS;
    Bytes data;
    size_t passes = 0;  // names handed to the conversion
    bool skip = false;
};

// The outcome the loader must reach with no failure injected.
Expected model(const std::vector<std::u16string>& names, const std::vector<FileSpec>& files,
               bool text_to_path, bool no_room) {
    Expected e;
    for (const std::u16string& name : names) {
        e.passes++;
        bool other = false;
        std::u16string open = name;
        if (text_to_path) {
            // The text's '/' parts: "V" and "B" are the volumes' nodes, any
            // other part a file-path node. A path that starts with a
            // volume's node is on that volume, and what follows the node
            // must be a file-path node, whose name is the one opened.
            std::vector<std::u16string> parts;
            std::u16string part;
            for (char16_t c : name + u'/') {
                if (c != u'/') {
                    part += c;
                } else if (!part.empty()) {
                    parts.push_back(part);
                    part.clear();
                }
            }
            if (!parts.empty() && (parts[0] == u"V" || parts[0] == u"B")) {
                if (parts.size() < 2 || parts[1] == u"V" || parts[1] == u"B") {
                    e.status = EFI_LOAD_ERROR;
                    return e;
                }
                other = parts[0] == u"V";
                open = parts[1];
            }
        }
        for (char16_t& c : open)
            if (c == u'/') c = u'\\';
        const FileSpec* file = nullptr;
        const Found found = lookup(files, other, open, &file);
        if (found == Found::Nothing) {
            e.status = EFI_NOT_FOUND;
            return e;
        }
        if (found == Found::Directory) continue;
        const uint64_t size = file->reported.value_or(file->data.size());
        if (size > STUB_ADDRESS_CEILING + 1 - e.data.size()) {
            e.status = EFI_OUT_OF_RESOURCES;
            return e;
        }
        if (e.data.size() + size > kMaxTotal) {
            e.skip = true;
            return e;
        }
        if (no_room && rounded(e.data.size() + size) > rounded(e.data.size())) {
            e.status = EFI_OUT_OF_RESOURCES;
            return e;
        }
        if (size == 0) continue;
        if (file->over_report) {
            e.status = EFI_PROTOCOL_ERROR;
            return e;
        }
        if (size > file->data.size()) {
            e.status = EFI_END_OF_FILE;
            return e;
        }
        e.data.insert(e.data.end(), file->data.begin(), file->data.begin() + static_cast<long>(size));
    }
    if (e.data.empty()) e.status = EFI_NOT_READY;
    return e;
}

// The calls whose failure the loader must handle. (A failed Close, FreePages
// or FreePool leaves its object with the firmware, which no caller can mend.)
const Call kFailable[] = {Call::LocateProtocol, Call::ConvertTextToDevicePath, Call::LocateDevicePath,
                          Call::HandleProtocol, Call::OpenVolume,              Call::FileOpen,
                          Call::FileGetInfo,    Call::FileRead,                Call::AllocatePages};
const EFI_STATUS kStatuses[] = {EFI_DEVICE_ERROR, EFI_NOT_FOUND, EFI_UNSUPPORTED, EFI_OUT_OF_RESOURCES};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, size};
    const uint8_t setup = in.byte();
    const bool dtb_key = setup & 1;
    const bool text_to_path = !(setup & 2);
    const bool null_options = (setup & 0x1c) == 0x1c;
    // Ceilings: none; a soft one below all memory (the hard one then
    // serves); or a hard one below all memory (no block can be had).
    const int ceilings = setup >> 5 & 3;
    const uint8_t failure = in.byte();
    const uint8_t nth = in.byte();
    const uint8_t status_choice = in.byte();

    std::vector<FileSpec> files;
    files.push_back(make_file(u"a", false, in));
    files.push_back(make_file(u"B.img", false, in));
    files.push_back(make_file(u"dir\\c", false, in));
    files.push_back(make_file(u"x", true, in));

    const size_t option_bytes = in.n;
    std::unique_ptr<uint8_t[]> options(new uint8_t[option_bytes]);
    if (option_bytes) std::memcpy(options.get(), in.p, option_bytes);
    std::vector<uint16_t> units(null_options ? 0 : option_bytes / 2);
    if (!units.empty()) std::memcpy(units.data(), options.get(), units.size() * 2);

    const std::u16string key = dtb_key ? u"dtb=" : u"initrd=";
    const bool injected = failure < 2 * std::size(kFailable);
    const std::vector<std::u16string> names = scan(units, key);
    const Expected want = model(names, files, text_to_path, ceilings == 2);
    if (want.skip) return -1;

    sim::Firmware fw(64ull << 20);
    stub_system_table_ref = fw.system_table();
    stub_log_threshold = 10;
    sim::FakeVolume boot, other;
    sim::FakeTextToPath text;
    fw.loaded_image.DeviceHandle = boot.install(sim::vendor_hardware_node(kBootGuid));
    other.install(sim::vendor_hardware_node(kOtherGuid));
    text.nodes[u"B"] = sim::vendor_hardware_node(kBootGuid);
    text.nodes[u"V"] = sim::vendor_hardware_node(kOtherGuid);
    if (text_to_path) text.install();
    sim::install_locate_device_path();
    for (const FileSpec& f : files) {
        sim::SimFile& s = (f.other ? other : boot).add(f.name, f.data);
        s.reported_size = f.reported;
        s.over_report = f.over_report;
        s.chunk = f.chunk;
    }
    fw.loaded_image.LoadOptions = null_options ? nullptr : options.get();
    fw.loaded_image.LoadOptionsSize = static_cast<UINT32>(option_bytes);
    if (injected)
        fw.fail(kFailable[failure % std::size(kFailable)], kStatuses[status_choice % 4], 1 + nth % 8);

    const uint64_t below_memory = fw.backed_base() - 1;
    const uint64_t soft = ceilings == 1 ? below_memory : kNoCeiling;
    const uint64_t hard = ceilings == 2 ? below_memory : kNoCeiling;
    uint64_t address = kUntouched, got_size = kUntouched;
    const EFI_STATUS status = stub_read_files_from_option(
        &fw.loaded_image, reinterpret_cast<const CHAR16*>(key.data()), static_cast<int>(key.size() * 2),
        soft, hard, &address, &got_size);

    // Always: nothing misused, nothing left open, the pages handed over or
    // nothing held.
    fuzz::expect_no_misuse(fw);
    if (boot.open_handles() + other.open_handles() != 0) fail("a file or root left open");
    if (!fw.pools().empty()) fail("a pool block left");
    if (status == EFI_SUCCESS) {
        const auto pages = fw.pages();
        if (pages.size() != 1 || pages[0].start != address || pages[0].pages * 4096 != rounded(got_size) ||
            address % STUB_ALLOC_UNIT != 0 || pages[0].type != EfiLoaderData)
            fail("the block handed over is not the one held");
    } else {
        if (!fw.ledger_empty()) fail("pages left after a failure");
        if (status == EFI_NOT_READY) {
            if (address != 0 || got_size != 0) fail("nothing read, but the out values are not null");
        } else {
            if (address != kUntouched || got_size != kUntouched) fail("out values written on a failure");
            if (fw.console_text().empty()) fail("a failure without a message");
        }
    }

    if (!injected) {
        fuzz::expect_status(status, want.status);
        if (status == EFI_SUCCESS &&
            (got_size != want.data.size() ||
             std::memcmp(reinterpret_cast<const void*>(address), want.data.data(), want.data.size()) != 0))
            fail("the bytes gathered differ");
        if (text_to_path && text.asked != std::vector<std::u16string>(names.begin(), names.begin() + static_cast<long>(want.passes)))
            fail("names converted differ");
    }
    if (status == EFI_SUCCESS) stub_release_pages(got_size, address);
    if (!fw.ledger_empty()) fail("ledger not empty");
    return 0;
}
