// Decompression of the payload into the kernel's pages, cache maintenance,
// memory attributes, and how the entry unwinds when a step fails.
#include <gtest/gtest.h>


#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "efi/guids.h"
#include "efi/protocols.h"
#include "firmware/console.h"
#include "firmware/system_table.h"
#include "image/unpack.h"
#include "testkernel/pattern.h"
#include "tests/sim/cpu_fake.h"
#include "tests/sim/firmware.h"
#include "tests/sim/fixture.h"
#include "tests/sim/frame.h"
#include "tests/sim/kernel_fake.h"
#include "tests/sim/memory_attributes.h"
#include "tests/sim/payload_fake.h"

extern "C" EFI_STATUS stub_unpack_and_boot(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table);

namespace {

using sim::Call;
using sim::CpuEvent;
using sim::CpuOp;

constexpr uint64_t kWorkspacePages = 32;  // 95,968 bytes in whole 64 KiB
constexpr uint8_t kUntouched = 0xee;

// The test kernel's data: literals, near and far matches, runs, a raw and
// an RLE stretch.
const std::vector<uint8_t>& pattern() {
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> d(TK_PATTERN_SIZE);
        tk_pattern_fill(d.data());
        return d;
    }();
    return data;
}

// One frame as the packer makes it.
std::vector<uint8_t> compress(const uint8_t* content, size_t size) {
    std::vector<uint8_t> frame = sim::packed_frame(content, size);
    EXPECT_FALSE(frame.empty());
    return frame;
}

std::string describe(const std::vector<CpuEvent>& events) {
    static const char* const names[] = {"DC CIVAC", "IC IALLUIS", "DSB ISH", "ISB"};
    std::string s;
    char b[96];
    for (const CpuEvent& e : events) {
        if (e.op == CpuOp::DcCivac)
            std::snprintf(b, sizeof b, "DC CIVAC 0x%llx x%llu step %llu; ",
                          (unsigned long long)e.address, (unsigned long long)e.count,
                          (unsigned long long)e.stride);
        else
            std::snprintf(b, sizeof b, "%s; ", names[static_cast<int>(e.op)]);
        s += b;
    }
    return s;
}

// The cleans, and the decompressor's stores, complete before the instruction
// caches are invalidated; then that completes and the pipeline refetches.
const std::vector<CpuEvent> kClosing = {
    {CpuOp::DsbIsh}, {CpuOp::IcIalluis}, {CpuOp::DsbIsh}, {CpuOp::Isb}};

std::vector<CpuEvent> cleaned_then_closing(uint64_t base, uint64_t lines, uint64_t line) {
    std::vector<CpuEvent> v = {{CpuOp::DcCivac, base, lines, line}};
    v.insert(v.end(), kClosing.begin(), kClosing.end());
    return v;
}

// ---- The memory-attribute protocol's calls, from the firmware's log --------------

enum class AttrOp { Get, Set, Clear };

struct AttrCall {
    AttrOp op;
    uint64_t base;
    uint64_t length;
    uint64_t attributes;  // Get: none (0)
    bool operator==(const AttrCall&) const = default;
};

std::vector<AttrCall> attribute_calls(const sim::Firmware& fw) {
    std::vector<AttrCall> out;
    for (const sim::Record& r : fw.calls()) {
        if (r.call == Call::GetMemoryAttributes) out.push_back({AttrOp::Get, r.args[0], r.args[1], 0});
        if (r.call == Call::SetMemoryAttributes)
            out.push_back({AttrOp::Set, r.args[0], r.args[1], r.args[2]});
        if (r.call == Call::ClearMemoryAttributes)
            out.push_back({AttrOp::Clear, r.args[0], r.args[1], r.args[2]});
    }
    return out;
}

std::string describe(const std::vector<AttrCall>& calls) {
    static const char* const names[] = {"Get", "Set", "Clear"};
    std::string s;
    char b[96];
    for (const AttrCall& c : calls) {
        std::snprintf(b, sizeof b, "%s(0x%llx, 0x%llx, 0x%llx); ", names[static_cast<int>(c.op)],
                      (unsigned long long)c.base, (unsigned long long)c.length,
                      (unsigned long long)c.attributes);
        s += b;
    }
    return s;
}

// ---- Fixture -----------------------------------------------------------------

struct Unpack : ::testing::Test {
    sim::RoutineFirmware fw;
    std::vector<uint8_t> block;  // the frame as the image would carry it
    std::vector<std::string> expected_errors;

    void TearDown() override { EXPECT_EQ(fw.errors(), expected_errors); }

    // The payload seam: this frame, the size word, the code length.
    void carry(std::vector<uint8_t> frame, uint32_t size_word, uint32_t code_length) {
        block = std::move(frame);
        sim::payload() = {block.data(), block.size(), size_word, code_length};
    }
    void carry_content(const uint8_t* content, size_t size, uint32_t code_length) {
        carry(compress(content, size), static_cast<uint32_t>(size), code_length);
    }

    // Kernel pages as the placement would give them, and 64 KiB more to
    // show any write past the capacity; every byte marked.
    uint64_t kernel_pages(uint64_t bytes) {
        EFI_PHYSICAL_ADDRESS a = 0;
        EXPECT_EQ(fw.bs.AllocatePages(AllocateAnyPages, EfiLoaderCode, span(bytes) / 4096, &a),
                  EFI_SUCCESS);
        std::memset(reinterpret_cast<void*>(a), kUntouched, span(bytes));
        return a;
    }
    void release_kernel(uint64_t at, uint64_t bytes) {
        EXPECT_EQ(fw.bs.FreePages(at, span(bytes) / 4096), EFI_SUCCESS);
    }
    static uint64_t span(uint64_t bytes) { return (bytes + 0xffff) / 0x10000 * 0x10000 + 0x10000; }
    // The first byte after `from` that is not the mark, or `to`.
    static uint64_t first_written(uint64_t kernel, uint64_t from, uint64_t to) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(kernel);
        while (from < to && p[from] == kUntouched) from++;
        return from;
    }

    void install_memory_attributes(uint64_t image_attributes) {
        attributes.attributes = image_attributes;
        attributes.install(fw);
    }
    sim::MemoryAttributes attributes;

    // Index in the call log of the first call of c at or after from, or -1.
    int index_of(Call c, size_t from = 0) const {
        for (size_t i = from; i < fw.calls().size(); i++)
            if (fw.calls()[i].call == c) return static_cast<int>(i);
        return -1;
    }
};

// ---- Decompression ---------------------------------------------------------------

// A real frame lands in the pages exactly, the workspace is taken as
// loader-data pages and given back at once, and only the code is cleaned.
TEST_F(Unpack, RealFrameIntoKernelPages) {
    const std::vector<uint8_t>& content = pattern();
    const uint32_t code_length = 0x200000;
    carry_content(content.data(), content.size(), code_length);

    uint64_t size = 0;
    ASSERT_EQ(stub_unpack_prepare(&size), EFI_SUCCESS);
    EXPECT_EQ(size, content.size());
    // What stays taken once the allocator has given its alignment slack back.
    const uint64_t workspace = stub_unpack_workspace;
    EXPECT_EQ(workspace % 8, 0u);
    ASSERT_EQ(fw.pages().size(), 1u) << fw.describe_ledger();
    EXPECT_EQ(fw.pages()[0].start, workspace);
    EXPECT_EQ(fw.pages()[0].pages, kWorkspacePages);
    EXPECT_EQ(fw.pages()[0].type, EfiLoaderData);
    const size_t slack_frees = fw.calls_of(Call::FreePages).size();

    const uint64_t kernel = kernel_pages(size);
    sim::cpu().events.clear();
    ASSERT_EQ(stub_unpack_image(kernel, size), EFI_SUCCESS);

    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(kernel), content.data(), size), 0);
    EXPECT_EQ(first_written(kernel, size, span(size)), span(size)) << "written past the image";

    std::vector<sim::Record> freed = fw.calls_of(Call::FreePages);
    freed.erase(freed.begin(), freed.begin() + static_cast<long>(slack_frees));
    ASSERT_EQ(freed.size(), 1u);
    EXPECT_EQ(freed[0].args[0], workspace);
    EXPECT_EQ(freed[0].args[1], kWorkspacePages);
    EXPECT_EQ(sim::cpu().events, cleaned_then_closing(kernel, code_length / 64, 64))
        << describe(sim::cpu().events);
    EXPECT_EQ(fw.console_text(), "");

    release_kernel(kernel, size);
    EXPECT_TRUE(fw.ledger_empty()) << fw.describe_ledger();
}

// The protection step gets the payload's code length and the image's size in
// whole pages: the firmware refuses anything else, and the image's last page
// lies inside the kernel's 64 KiB units.
TEST_F(Unpack, ProtectionFollowsTheCacheWork) {
    std::vector<uint8_t> content(pattern().begin(), pattern().begin() + 0x30010);
    carry_content(content.data(), content.size(), 0x10000);
    install_memory_attributes(EFI_MEMORY_WB);

    uint64_t size = 0;
    ASSERT_EQ(stub_unpack_prepare(&size), EFI_SUCCESS);
    const uint64_t kernel = kernel_pages(size);
    ASSERT_EQ(stub_unpack_image(kernel, size), EFI_SUCCESS);

    const std::vector<AttrCall> expected = {
        {AttrOp::Get, kernel, 0x31000, 0},
        {AttrOp::Set, kernel, 0x10000, EFI_MEMORY_RO},
        {AttrOp::Set, kernel + 0x10000, 0x21000, EFI_MEMORY_XP},
    };
    EXPECT_EQ(attribute_calls(fw), expected) << describe(attribute_calls(fw));
    EXPECT_EQ(fw.console_text(), "");
    release_kernel(kernel, size);
    EXPECT_TRUE(fw.ledger_empty()) << fw.describe_ledger();
}

struct Broken {
    const char* name;
    void (*spoil)(std::vector<uint8_t>& frame, uint32_t& size_word);
    int32_t code;
};

// Each failure gives the library's code in the message and EFI_LOAD_ERROR;
// the workspace is already back with the firmware when the message is
// written, and nothing is cleaned, protected, or written past the capacity.
TEST_F(Unpack, DecoderErrors) {
    const Broken cases[] = {
        {"content checksum wrong",
         [](std::vector<uint8_t>& f, uint32_t&) { f[f.size() - 4] ^= 0x01; }, 22},
        {"content larger than the size word",
         [](std::vector<uint8_t>&, uint32_t& size) { size -= 0x10000; }, 70},
        {"not a frame",
         [](std::vector<uint8_t>& f, uint32_t&) {
             for (size_t i = 0; i < f.size(); i++) f[i] = static_cast<uint8_t>(i * 37 + 11);
         },
         10},
        {"frame cut short", [](std::vector<uint8_t>& f, uint32_t&) { f.resize(f.size() / 2); },
         72},
    };
    const std::vector<uint8_t> content(pattern().begin(), pattern().begin() + 0x40000);
    const std::vector<uint8_t> good = compress(content.data(), content.size());
    install_memory_attributes(0);

    for (const Broken& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> frame = good;
        uint32_t size_word = static_cast<uint32_t>(content.size());
        c.spoil(frame, size_word);
        carry(frame, size_word, 0x10000);
        fw.clear_console();
        sim::cpu().events.clear();
        const size_t log_start = fw.calls().size();

        uint64_t size = 0;
        ASSERT_EQ(stub_unpack_prepare(&size), EFI_SUCCESS);
        const uint64_t workspace = stub_unpack_workspace;
        const uint64_t kernel = kernel_pages(size);
        const size_t unpack_start = fw.calls().size();  // past the allocator's slack frees
        EXPECT_EQ(stub_unpack_image(kernel, size), EFI_LOAD_ERROR);

        EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: ZSTD-decompression failed with status " +
                                         std::to_string(c.code) + "\r\n");
        const int freed = index_of(Call::FreePages, unpack_start);
        ASSERT_GE(freed, 0);
        EXPECT_EQ(fw.calls()[freed].args[0], workspace);
        EXPECT_LT(freed, index_of(Call::OutputString, log_start));
        EXPECT_EQ(index_of(Call::LocateProtocol, log_start), -1);
        EXPECT_TRUE(sim::cpu().events.empty()) << describe(sim::cpu().events);
        EXPECT_EQ(first_written(kernel, size, span(size)), span(size))
            << "written past the capacity";

        ASSERT_EQ(fw.pages().size(), 1u) << fw.describe_ledger();  // the kernel's, for the entry
        release_kernel(kernel, size);
    }
    EXPECT_TRUE(attribute_calls(fw).empty());
    EXPECT_TRUE(fw.ledger_empty()) << fw.describe_ledger();
}

// A workspace the library refuses yields no context: a failed decompression,
// not a decode through a null context. A misaligned one is the only such
// workspace a test can hand it; the firmware rejects freeing that address.
TEST_F(Unpack, RefusedWorkspaceIsAFailure) {
    const std::vector<uint8_t> content(pattern().begin(), pattern().begin() + 0x10000);
    carry_content(content.data(), content.size(), 0x10000);
    EFI_PHYSICAL_ADDRESS pages = 0;
    ASSERT_EQ(fw.bs.AllocatePages(AllocateAnyPages, EfiLoaderData, kWorkspacePages, &pages),
              EFI_SUCCESS);
    stub_unpack_workspace = pages + 4;
    const uint64_t kernel = kernel_pages(content.size());

    EXPECT_EQ(stub_unpack_image(kernel, content.size()), EFI_LOAD_ERROR);
    EXPECT_EQ(fw.console_text(),
              "EFI stub: ERROR: ZSTD-decompression failed with status 66\r\n");
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(kernel)[0], kUntouched);
    EXPECT_TRUE(sim::cpu().events.empty());
    const std::vector<sim::Record> freed = fw.calls_of(Call::FreePages);
    ASSERT_EQ(freed.size(), 1u);
    EXPECT_EQ(freed[0].args[0], pages + 4);
    expected_errors = {"FreePages with a bad range"};

    release_kernel(kernel, content.size());
    EXPECT_EQ(fw.bs.FreePages(pages, kWorkspacePages), EFI_SUCCESS);
    EXPECT_TRUE(fw.ledger_empty()) << fw.describe_ledger();
}

// ---- Cache maintenance --------------------------------------------------------

struct CacheCase {
    const char* name;
    uint64_t ctr;
    uint64_t clidr;
    uint64_t line;  // bytes per cleaned line; 0: nothing cleaned
};

TEST_F(Unpack, CacheRegistersDecideTheClean) {
    const CacheCase cases[] = {
        {"Cortex-A57", 0x8444c004, 0x0a200023, 64},
        {"32-byte lines", 0x8443c004, 0x0a200023, 32},
        {"128-byte lines", 0x8445c004, 0x0a200023, 128},
        {"2 KiB lines", 0x8449c004, 0x0a200023, 2048},
        {"only LoUU", 0x8444c004, 0x0a000023, 64},
        {"only LoUIS", 0x8444c004, 0x02200023, 64},
        {"IDC set", 0x9444c004, 0x0a200023, 0},
        {"LoC 0", 0x8444c004, 0x08200023, 0},
        {"LoUIS and LoUU 0", 0x8444c004, 0x02000023, 0},
        {"no cache levels", 0x8444c004, 0x00000000, 0},
    };
    const uint64_t base = 0x40000000;  // only addresses are recorded
    const uint32_t code_length = 0x20000;
    sim::payload().code_length = code_length;
    for (const CacheCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::cpu().ctr_el0 = c.ctr;
        sim::cpu().clidr_el1 = c.clidr;
        sim::cpu().events.clear();
        stub_sync_caches_after_unpack(base, 0x50000);
        const std::vector<CpuEvent> expected =
            c.line ? cleaned_then_closing(base, code_length / c.line, c.line) : kClosing;
        EXPECT_EQ(sim::cpu().events, expected) << describe(sim::cpu().events);
    }
    // No memory-attribute protocol: located, and nothing more.
    EXPECT_EQ(fw.count(Call::LocateProtocol), 10);
    EXPECT_EQ(fw.console_text(), "");
}

// ---- Memory attributes ----------------------------------------------------------

struct AttrCase {
    const char* name;
    bool present;
    uint64_t image_attributes;
    Call failing;  // the protocol member that fails, Count for none
    int nth;       // its 1-based call
    std::vector<AttrCall> calls;
    const char* console;
};

// Each case on its own firmware, with or without the protocol. The image is
// the built-in kernel's size, which is not whole pages: the lengths asked for
// are, as the firmware demands.
TEST(Protection, MemoryAttributeProtocol) {
    const uint64_t b = 0x80000000, size = 0x618010, pages = 0x619000, code = 0x610000;
    const AttrCall get{AttrOp::Get, b, pages, 0};
    const AttrCall ro{AttrOp::Set, b, code, EFI_MEMORY_RO};
    const AttrCall x{AttrOp::Clear, b, code, EFI_MEMORY_XP};
    const AttrCall nx{AttrOp::Set, b + code, pages - code, EFI_MEMORY_XP};
    const Call none = Call::Count, get_call = Call::GetMemoryAttributes,
               set_call = Call::SetMemoryAttributes, clear_call = Call::ClearMemoryAttributes;
    const AttrCase cases[] = {
        {"absent", false, 0, none, 0, {}, ""},
        {"image executable", true, EFI_MEMORY_WB, none, 0, {get, ro, nx}, ""},
        {"image non-executable", true, EFI_MEMORY_WB | EFI_MEMORY_XP, none, 0, {get, ro, x}, ""},
        {"attributes unreadable", true, 0, get_call, 1, {get},
         "EFI stub: WARNING: Failed to retrieve memory attributes for image region: "
         "0x8000000000000007\r\n"},
        {"read-only fails, executable image", true, 0, set_call, 1, {get, ro},
         "EFI stub: WARNING: Failed to remap code region read-only\r\n"},
        {"read-only fails, non-executable image", true, EFI_MEMORY_XP, set_call, 1, {get, ro},
         "EFI stub: WARNING: Failed to remap code region read-only\r\n"},
        {"executable fails", true, EFI_MEMORY_XP, clear_call, 1, {get, ro, x},
         "EFI stub: WARNING: Failed to remap code region executable\r\n"},
        {"non-executable fails", true, 0, set_call, 2, {get, ro, nx},
         "EFI stub: WARNING: Failed to remap data region non-executable\r\n"},
    };
    for (const AttrCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::RoutineFirmware fw;
        sim::MemoryAttributes memory;
        memory.attributes = c.image_attributes;
        if (c.present) memory.install(fw);
        if (c.failing != none) fw.fail(c.failing, EFI_DEVICE_ERROR, c.nth);

        stub_protect_image_ranges(b, size, code);
        EXPECT_EQ(attribute_calls(fw), c.calls) << describe(attribute_calls(fw));
        EXPECT_EQ(fw.console_text(), c.console);
        EXPECT_TRUE(fw.errors().empty());
    }
}

// An image of whole pages is asked for as it is; one at the top of the 32-bit
// size rounds up without wrapping.
TEST(Protection, LengthsInWholePages) {
    struct Case {
        uint32_t size, code;
        uint64_t pages;
    };
    const Case cases[] = {{0x50000, 0x30000, 0x50000},
                          {0x30001, 0x30000, 0x31000},
                          {0xfffff001, 0x10000, 0x100000000ull}};
    const uint64_t b = 0x80000000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        sim::RoutineFirmware fw;
        sim::MemoryAttributes memory;
        memory.install(fw);
        stub_protect_image_ranges(b, c.size, c.code);
        const std::vector<AttrCall> want = {{AttrOp::Get, b, c.pages, 0},
                                            {AttrOp::Set, b, c.code, EFI_MEMORY_RO},
                                            {AttrOp::Set, b + c.code, c.pages - c.code, EFI_MEMORY_XP}};
        EXPECT_EQ(attribute_calls(fw), want) << describe(attribute_calls(fw));
        EXPECT_EQ(fw.console_text(), "");
    }
}

TEST_F(Unpack, LocateFailureMeansNoProtection) {
    install_memory_attributes(0);
    fw.fail(Call::LocateProtocol, EFI_DEVICE_ERROR);
    stub_protect_image_ranges(0x80000000, 0x50000, 0x30000);
    EXPECT_TRUE(attribute_calls(fw).empty());
    EXPECT_EQ(fw.console_text(), "");
}

// ---- The entry's unwinding ----------------------------------------------------------

struct Release {
    Call call;
    uint64_t pages;  // FreePages: its page count
    bool operator==(const Release&) const = default;
};

struct EntryCase {
    const char* name;
    void (*setup)(sim::Firmware& fw, std::vector<uint8_t>& frame);
    EFI_STATUS status;            // 0: whatever the common boot sequence returns
    const char* console;          // nullptr: the messages of other parts
    std::vector<Release> last;    // the attempt's final calls: its releases
};

// A failure at each step returns that step's status and leaves nothing of
// the attempt: no workspace, no kernel pages, no command line; what was
// taken is released in reverse order, the command line last.
TEST(Entry, UnwindsEachFailingStep) {
    constexpr uint64_t kKernelPages = 0x50000 / 4096;
    const Release workspace{Call::FreePages, kWorkspacePages};
    const Release kernel{Call::FreePages, kKernelPages};
    const Release command_line{Call::FreePool, 0};
    const EntryCase cases[] = {
        {"loaded image",
         [](sim::Firmware& f, std::vector<uint8_t>&) {
             f.fail(Call::HandleProtocol, EFI_UNSUPPORTED);
         },
         EFI_UNSUPPORTED, "EFI stub: ERROR: Failed to locate parent's loaded image protocol\r\n",
         {}},
        {"command line",
         [](sim::Firmware& f, std::vector<uint8_t>&) {
             f.fail(Call::AllocatePool, EFI_OUT_OF_RESOURCES);
         },
         EFI_OUT_OF_RESOURCES, nullptr, {}},
        {"workspace",
         [](sim::Firmware& f, std::vector<uint8_t>&) {
             f.fail(Call::AllocatePages, EFI_OUT_OF_RESOURCES);
         },
         EFI_OUT_OF_RESOURCES, "", {command_line}},
        {"placement",
         [](sim::Firmware& f, std::vector<uint8_t>&) {
             f.fail(Call::AllocatePages, EFI_OUT_OF_RESOURCES, 2);
         },
         EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: Failed to allocate memory\r\n",
         {workspace, command_line}},
        {"decompression",
         [](sim::Firmware&, std::vector<uint8_t>& frame) { frame[frame.size() - 4] ^= 0x80; },
         EFI_LOAD_ERROR, "EFI stub: ERROR: ZSTD-decompression failed with status 22\r\n",
         {kernel, command_line}},
        // The final map cannot be read: the handover fails before the exit.
        {"common boot sequence",
         [](sim::Firmware& f, std::vector<uint8_t>&) { f.fail(Call::GetMemoryMap, EFI_DEVICE_ERROR, 3); },
         EFI_LOAD_ERROR, nullptr, {kernel, command_line}},
    };
    const std::vector<uint8_t> content(pattern().begin(), pattern().begin() + 0x50000);
    const std::vector<uint8_t> good = compress(content.data(), content.size());

    for (const EntryCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Firmware fw;  // a fresh firmware and freshly loaded globals for each attempt
        std::vector<uint8_t> frame = good;
        c.setup(fw, frame);
        sim::payload() = {frame.data(), frame.size(), static_cast<uint32_t>(content.size()),
                          0x20000};

        ASSERT_EQ(stub_system_table_ref, nullptr);
        const EFI_STATUS status = stub_unpack_and_boot(fw.image_handle(), fw.system_table());
        EXPECT_EQ(stub_system_table_ref, fw.system_table());

        if (c.status)
            EXPECT_EQ(status, c.status) << sim::status_name(status);
        else
            EXPECT_TRUE(efi_is_error(status)) << sim::status_name(status);
        if (c.console) EXPECT_EQ(fw.console_text(), c.console);
        // The boot sequence's memory-reservation head stays for the kernel,
        // even when the boot fails.
        fw.release_table(MEMRESERVE_TABLE_GUID);
        sim::expect_clean(fw);

        std::vector<Release> releases;
        for (const sim::Record& r : fw.calls())
            if (r.call == Call::FreePages || r.call == Call::FreePool)
                releases.push_back({r.call, r.call == Call::FreePages ? r.args[1] : 0});
        if (c.last.empty()) {
            EXPECT_TRUE(releases.empty()) << fw.call_log();
        } else {
            ASSERT_GE(fw.calls().size(), c.last.size());
            std::vector<Release> tail;
            for (size_t i = fw.calls().size() - c.last.size(); i < fw.calls().size(); i++) {
                const sim::Record& r = fw.calls()[i];
                tail.push_back({r.call, r.call == Call::FreePages ? r.args[1] : 0});
            }
            EXPECT_EQ(tail, c.last) << fw.call_log();
        }
    }
}

// The whole road: the kernel is entered at its first byte, in its pages,
// with the tree in x0; what the kernel must find is still allocated.
TEST(Entry, WholeBootEntersTheKernelInItsPages) {
    sim::Firmware fw;
    const std::vector<uint8_t> content(pattern().begin(), pattern().begin() + 0x50000);
    const std::vector<uint8_t> frame = compress(content.data(), content.size());
    sim::payload() = {frame.data(), frame.size(), static_cast<uint32_t>(content.size()), 0x20000};

    const sim::KernelOutcome out = sim::run_to_kernel(
        [&] { return stub_unpack_and_boot(fw.image_handle(), fw.system_table()); });
    ASSERT_TRUE(out.entered) << out << fw.console_text();
    EXPECT_TRUE(fw.errors().empty()) << fw.errors().front();

    uint64_t kernel = 0, tree = 0;
    for (const sim::PageBlock& b : fw.pages()) {
        if (b.type == EfiLoaderCode) kernel = b.start;
        if (b.type == EfiLoaderData && b.pages == 512) tree = b.start;
    }
    EXPECT_EQ(out.kernel.entry, kernel);
    EXPECT_EQ(out.kernel.x[0], tree);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(kernel), content.data(), content.size()), 0);
    EXPECT_NE(fw.table(MEMORY_MAP_TABLE_GUID), nullptr);
    EXPECT_NE(fw.table(MEMRESERVE_TABLE_GUID), nullptr);
}

}  // namespace
