// Files named in the load options: the scan of the raw options, the growth of
// the one block, the release of everything on each failure, the device-path
// route to another volume, and sizes and paths the firmware may get wrong.
#include "inputs/files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "efi/guids.h"
#include "firmware/memory.h"
#include "tests/sim/files.h"
#include "tests/sim/firmware.h"
#include "tests/sim/fixture.h"

namespace {

using namespace std::string_literals;
using sim::Bytes;
using sim::Call;

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;
constexpr uint64_t kNoCeiling = ~0ull;
constexpr uint64_t kUntouched = 0x5a5a5a5a5a5a5a5aull;

constexpr EFI_GUID kBootGuid = {
    0x1b2c3d4e, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x01}};
constexpr EFI_GUID kOtherGuid = {
    0x1b2c3d4e, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x02}};
const std::u16string kOther = u"VenHw(1b2c3d4e-1111-4222-8333-444455556602)";

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
    return b;
}

struct Result {
    EFI_STATUS status = EFI_SUCCESS;
    uint64_t address = kUntouched;
    uint64_t size = kUntouched;
};

int successes(const sim::Firmware& fw, Call c) {
    int n = 0;
    for (const sim::Record& r : fw.calls_of(c)) n += r.status == EFI_SUCCESS;
    return n;
}

// The image's own volume, a second volume that the text form kOther names,
// the text-to-path protocol (unless left out) and LocateDevicePath.
struct World {
    sim::RoutineFirmware fw;
    sim::FakeVolume boot;
    sim::FakeVolume other;
    sim::FakeTextToPath text;

    explicit World(bool with_text = true) {
        fw.loaded_image.DeviceHandle = boot.install(sim::vendor_hardware_node(kBootGuid));
        other.install(sim::vendor_hardware_node(kOtherGuid));
        text.nodes[kOther] = sim::vendor_hardware_node(kOtherGuid);
        if (with_text) text.install();
        sim::install_locate_device_path();
    }

    Result load(const std::u16string& options, const std::u16string& key = u"initrd=",
                uint64_t hard = kNoCeiling, uint64_t soft = kNoCeiling, int64_t size_bytes = -1) {
        fw.set_load_options(options, size_bytes);
        Result r;
        r.status = stub_read_files_from_option(&fw.loaded_image, key.data(),
                                               static_cast<int>(key.size() * 2), soft, hard,
                                               &r.address, &r.size);
        return r;
    }

    // The loaded bytes; the pages are given back.
    Bytes take(const Result& r) {
        if (r.status != EFI_SUCCESS) return {};
        const uint8_t* p = reinterpret_cast<const uint8_t*>(r.address);
        Bytes out(p, p + r.size);
        stub_release_pages(r.size, r.address);
        return out;
    }

    // Nothing held, every open handle closed, no misuse of the firmware.
    void expect_clean() const {
        sim::expect_clean(fw);
        EXPECT_EQ(boot.open_handles() + other.open_handles(), 0u);
        EXPECT_EQ(successes(fw, Call::OpenVolume) + successes(fw, Call::FileOpen),
                  fw.count(Call::FileClose));
        expect_file_closed_before_root();
    }

    // Each pass closes the file (the handle GetInfo was asked on), then the
    // root it was opened on; only the root when Open failed.
    void expect_file_closed_before_root() const {
        const std::vector<sim::Record>& log = fw.calls();
        for (size_t i = 0; i < log.size(); i++) {
            if (log[i].call != Call::FileOpen) continue;
            std::vector<uint64_t> want = {log[i].args[0]}, closed;
            for (size_t j = i + 1; j < log.size() && log[j].call != Call::FileOpen; j++) {
                if (log[j].call == Call::FileGetInfo) want.insert(want.begin(), log[j].args[0]);
                if (log[j].call == Call::FileClose) closed.push_back(log[j].args[0]);
            }
            EXPECT_EQ(closed, want) << fw.call_log();
        }
    }
};

std::string error_line(const std::string& text) { return "EFI stub: ERROR: " + text + "\r\n"; }

// Arranges that the text converts to the other volume's node, then this
// file-path node as given, then the end node.
std::function<void(World&)> converts_to(const std::u16string& text, const Bytes& file_node) {
    return [text, file_node](World& w) {
        w.text.answers[text] = sim::device_path({sim::vendor_hardware_node(kOtherGuid), file_node});
    };
}

// ---- The scan of the raw load options -----------------------------------------------

struct ScanCase {
    const char* what;
    std::u16string options;
    std::vector<std::u16string> opened;  // the names Open got, in order
    std::string data;                    // what was read, back to back
    std::u16string key = u"initrd=";
    int64_t size_bytes = -1;  // the options' byte count, when not all units
};

TEST(FilesScan, NamesFoundInTheRawOptions) {
    const std::u16string a255(255, u'a');
    const ScanCase cases[] = {
        {"one name", u"initrd=a", {u"a"}, "<a>"},
        {"two names, in order", u"initrd=b root=x initrd=a", {u"b", u"a"}, "<b><a>"},
        {"the key at the very end is not examined", u"root=x initrd=", {}, ""},
        {"inside a word", u"xinitrd=a", {u"a"}, "<a>"},
        {"inside quotes; a quote is part of the name", u"x=\"initrd=a\"", {u"a\""}, "<q>"},
        {"separators after the key skipped", u"initrd=//\\\\a", {u"a"}, "<a>"},
        {"inner slashes become backslashes", u"initrd=/dir/a", {u"dir\\a"}, "<dir-a>"},
        {"LF and U+0000 end a name", u"initrd=a\ninitrd=b\0initrd=a"s, {u"a", u"b", u"a"},
         "<a><b><a>"},
        {"TAB and CR do not", u"initrd=a\tb initrd=a\rb", {u"a\tb", u"a\rb"}, "<tab><cr>"},
        {"an empty name opens the root and adds nothing", u"initrd= initrd=a", {u"", u"a"},
         "<a>"},
        {"separators up to the end: an empty name, the last pass", u"initrd=//", {u""}, ""},
        {"only empty files", u"initrd=e initrd=e", {u"e", u"e"}, ""},
        {"300 units: cut at 255, the rest searched", u"initrd=" + a255 + u"initrd=b " +
                                                         std::u16string(36, u'z'),
         {a255, u"b"}, "<long><b>"},
        {"an odd last byte is ignored", u"initrd=ab", {u"a"}, "<a>", u"initrd=", 17},
        {"the key is the caller's", u"initrd=a dtb=b", {u"b"}, "<b>", u"dtb="},
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        w.boot.add(u"a", text_bytes("<a>"));
        w.boot.add(u"B", text_bytes("<b>"));  // FAT matches without case
        w.boot.add(u"dir\\a", text_bytes("<dir-a>"));
        w.boot.add(u"a\"", text_bytes("<q>"));
        w.boot.add(u"a\tb", text_bytes("<tab>"));
        w.boot.add(u"a\rb", text_bytes("<cr>"));
        w.boot.add(u"e", {});
        w.boot.add(a255, text_bytes("<long>"));

        const Result r = w.load(c.options, c.key, kNoCeiling, kNoCeiling, c.size_bytes);
        EXPECT_EQ(r.status, c.data.empty() ? EFI_NOT_READY : EFI_SUCCESS);
        EXPECT_EQ(w.boot.opened, c.opened);
        if (c.data.empty()) {
            EXPECT_EQ(r.address, 0u);
            EXPECT_EQ(r.size, 0u);
        }
        EXPECT_EQ(w.take(r), text_bytes(c.data));
        EXPECT_EQ(w.fw.console_text(), "");
        w.expect_clean();
    }
}

TEST(FilesScan, EmptyOptionsAndMissingOutPointers) {
    World w;
    w.boot.add(u"a", text_bytes("<a>"));
    struct Empty {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    for (const Empty& e : {Empty{"no bytes", {}}, Empty{"one byte", {'i'}}}) {
        SCOPED_TRACE(e.what);
        w.fw.set_load_options_bytes(e.bytes);
        Result r;
        EXPECT_EQ(stub_read_files_from_option(&w.fw.loaded_image, u"initrd=", 14, kNoCeiling,
                                              kNoCeiling, &r.address, &r.size),
                  EFI_NOT_READY);
        EXPECT_EQ(r.address, 0u);
        EXPECT_EQ(r.size, 0u);
    }
    // A size without options to go with it is no text either.
    w.fw.loaded_image.LoadOptions = nullptr;
    w.fw.loaded_image.LoadOptionsSize = 16;
    Result r;
    EXPECT_EQ(stub_read_files_from_option(&w.fw.loaded_image, u"initrd=", 14, kNoCeiling,
                                          kNoCeiling, &r.address, &r.size),
              EFI_NOT_READY);

    // A missing out pointer stops everything, and the other one keeps its value.
    w.fw.set_load_options(u"initrd=a");
    r = Result{};
    EXPECT_EQ(stub_read_files_from_option(&w.fw.loaded_image, u"initrd=", 14, kNoCeiling,
                                          kNoCeiling, nullptr, &r.size),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(stub_read_files_from_option(&w.fw.loaded_image, u"initrd=", 14, kNoCeiling,
                                          kNoCeiling, &r.address, nullptr),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(r.address, kUntouched);
    EXPECT_EQ(r.size, kUntouched);
    EXPECT_TRUE(w.fw.calls().empty()) << w.fw.call_log();
    w.expect_clean();
}

// ---- The block: growth, the reserved tail, the ceilings ------------------------------

// 40 KiB, then 30 KiB read in short pieces, then 20 KiB: the second file
// crosses the first 64 KiB and moves everything to one new 128 KiB block;
// the third fits its tail.
TEST(FilesBlock, GrowsOnceAcrossA64KiBBoundaryAndFillsTheTail) {
    World w;
    const Bytes a = pattern(40 * KiB, 1), b = pattern(30 * KiB, 2), c = pattern(20 * KiB, 3);
    w.boot.add(u"a", a);
    w.boot.add(u"b", b).chunk = 4097;
    w.boot.add(u"c", c);
    const uint64_t ceiling = w.fw.backed_base() + 16 * MiB - 1;

    const Result r = w.load(u"initrd=a initrd=b initrd=c", u"initrd=", ceiling);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.size, 90 * KiB);
    EXPECT_EQ(r.address % (64 * KiB), 0u);
    EXPECT_LE(r.address + 128 * KiB - 1, ceiling);
    // One allocation for the first file, one for the growth, none for the tail.
    EXPECT_EQ(w.fw.count(Call::AllocatePages), 2);
    for (const sim::Record& call : w.fw.calls_of(Call::AllocatePages))
        EXPECT_LE(call.args[3], ceiling);
    // The first block is gone: only the new one is held.
    ASSERT_EQ(w.fw.pages().size(), 1u);
    EXPECT_EQ(w.fw.pages()[0].start, r.address);
    EXPECT_EQ(w.fw.pages()[0].pages, 32u);
    EXPECT_EQ(w.fw.pages()[0].type, EfiLoaderData);
    EXPECT_EQ(w.fw.count(Call::FileRead), 1 + 8 + 1);

    Bytes expected = a;
    expected.insert(expected.end(), b.begin(), b.end());
    expected.insert(expected.end(), c.begin(), c.end());
    EXPECT_EQ(w.take(r), expected);
    w.expect_clean();
}

// Below the soft ceiling first; only running out there tries the hard one.
TEST(FilesBlock, SoftCeilingFirst) {
    struct Case {
        const char* what;
        uint64_t soft_above_base;  // the soft ceiling, as backed_base() + this - 1
        EFI_STATUS injected;       // into the first AllocatePages, or success
        EFI_STATUS status;
        int allocations;
    };
    const Case cases[] = {
        {"room below the soft ceiling", 8 * MiB, EFI_SUCCESS, EFI_SUCCESS, 1},
        {"none below it: the hard ceiling", 0, EFI_SUCCESS, EFI_SUCCESS, 2},
        {"another error is final", 8 * MiB, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        w.boot.add(u"a", pattern(100, 9));
        if (c.injected != EFI_SUCCESS) w.fw.fail(Call::AllocatePages, c.injected);
        const uint64_t soft = w.fw.backed_base() + c.soft_above_base - 1;
        const Result r = w.load(u"initrd=a", u"initrd=", w.fw.backed_base() + 32 * MiB - 1, soft);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(w.fw.count(Call::AllocatePages), c.allocations);
        if (r.status == EFI_SUCCESS && c.allocations == 1)
            EXPECT_LE(r.address + 64 * KiB - 1, soft);
        EXPECT_EQ(w.take(r).size(), r.status == EFI_SUCCESS ? 100u : 0u);
        w.expect_clean();
    }
}

// ---- Failures: everything released, every handle closed ---------------------------------

struct FailureCase {
    const char* what;
    std::function<void(World&)> arrange;
    EFI_STATUS status;
    std::string message;
    std::u16string options = u"initrd=a initrd=b";
};

// The outcome of a failing call: its status and message, the out values as
// they were, nothing held.
void expect_failure(const FailureCase& c, bool with_text = true) {
    SCOPED_TRACE(c.what);
    World w(with_text);
    w.boot.add(u"a", pattern(40 * KiB, 1));
    w.boot.add(u"b", pattern(40 * KiB, 2));
    w.other.add(u"x", pattern(10, 3));
    c.arrange(w);
    const Result r = w.load(c.options);
    EXPECT_EQ(r.status, c.status) << sim::status_name(r.status);
    EXPECT_EQ(r.address, kUntouched);
    EXPECT_EQ(r.size, kUntouched);
    EXPECT_EQ(w.fw.console_text(), c.message);
    w.expect_clean();
}

TEST(FilesFailure, OnTheSecondFileEverythingIsReleased) {
    const FailureCase cases[] = {
        // Each step's status comes back as the firmware gave it: two of each.
        {"Open", [](World& w) { w.fw.fail(Call::FileOpen, EFI_NOT_FOUND, 2); }, EFI_NOT_FOUND,
         error_line("Failed to open file: b")},
        {"Open denied", [](World& w) { w.fw.fail(Call::FileOpen, EFI_ACCESS_DENIED, 2); },
         EFI_ACCESS_DENIED, error_line("Failed to open file: b")},
        {"GetInfo", [](World& w) { w.fw.fail(Call::FileGetInfo, EFI_DEVICE_ERROR, 2); },
         EFI_DEVICE_ERROR, error_line("Failed to get file info")},
        // A record larger than the buffer: there is no second try.
        {"GetInfo too small",
         [](World& w) { w.fw.fail(Call::FileGetInfo, EFI_BUFFER_TOO_SMALL, 2); },
         EFI_BUFFER_TOO_SMALL, error_line("Failed to get file info")},
        {"allocation", [](World& w) { w.fw.fail(Call::AllocatePages, EFI_OUT_OF_RESOURCES, 2); },
         EFI_OUT_OF_RESOURCES, error_line("Failed to allocate memory for files")},
        {"Read error", [](World& w) { w.fw.fail(Call::FileRead, EFI_DEVICE_ERROR, 2); },
         EFI_DEVICE_ERROR, error_line("Failed to read file")},
        {"Read without medium", [](World& w) { w.fw.fail(Call::FileRead, EFI_NO_MEDIA, 2); },
         EFI_NO_MEDIA, error_line("Failed to read file")},
        // The file ends before the size it was listed with: no endless wait.
        {"zero-byte Read", [](World& w) { w.boot.files[u"b"].reported_size = 40 * KiB + 1; },
         EFI_END_OF_FILE, error_line("Failed to read file")},
        {"the image's volume has no file system",
         [](World& w) { w.fw.loaded_image.DeviceHandle = w.fw.new_handle(); }, EFI_UNSUPPORTED,
         error_line("Failed to handle fs_proto")},
        {"the image's volume does not open",
         [](World& w) { w.fw.fail(Call::OpenVolume, EFI_MEDIA_CHANGED, 2); }, EFI_MEDIA_CHANGED,
         error_line("Failed to open volume")},
    };
    for (const FailureCase& c : cases) expect_failure(c);
}

// A file system that reports sizes no block can hold, a Read that claims more
// than it was asked for, and a converted path whose file node cannot fit the
// name field: each fails the step it hits, never writes past the block.
TEST(FilesFailure, HostileSizesAndNodes) {
    const std::string alloc = error_line("Failed to allocate memory for files");
    const std::string node = "EFI stub: WARNING: Unexpected device path node type: (4, 4)\r\n";
    auto size_of_b = [](uint64_t size) {
        return [size](World& w) { w.boot.files[u"b"].reported_size = size; };
    };
    const std::u16string via_node = u"initrd=a initrd=" + kOther + u"/x";
    auto node_of_b = [](const Bytes& file_node) { return converts_to(kOther + u"/x", file_node); };
    Bytes name256(4 + 512);
    name256[0] = 4, name256[1] = 4, name256[2] = 4, name256[3] = 2;  // Length 516
    for (size_t i = 4; i < name256.size(); i += 2) name256[i] = 'n';
    Bytes name257 = sim::file_path_node(std::u16string(256, u'n'));  // Length 518

    const FailureCase cases[] = {
        {"FileSize 2^64 - 1", size_of_b(~0ull), EFI_OUT_OF_RESOURCES, alloc},
        {"sum wraps", size_of_b(0 - 35 * KiB), EFI_OUT_OF_RESOURCES, alloc},
        {"rounded sum wraps", size_of_b(0 - 64 * KiB - 40 * KiB + 1), EFI_OUT_OF_RESOURCES,
         alloc},
        {"more than 2^48 in all", size_of_b((1ull << 48) - 40 * KiB + 1), EFI_OUT_OF_RESOURCES,
         alloc},
        {"Read claims a byte more", [](World& w) { w.boot.files[u"b"].over_report = 1; },
         EFI_PROTOCOL_ERROR, error_line("Failed to read file")},
        {"Read in pieces claims a byte more each",
         [](World& w) {
             w.boot.files[u"b"].chunk = 1000;
             w.boot.files[u"b"].over_report = 1;
         },
         EFI_PROTOCOL_ERROR, error_line("Failed to read file")},
        {"node Length 0", node_of_b({4, 4, 0, 0, 'x', 0, 0, 0}), EFI_LOAD_ERROR, node, via_node},
        {"node Length 3", node_of_b({4, 4, 3, 0, 'x', 0, 0, 0}), EFI_LOAD_ERROR, node, via_node},
        {"node Length far past its bytes", node_of_b({4, 4, 0xff, 0xff, 'x', 0, 0, 0}),
         EFI_LOAD_ERROR, node, via_node},
        {"node name of 256 units: no room for its end", node_of_b(name256), EFI_LOAD_ERROR, node,
         via_node},
        {"node larger than the name field", node_of_b(name257), EFI_LOAD_ERROR, node, via_node},
    };
    for (const FailureCase& c : cases) expect_failure(c);
}

// ---- Which volume ------------------------------------------------------------------------

struct RouteCase {
    const char* what;
    std::u16string options;
    std::function<void(World&)> arrange;
    EFI_STATUS status;
    std::string data;
    std::string console;
    std::vector<std::u16string> boot_opened, other_opened;
    bool with_text = true;
};

TEST(FilesRoute, TextDevicePathOrTheImagesVolume) {
    const std::string open_volume = error_line("Failed to open volume");
    const std::string not_found_as_text =
        error_line("Failed to open file: VenHw(1b2c3d4e-1111-4222-8333-444455556602)\\\\dir\\f");
    auto none = [](World&) {};
    const RouteCase cases[] = {
        {"a text path names the other volume", u"dtb=" + kOther + u"/\\dir\\f", none,
         EFI_SUCCESS, "<other-f>", "", {}, {u"\\dir\\f"}},
        {"a plain path names no volume: the image's own", u"dtb=dir/f", none, EFI_SUCCESS,
         "<boot-f>", "", {u"dir\\f"}, {}},
        {"no text-to-path protocol: the image's own", u"dtb=a dtb=dir/f", none, EFI_SUCCESS,
         "<a><boot-f>", "", {u"a", u"dir\\f"}, {}, false},
        {"the conversion fails: the image's own", u"dtb=dir/f",
         [](World& w) { w.text.answers[u"dir/f"] = std::nullopt; }, EFI_SUCCESS, "<boot-f>", "",
         {u"dir\\f"}, {}},
        {"a path naming only a volume", u"dtb=a dtb=" + kOther, none, EFI_LOAD_ERROR, "",
         "EFI stub: WARNING: Unexpected device path node type: (7f, ff)\r\n", {u"a"}, {}},
        {"LocateDevicePath fails: the text as a name on the image's volume",
         u"dtb=" + kOther + u"/\\dir\\f",
         [](World& w) { w.fw.fail(Call::LocateDevicePath, EFI_DEVICE_ERROR); }, EFI_NOT_FOUND,
         "", not_found_as_text, {kOther + u"\\\\dir\\f"}, {}},
        {"HandleProtocol fails: the same", u"dtb=" + kOther + u"/\\dir\\f",
         [](World& w) { w.fw.fail(Call::HandleProtocol, EFI_UNSUPPORTED); }, EFI_NOT_FOUND, "",
         not_found_as_text, {kOther + u"\\\\dir\\f"}, {}},
        {"its OpenVolume answers not found: the node's name on the image's volume",
         u"dtb=" + kOther + u"/\\dir\\f",
         [](World& w) { w.fw.fail(Call::OpenVolume, EFI_NOT_FOUND); }, EFI_SUCCESS, "<boot-f>",
         open_volume, {u"\\dir\\f"}, {}},
        {"its OpenVolume answers unsupported: the same", u"dtb=" + kOther + u"/\\dir\\f",
         [](World& w) { w.fw.fail(Call::OpenVolume, EFI_UNSUPPORTED); }, EFI_SUCCESS, "<boot-f>",
         open_volume, {u"\\dir\\f"}, {}},
        {"its OpenVolume fails otherwise", u"dtb=a dtb=" + kOther + u"/\\dir\\f",
         [](World& w) { w.fw.fail(Call::OpenVolume, EFI_DEVICE_ERROR, 2); }, EFI_DEVICE_ERROR,
         "", open_volume, {u"a"}, {}},
        {"a node name of 255 units fits", u"dtb=" + kOther + u"/n",
         converts_to(kOther + u"/n", sim::file_path_node(std::u16string(255, u'n'))), EFI_SUCCESS,
         "<n255>", "", {}, {std::u16string(255, u'n')}},
        {"a node name without its U+0000 ends with the node", u"dtb=" + kOther + u"/y",
         converts_to(kOther + u"/y", {4, 4, 6, 0, 'x', 0}), EFI_SUCCESS, "<x>", "", {}, {u"x"}},
    };
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(c.what);
        World w(c.with_text);
        w.boot.add(u"a", text_bytes("<a>"));
        w.boot.add(u"dir\\f", text_bytes("<boot-f>"));
        w.other.add(u"dir\\f", text_bytes("<other-f>"));
        w.other.add(u"x", text_bytes("<x>"));
        w.other.add(std::u16string(255, u'n'), text_bytes("<n255>"));
        c.arrange(w);
        const Result r = w.load(c.options, u"dtb=");
        EXPECT_EQ(r.status, c.status) << sim::status_name(r.status);
        EXPECT_EQ(w.boot.opened, c.boot_opened);
        EXPECT_EQ(w.other.opened, c.other_opened);
        EXPECT_EQ(w.fw.console_text(), c.console);
        EXPECT_EQ(w.take(r), text_bytes(c.data));
        // Each converted path is freed as the conversion returned it (the
        // ledger would hold it, or the sim report a free of a remainder).
        w.expect_clean();
    }
}

// The text-to-path interface is looked up once for the boot; a failed
// lookup is tried again on the next pass.
TEST(FilesRoute, TextToPathInterfaceIsKept) {
    auto lookups = [](const sim::Firmware& fw) {
        int n = 0;
        for (const sim::Record& r : fw.calls_of(Call::LocateProtocol))
            n += r.args[0] == EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID.Data1;
        return n;
    };
    {
        World w;
        w.boot.add(u"a", text_bytes("<a>"));
        EXPECT_EQ(w.take(w.load(u"dtb=a dtb=a", u"dtb=")), text_bytes("<a><a>"));
        EXPECT_EQ(w.take(w.load(u"dtb=a", u"dtb=")), text_bytes("<a>"));
        EXPECT_EQ(lookups(w.fw), 1);
        EXPECT_EQ(w.fw.count(Call::ConvertTextToDevicePath), 3);
        w.expect_clean();
    }
    World w;
    w.boot.add(u"a", text_bytes("<a>"));
    w.fw.fail(Call::LocateProtocol, EFI_NOT_FOUND);
    EXPECT_EQ(w.take(w.load(u"dtb=a dtb=a", u"dtb=")), text_bytes("<a><a>"));
    EXPECT_EQ(lookups(w.fw), 2);
    EXPECT_EQ(w.fw.count(Call::ConvertTextToDevicePath), 1);
    w.expect_clean();
}

}  // namespace
