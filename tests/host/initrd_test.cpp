// The initial RAM disk: the provider before the files, "noinitrd", what a
// misbehaving provider ends as, the measurement and the location record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efi/guids.h"
#include "firmware/console.h"
#include "inputs/initrd.h"
#include "inputs/options.h"
#include "tests/sim/files.h"
#include "tests/sim/firmware.h"
#include "tests/sim/fixture.h"
#include "tests/sim/load_file.h"
#include "tests/sim/measure_fake.h"

namespace {

using namespace sim;
using Bytes = std::vector<uint8_t>;

// Only gives the fake volume a device path node of its own; no assertion reads it.
constexpr EFI_GUID kVolumeGuid = {0x2e3d4c5b, 0x3333, 0x4444, {8, 7, 6, 5, 4, 3, 2, 1}};
constexpr uint64_t kNoCeiling = ~0ull;
// The expected console lines are complete, newline included, because the tests compare the whole
// console output: one extra or missing message fails a case.
constexpr char kProviderLoaded[] = "EFI stub: Loaded initrd from TOVRA_EFI_INITRD_MEDIA_GUID device path\n";
constexpr char kFileLoaded[] = "EFI stub: Loaded initrd from command line option\n";
constexpr char kMeasured[] = "EFI stub: Measured initrd data into PCR 9\n";

// Byte i is seed + 7i modulo 256, so seed 2 gives 2, 9, 16. As 7 is odd, the values repeat only
// after 256 bytes, and different seeds start differently, so swapped, shifted or truncated disks
// compare unequal.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// The longest result, with 16 hex digits and the terminating zero, takes 60 of the 64 bytes. The
// cast makes the argument match %llx whatever integer type EFI_STATUS is.
std::string failed(EFI_STATUS s) {
    char b[64];
    std::snprintf(b, sizeof b, "EFI stub: ERROR: Failed to load initrd: 0x%llx\n", (unsigned long long)s);
    return b;
}

// One simulated machine per case, so calls, opened files and injected failures do not carry over.
// fw is declared first and therefore destroyed last, after the volume and the provider. The
// provider is not installed here: a test that wants it sets its disk and calls install() itself.
struct Machine {
    CaseFirmware fw;
    FakeVolume volume;
    FakeInitrdProvider provider;
    Machine() {
        // The threshold is a global that outlives a Machine, so each one sets it again.
        stub_log_threshold = 10;
        install_locate_device_path();
        // The volume becomes the device the image was loaded from, which is where the files named
        // by initrd= are found.
        fw.loaded_image.DeviceHandle = volume.install(vendor_hardware_node(kVolumeGuid));
    }
    // The disk as the kernel finds it, then given back.
    Bytes take_published() {
        auto* record = static_cast<InitrdLocationTable*>(fw.table(INITRD_MEDIA_GUID));
        // A missing record yields an empty disk, so comparing with a disk that has bytes also
        // proves that something was published.
        if (!record) return {};
        const auto* p = reinterpret_cast<const uint8_t*>(record->base);
        // The copy has to come before the record and the pages are given back.
        Bytes disk(p, p + record->size);
        fw.release_table(INITRD_MEDIA_GUID);
        // Frees by the page counts the firmware holds, so the disk's rounding to 64 KiB need not
        // be repeated here.
        for (const PageBlock& b : fw.pages()) fw.free_pages(b.start, b.pages);
        return disk;
    }
};

TEST(Initrd, ProviderComesBeforeTheFilesAndNoinitrdSilencesBoth) {
    const Bytes from_provider = pattern(100000, 1), file_a = pattern(70000, 2), file_b = pattern(5, 3);
    Bytes both_files = file_a;
    // The files are joined in command-line order without padding: file_b begins at byte 70000,
    // which is not a multiple of 4 KiB.
    both_files.insert(both_files.end(), file_b.begin(), file_b.end());
    struct Case {
        bool provider, files, noinitrd;
        // Points at the vectors above, which must outlive the table.
        const Bytes* expect;  // null: no disk
        std::string messages;
    } cases[] = {
        {true, true, false, &from_provider, std::string(kProviderLoaded)},
        {true, false, false, &from_provider, std::string(kProviderLoaded)},
        {false, true, false, &both_files, std::string(kFileLoaded)},
        {false, false, false, nullptr, ""},
        {true, true, true, nullptr, ""},
        {false, true, true, nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "provider " << c.provider << ", files " << c.files
                                        << ", noinitrd " << c.noinitrd);
        Machine m;
        if (c.provider) {
            m.provider.disk = from_provider;
            m.provider.install();
        }
        // The files are on the volume in every case. Without an initrd= option they must stay
        // unread, as the case with neither provider nor files shows.
        m.volume.add(u"a.img", file_a);
        m.volume.add(u"b.img", file_b);
        if (c.files) m.fw.set_load_options(u"initrd=a.img root=x initrd=b.img");
        opt_noinitrd = c.noinitrd;

        InitrdLocationTable* record = nullptr;
        // Having no disk is a success too; the caller can tell it only by the record, which stays
        // null.
        EXPECT_EQ(stub_fetch_initrd(&m.fw.loaded_image, kNoCeiling, kNoCeiling, &record), EFI_SUCCESS);
        EXPECT_EQ(m.fw.console_lines(), c.messages);
        EXPECT_EQ(record != nullptr, c.expect != nullptr);
        if (c.provider || c.noinitrd) EXPECT_TRUE(m.volume.opened.empty());
        // With noinitrd not even the provider is looked up.
        if (c.noinitrd) EXPECT_TRUE(m.fw.calls().empty());
        if (c.expect) {
            EXPECT_EQ(record, m.fw.table(INITRD_MEDIA_GUID));
            EXPECT_EQ(record->base % 0x10000, 0u);
            // Comes last because it releases the record that the lines above read.
            EXPECT_EQ(m.take_published(), *c.expect);
        }
    }
}

// A "not found" from the provider lookup, its interface or the page allocation leads on to the
// files. Every other failure in the table ends the step with an error, although a loadable file is
// present.
TEST(Initrd, MisbehavingProvidersEndAsThePartSays) {
    struct Case {
        const char* name;
        // An empty optional leaves the fake provider's own answer in place. A size query passes no
        // buffer, so success is the wrong answer to it and ends as a load error.
        std::optional<EFI_STATUS> query_status;
        std::optional<uint64_t> reported_size, delivered_size;
        // Call::Count stands for no injected failure. With nth = 2, LoadFile answers the size
        // query and fails on the read that follows.
        Call fail = Call::Count;  // the first call of it answers with
        EFI_STATUS with = 0;
        int nth = 1;
        EFI_STATUS status;        // of the step; the file is loaded when EFI_SUCCESS
        bool file_route;
        bool empty = false;       // the provider's disk has no bytes
    } cases[] = {
        {"size query answers success", EFI_SUCCESS, {}, {}, Call::Count, 0, 1, EFI_LOAD_ERROR, false},
        {"size query answers 0 bytes", {}, 0, {}, Call::Count, 0, 1, EFI_LOAD_ERROR, false},
        {"disk empty on both calls", {}, {}, {}, Call::Count, 0, 1, EFI_LOAD_ERROR, false, true},
        {"size beyond memory", {}, 1ull << 60, {}, Call::Count, 0, 1, EFI_OUT_OF_RESOURCES, false},
        {"size beyond 2^64 when rounded", {}, ~0ull - 100, {}, Call::Count, 0, 1, EFI_OUT_OF_RESOURCES, false},
        {"second call fails", {}, {}, {}, Call::LoadFile, EFI_DEVICE_ERROR, 2, EFI_LOAD_ERROR, false},
        {"second call reports more than it was given", {}, {}, 300000, Call::Count, 0, 1, EFI_LOAD_ERROR, false},
        {"no room below the ceiling: the files", {}, {}, {}, Call::AllocatePages, EFI_NOT_FOUND, 1, EFI_SUCCESS, true},
        {"allocation out of resources", {}, {}, {}, Call::AllocatePages, EFI_OUT_OF_RESOURCES, 1, EFI_OUT_OF_RESOURCES, false},
        {"no provider handle: the files", {}, {}, {}, Call::LocateDevicePath, EFI_NOT_FOUND, 1, EFI_SUCCESS, true},
        {"provider lookup fails otherwise", {}, {}, {}, Call::LocateDevicePath, EFI_DEVICE_ERROR, 1, EFI_DEVICE_ERROR, false},
        {"no interface: the files", {}, {}, {}, Call::HandleProtocol, EFI_NOT_FOUND, 1, EFI_SUCCESS, true},
    };
    // The provider's 200000 bytes round up to 262144, so a second report of 300000 exceeds even
    // the rounded block. A reported size of 2^64 - 101 would wrap to 0 when rounded up to 64 KiB,
    // and must end as out of resources instead.
    const Bytes disk = pattern(200000, 9), file = pattern(3000, 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        m.provider.disk = c.empty ? Bytes{} : disk;
        m.provider.query_status = c.query_status;
        m.provider.reported_size = c.reported_size;
        m.provider.delivered_size = c.delivered_size;
        m.provider.install();
        m.volume.add(u"initrd.img", file);
        m.fw.set_load_options(u"initrd=initrd.img");
        if (c.fail != Call::Count) m.fw.fail(c.fail, c.with, c.nth);

        // The record pointer may be null; the result is then checked through the configuration
        // table.
        EXPECT_EQ(stub_fetch_initrd(&m.fw.loaded_image, kNoCeiling, kNoCeiling, nullptr), c.status);
        if (c.status == EFI_SUCCESS) {
            // The exact match also shows that falling back to the files prints nothing about the
            // provider.
            EXPECT_EQ(m.fw.console_lines(), kFileLoaded);
            EXPECT_EQ(m.take_published(), file);
        } else {
            EXPECT_EQ(m.fw.console_lines(), failed(c.status));
            EXPECT_EQ(m.fw.table(INITRD_MEDIA_GUID), nullptr);
            EXPECT_TRUE(m.volume.opened.empty());  // a provider's failure never leads to the files
        }
    }
}

// With no provider installed, "not found" from the file itself is final: it is returned unchanged,
// and the message naming the file precedes the general one.
TEST(Initrd, MissingFileIsReportedAndNothingPublished) {
    Machine m;
    m.fw.set_load_options(u"initrd=absent.img");
    EXPECT_EQ(stub_fetch_initrd(&m.fw.loaded_image, kNoCeiling, kNoCeiling, nullptr), EFI_NOT_FOUND);
    EXPECT_EQ(m.fw.console_lines(), "EFI stub: ERROR: Failed to open file: absent.img\n" + failed(EFI_NOT_FOUND));
    EXPECT_EQ(m.fw.table(INITRD_MEDIA_GUID), nullptr);
}

TEST(Initrd, MeasuredWithItsExactSizeAndPublished) {
    for (const bool provider : {true, false}) {
        SCOPED_TRACE(provider ? "provider" : "file");
        Machine m;
        FakeTcg2 tpm;
        tpm.install();
        // 70001 bytes is no multiple of a page, so measuring the rounded 131072 bytes would be
        // noticed.
        const Bytes disk = pattern(70001, 5);
        if (provider) {
            m.provider.disk = disk;
            m.provider.install();
        } else {
            m.volume.add(u"initrd.img", disk);
            m.fw.set_load_options(u"initrd=initrd.img");
        }
        // A ceiling just above the backed memory's first 16 MiB.
        const uint64_t ceiling = m.fw.backed_base() + (16ull << 20) - 1;
        InitrdLocationTable* record = nullptr;
        // Only the last limit is low here, and it must bind on both routes though the other is
        // unlimited. The assertion stops the test before a null record is read.
        ASSERT_EQ(stub_fetch_initrd(&m.fw.loaded_image, kNoCeiling, ceiling, &record), EFI_SUCCESS);
        EXPECT_EQ(m.fw.console_lines(), std::string(provider ? kProviderLoaded : kFileLoaded) + kMeasured);
        ASSERT_EQ(tpm.measured.size(), 1u);
        // The disk is measured at the address where it is published.
        EXPECT_EQ(tpm.measured[0].address, record->base);
        EXPECT_EQ(tpm.measured[0].size, disk.size());
        // The record: base and size, little-endian, in loader-data pool.
        uint8_t bytes[16];
        std::memcpy(bytes, record, 16);
        uint64_t base = 0, size = 0;
        // Goes from the most significant byte down, the size lying 8 bytes behind the base. 70001
        // is 0x11171, stored as 71 11 01, and is rebuilt as 0x01, 0x0111, 0x011171.
        for (int i = 7; i >= 0; i--) base = base << 8 | bytes[i], size = size << 8 | bytes[8 + i];
        EXPECT_EQ(base, record->base);
        EXPECT_EQ(size, disk.size());
        EXPECT_LE(record->base + 0x20000 - 1, ceiling);  // its 64 KiB-rounded pages too
        bool loader_data = false;
        for (const PoolBlock& b : m.fw.pools()) loader_data |= b.address == record && b.size == 16 && b.type == EfiLoaderData;
        EXPECT_TRUE(loader_data);
        EXPECT_EQ(m.take_published(), disk);
    }
}

// The calls that followed the first call of failed, the console's left out.
std::vector<Record> calls_after(const Firmware& fw, Call failed) {
    const std::vector<Record>& log = fw.calls();
    size_t i = 0;
    while (i < log.size() && log[i].call != failed) i++;
    std::vector<Record> out;
    // The first step skips the failed call itself. If that call was never made, i is already past
    // the end and the result is empty.
    for (i++; i < log.size(); i++)
        if (log[i].call != Call::OutputString) out.push_back(log[i]);
    return out;
}

// Either route's disk goes back when its record cannot be had or installed:
// the record first, then every page the disk was allocated, a provider's
// first report deciding them though it then delivered less.
TEST(Initrd, PublicationFailuresReleaseTheDisk) {
    struct Route {
        const char* name;
        bool provider;
        size_t disk;
        std::optional<uint64_t> delivered;  // what the provider's second call reports
        // 5000 bytes fill one unit of 16 pages, 70000 two and 200000 four. Delivering 5000 of
        // 200000 must still free 64 pages, not 16.
        uint64_t pages;                     // 4 KiB pages, whole 64 KiB units
    } routes[] = {
        {"provider", true, 5000, {}, 16},
        {"provider delivering less than it reported", true, 200000, 5000, 64},
        {"file", false, 70000, {}, 32},
    };
    for (const Route& r : routes) {
        for (const Call fail : {Call::AllocatePool, Call::InstallConfigurationTable}) {
            SCOPED_TRACE(testing::Message() << r.name << ", " << call_name(fail));
            Machine m;
            if (r.provider) {
                m.provider.disk = pattern(r.disk, 6);
                m.provider.delivered_size = r.delivered;
                m.provider.install();
            } else {
                m.volume.add(u"initrd.img", pattern(r.disk, 6));
                m.fw.set_load_options(u"initrd=initrd.img");
            }
            m.fw.fail(fail, EFI_OUT_OF_RESOURCES);
            EXPECT_EQ(stub_fetch_initrd(&m.fw.loaded_image, kNoCeiling, kNoCeiling, nullptr),
                      EFI_OUT_OF_RESOURCES);
            // Loading had succeeded before publication failed, so both lines appear.
            EXPECT_EQ(m.fw.console_lines(), (r.provider ? kProviderLoaded : kFileLoaded) +
                                                failed(EFI_OUT_OF_RESOURCES));
            EXPECT_EQ(m.fw.table(INITRD_MEDIA_GUID), nullptr);

            const std::vector<Record> after = calls_after(m.fw, fail);
            // Only a failed installation leaves a record to free; when the pool allocation fails,
            // the pages are all there is.
            const bool record = fail == Call::InstallConfigurationTable;
            EXPECT_EQ(after.size(), record ? 2u : 1u) << m.fw.call_log();
            // Moves on to the next case, as the indexing below needs these entries.
            if (after.size() != (record ? 2u : 1u)) continue;
            if (record) {
                EXPECT_EQ(after[0].call, Call::FreePool);
                // The pointer freed must be the one offered as the table.
                EXPECT_EQ(after[0].args[0], m.fw.calls_of(fail)[0].args[1]);
            }
            EXPECT_EQ(after.back().call, Call::FreePages);
            EXPECT_EQ(after.back().args[1], r.pages);
        }
    }
}

}  // namespace
