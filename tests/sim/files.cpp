/*
 * Simulates read-only firmware volumes, text-to-device-path conversion and device path lookup for
 * code that runs against the simulated Firmware. A FakeVolume keeps its files under folded paths;
 * opening the volume yields a root handle, and further handles come from opening names through an
 * existing one. Handles are OpenFile objects that the volume's open map owns until they are
 * closed, and the callbacks find them again by casting the protocol pointer. Conversion goes
 * through a single global FakeTextToPath, so one must be installed before the callback runs.
 */
#include "tests/sim/files.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "efi/guids.h"
#include "tests/sim/firmware.h"
#include "tests/sim/member_call.h"

namespace sim {

struct OpenFile {
    EFI_FILE_PROTOCOL protocol{};  // first, so that This leads back here
    FakeVolume* volume = nullptr;
    std::u16string path;      // folded; empty for the root
    SimFile* file = nullptr;  // null for a directory
    uint64_t position = 0;
};

// Casting between a struct and its first member is only defined for standard-layout types, and
// open_volume and open_file depend on that cast.
static_assert(std::is_standard_layout_v<VolumeInterface>);
static_assert(std::is_standard_layout_v<OpenFile>);

namespace {

// ConvertTextToDevicePath receives no This pointer, so its callback reaches the fake through this
// global.
FakeTextToPath* g_text_to_path = nullptr;

std::u16string fold(std::u16string s) {
    for (char16_t& c : s)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return s;
}

// Returns at least one part, so back() on the result is valid. Empty parts are kept: "\a" gives an
// empty part and then "a".
std::vector<std::u16string> split(const std::u16string& s, char16_t separator) {
    std::vector<std::u16string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = s.find(separator, start);
        parts.push_back(s.substr(start, end == std::u16string::npos ? end : end - start));
        if (end == std::u16string::npos) return parts;
        start = end + 1;
    }
}

std::u16string join(const std::vector<std::u16string>& parts) {
    std::u16string s;
    for (const std::u16string& p : parts) s += (s.empty() ? u"" : u"\\") + p;
    return s;
}

uint16_t node_length(const uint8_t* node) { return static_cast<uint16_t>(node[2] | node[3] << 8); }
bool is_end_node(const uint8_t* node) {
    return node[0] == END_DEVICE_PATH_TYPE && node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

Bytes guid_bytes(const EFI_GUID& guid) {
    const auto* p = reinterpret_cast<const uint8_t*>(&guid);
    return Bytes(p, p + sizeof guid);
}

OpenFile* open_file(EFI_FILE_PROTOCOL* self) { return reinterpret_cast<OpenFile*>(self); }

// The handle's entry of its volume, or null (a handle already closed).
OpenFile* known(EFI_FILE_PROTOCOL* self) {
    OpenFile* f = open_file(self);
    if (!f || !f->volume || !f->volume->open.count(self)) {
        Firmware::current().error("call on a file handle that is not open");
        return nullptr;
    }
    return f;
}

EFI_STATUS file_close(EFI_FILE_PROTOCOL* self);
EFI_STATUS file_open(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** out, const CHAR16* name,
                     UINT64 mode, UINT64 attributes);
EFI_STATUS file_read(EFI_FILE_PROTOCOL* self, UINTN* size, VOID* buffer);
EFI_STATUS file_get_info(EFI_FILE_PROTOCOL* self, const EFI_GUID* type, UINTN* size, VOID* buffer);

// The volume's map takes ownership, keyed by the address of the protocol, which moving the
// unique_ptr leaves unchanged. Protocol members not set here stay null.
EFI_FILE_PROTOCOL* new_handle(FakeVolume* volume, const std::u16string& path, SimFile* file) {
    auto f = std::make_unique<OpenFile>();
    f->protocol.Revision = 0x00010000;
    f->protocol.Open = file_open;
    f->protocol.Close = file_close;
    f->protocol.Read = file_read;
    f->protocol.GetInfo = file_get_info;
    f->volume = volume;
    f->path = path;
    f->file = file;
    EFI_FILE_PROTOCOL* p = &f->protocol;
    volume->open[p] = std::move(f);
    return p;
}

EFI_STATUS open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* self, EFI_FILE_PROTOCOL** root) {
    return member_call(Call::OpenVolume, {pointer_arg(self), 0, 0, 0}, [&]() -> EFI_STATUS {
        if (!root) return EFI_INVALID_PARAMETER;
        *root = new_handle(reinterpret_cast<VolumeInterface*>(self)->owner, u"", nullptr);
        return EFI_SUCCESS;
    });
}

EFI_STATUS file_open(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** out, const CHAR16* name,
                     UINT64 mode, UINT64 attributes) {
    return member_call(
        Call::FileOpen, {pointer_arg(self), pointer_arg(name), mode, attributes},
        [&]() -> EFI_STATUS {
            OpenFile* dir = known(self);
            if (!dir || !out || !name) return EFI_INVALID_PARAMETER;
            // Logged before the checks below and in the caller's spelling, so opens they refuse
            // are listed too.
            dir->volume->opened.push_back(name);
            if (dir->file) return EFI_INVALID_PARAMETER;  // only directories hold names
            if (mode != EFI_FILE_MODE_READ) return EFI_WRITE_PROTECTED;

            const std::u16string text = name;
            std::vector<std::u16string> parts;
            // A leading backslash starts from the root; otherwise the name continues the handle's
            // own path. From efi\boot, the name ..\Kernel.EFI leaves the parts efi and kernel.efi,
            // and so the key efi\kernel.efi.
            if (text.empty() || text[0] != u'\\')
                for (const std::u16string& p : split(dir->path, u'\\'))
                    if (!p.empty()) parts.push_back(p);
            for (const std::u16string& p : split(fold(text), u'\\')) {
                if (p.empty() || p == u".") continue;
                if (p == u"..") {
                    if (parts.empty()) return EFI_NOT_FOUND;  // the root has no parent
                    parts.pop_back();
                    continue;
                }
                parts.push_back(p);
            }
            const std::u16string path = join(parts);
            FakeVolume* volume = dir->volume;
            auto it = volume->files.find(path);
            if (it != volume->files.end()) {
                *out = new_handle(volume, path, &it->second);
                return EFI_SUCCESS;
            }
            // Directories are not stored: one exists when some file lies beneath it, and the root
            // exists even on an empty volume. Comparing with the backslash included keeps efi from
            // matching efiold\a.
            const bool directory =
                path.empty() ||
                std::any_of(volume->files.begin(), volume->files.end(), [&](auto& f) {
                    return f.first.compare(0, path.size() + 1, path + u"\\") == 0;
                });
            if (!directory) return EFI_NOT_FOUND;
            *out = new_handle(volume, path, nullptr);
            return EFI_SUCCESS;
        });
}

EFI_STATUS file_close(EFI_FILE_PROTOCOL* self) {
    return member_call(Call::FileClose, {pointer_arg(self), 0, 0, 0}, [&]() -> EFI_STATUS {
        OpenFile* f = known(self);
        if (!f) return EFI_INVALID_PARAMETER;
        f->volume->open.erase(self);  // f is gone from here on
        return EFI_SUCCESS;
    });
}

EFI_STATUS file_read(EFI_FILE_PROTOCOL* self, UINTN* size, VOID* buffer) {
    return member_call(Call::FileRead,
                       {pointer_arg(self), size ? *size : 0, pointer_arg(buffer), 0},
                       [&]() -> EFI_STATUS {
                           OpenFile* f = known(self);
                           if (!f || !size || (*size && !buffer)) return EFI_INVALID_PARAMETER;
                           if (!f->file)
                               return EFI_UNSUPPORTED;  // directory listings are not simulated
                           const Bytes& data = f->file->data;
                           if (f->position > data.size()) return EFI_DEVICE_ERROR;
                           // At the end of the file n is 0 and the read still succeeds. With 10
                           // bytes of data and a chunk of 4, repeated reads of 8 copy 4, 4, 2 and
                           // then 0 bytes.
                           uint64_t n = std::min<uint64_t>(*size, data.size() - f->position);
                           if (f->file->chunk) n = std::min<uint64_t>(n, f->file->chunk);
                           if (n) std::memcpy(buffer, data.data() + f->position, n);
                           // Moves by the bytes really copied; over_report only inflates the count
                           // the caller is told.
                           f->position += n;
                           *size = n + f->file->over_report;
                           return EFI_SUCCESS;
                       });
}

EFI_STATUS file_get_info(EFI_FILE_PROTOCOL* self, const EFI_GUID* type, UINTN* size, VOID* buffer) {
    return member_call(
        Call::FileGetInfo, {pointer_arg(self), size ? *size : 0, pointer_arg(buffer), 0},
        [&]() -> EFI_STATUS {
            OpenFile* f = known(self);
            if (!f || !type || !size) return EFI_INVALID_PARAMETER;
            if (!guid_equal(*type, EFI_FILE_INFO_GUID)) return EFI_UNSUPPORTED;
            std::u16string name;
            if (f->file)
                name = split(f->file->name, u'\\').back();
            else if (!f->path.empty())
                name = split(f->path, u'\\').back();
            const uint64_t needed = offsetof(EFI_FILE_INFO, FileName) + (name.size() + 1) * 2;
            // Checked before the buffer, so a first call with size 0 and a null buffer learns how
            // much to allocate.
            if (*size < needed) {
                *size = needed;
                return EFI_BUFFER_TOO_SMALL;
            }
            if (!buffer) return EFI_INVALID_PARAMETER;
            std::memset(buffer, 0, needed);
            EFI_FILE_INFO info{};
            info.Size = needed;
            if (f->file) {
                // A set reported_size lets a file claim a length its data does not have.
                // PhysicalSize still follows the data, rounded up to a multiple of 4096, so 5000
                // bytes give 8192.
                info.FileSize = f->file->reported_size.value_or(f->file->data.size());
                info.PhysicalSize = (f->file->data.size() + 4095) & ~uint64_t{4095};
                info.Attribute = EFI_FILE_ARCHIVE;
            } else {
                info.Attribute = EFI_FILE_DIRECTORY;
            }
            std::memcpy(buffer, &info, offsetof(EFI_FILE_INFO, FileName));
            std::memcpy(static_cast<uint8_t*>(buffer) + offsetof(EFI_FILE_INFO, FileName),
                        name.c_str(), (name.size() + 1) * 2);
            *size = needed;
            return EFI_SUCCESS;
        });
}

// A prepared answer for the whole text wins; otherwise the path is built with one node per
// slash-separated part. Failure shows as a null result, so the status goes to leave(), which is
// called once on each way out.
EFI_DEVICE_PATH_PROTOCOL* convert_text(const CHAR16* text) {
    Firmware& fw = Firmware::current();
    EFI_STATUS injected;
    if (fw.enter(Call::ConvertTextToDevicePath, {pointer_arg(text), 0, 0, 0}, &injected)) {
        fw.leave(injected);
        return nullptr;
    }
    FakeTextToPath& fake = *g_text_to_path;
    Bytes path;
    const std::u16string whole = text ? text : u"";
    fake.asked.push_back(whole);
    auto answer = fake.answers.find(whole);
    if (answer != fake.answers.end()) {
        if (!answer->second) {
            fw.leave(EFI_NOT_FOUND);
            return nullptr;
        }
        path = *answer->second;
    } else {
        std::vector<Bytes> nodes;
        // Only forward slashes separate nodes, so "disk/\efi\a.efi" gives the node registered for
        // disk and then a file path node for \efi\a.efi, unless that part is registered too.
        for (const std::u16string& part : split(whole, u'/')) {
            if (part.empty()) continue;
            auto node = fake.nodes.find(part);
            nodes.push_back(node != fake.nodes.end() ? node->second : file_path_node(part));
        }
        path = device_path(nodes);
    }
    void* block = nullptr;
    const EFI_STATUS status = fw.allocate_pool(EfiBootServicesData, path.size(), &block);
    if (efi_is_error(status)) {
        fw.leave(status);
        return nullptr;
    }
    std::memcpy(block, path.data(), path.size());
    fw.leave(EFI_SUCCESS);
    return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(block);
}

// Among the handles carrying the protocol, finds the one whose device path is the longest
// whole-node prefix of the given path, then moves *path past it. If the handle's path is 20 bytes
// before its end node and the given path adds a file node, *path moves on 20 bytes to that file
// node; on an exact match it lands on the end node.
EFI_STATUS bs_locate_device_path(const EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** path,
                                 EFI_HANDLE* device) {
    return member_call(
        Call::LocateDevicePath,
        {protocol ? protocol->Data1 : 0, path ? pointer_arg(*path) : 0, 0, 0}, [&]() -> EFI_STATUS {
            Firmware& fw = Firmware::current();
            if (!protocol || !path || !*path) return EFI_INVALID_PARAMETER;
            UINTN count = 0;
            EFI_HANDLE* handles = nullptr;
            if (efi_is_error(fw.locate_handle_buffer(ByProtocol, protocol, &count, &handles)))
                return EFI_NOT_FOUND;
            const uint8_t* given = reinterpret_cast<const uint8_t*>(*path);
            EFI_HANDLE best = nullptr;
            // Starts below zero so that a handle whose path is just an end node can match with
            // size 0.
            int64_t best_size = -1;
            for (UINTN i = 0; i < count; i++) {
                const uint8_t* own = static_cast<const uint8_t*>(
                    fw.protocol(handles[i], EFI_DEVICE_PATH_PROTOCOL_GUID));
                if (!own) continue;
                // Node by node over the handle's own (well-formed) path; the given
                // path is read only as far as it keeps matching.
                size_t at = 0;
                bool match = true;
                while (!is_end_node(own + at)) {
                    const uint16_t length = node_length(own + at);
                    // The order matters: end and length are compared first, so memcmp reads no
                    // further than the current node of the given path.
                    if (is_end_node(given + at) || node_length(given + at) != length ||
                        std::memcmp(own + at, given + at, length) != 0) {
                        match = false;
                        break;
                    }
                    at += length;
                }
                // Strictly greater, so the first of several handles with equal paths wins.
                if (match && static_cast<int64_t>(at) > best_size) {
                    best = handles[i];
                    best_size = static_cast<int64_t>(at);
                }
            }
            fw.free_pool(handles);
            if (best_size < 0) return EFI_NOT_FOUND;
            if (!device) return EFI_INVALID_PARAMETER;
            *device = best;
            *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<uint8_t*>(given) +
                                                                best_size);
            return EFI_SUCCESS;
        });
}

}  // namespace

// The stored length is little-endian and counts the 4 header bytes, so a 16-byte GUID gives 20.
// The data may hold at most 65531 bytes for the length to fit its 16 bits.
Bytes device_path_node(uint8_t type, uint8_t subtype, const Bytes& data) {
    const size_t length = 4 + data.size();
    Bytes node = {type, subtype, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
    node.insert(node.end(), data.begin(), data.end());
    return node;
}

Bytes vendor_hardware_node(const EFI_GUID& guid) { return device_path_node(1, 4, guid_bytes(guid)); }

Bytes vendor_media_node(const EFI_GUID& guid) {
    return device_path_node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, guid_bytes(guid));
}

Bytes file_path_node(const std::u16string& name) {
    Bytes data((name.size() + 1) * 2);
    std::memcpy(data.data(), name.c_str(), data.size());
    return device_path_node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, data);
}

// An element may hold several nodes already joined. The end node is added here, so the elements
// must not bring their own.
Bytes device_path(const std::vector<Bytes>& nodes) {
    Bytes path;
    for (const Bytes& node : nodes) path.insert(path.end(), node.begin(), node.end());
    const Bytes end = device_path_node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {});
    path.insert(path.end(), end.begin(), end.end());
    return path;
}

// The owner pointer leads open_volume back to this object, so the volume must stay at its address
// once it can be opened.
FakeVolume::FakeVolume() {
    interface.protocol.Revision = 0x00010000;
    interface.protocol.OpenVolume = open_volume;
    interface.owner = this;
}

// Defined here because destroying the handles still open needs the complete OpenFile type.
FakeVolume::~FakeVolume() = default;

// Adding a path again replaces its name and data, while other settings of the entry, such as
// chunk, stay. The path must have no leading backslash, since file_open looks up keys without one.
SimFile& FakeVolume::add(const std::u16string& path, Bytes data) {
    SimFile& f = files[fold(path)];
    f.name = path;
    f.data = std::move(data);
    return f;
}

EFI_HANDLE FakeVolume::install(const Bytes& path_nodes) {
    Firmware& fw = Firmware::current();
    const EFI_HANDLE handle = fw.new_handle();
    // Kept in the member so that the bytes passed on below outlive this call. The qualifier picks
    // the function over the member of the same name.
    device_path = sim::device_path({path_nodes});
    fw.install_protocol(handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &interface.protocol);
    fw.install_protocol(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, device_path.data());
    return handle;
}

FakeTextToPath::FakeTextToPath() { protocol.ConvertTextToDevicePath = convert_text; }

FakeTextToPath::~FakeTextToPath() {
    // A fake installed later may have taken over the global, which must then keep pointing to it.
    if (g_text_to_path == this) g_text_to_path = nullptr;
}

void FakeTextToPath::install() {
    Firmware& fw = Firmware::current();
    g_text_to_path = this;
    fw.install_protocol(fw.new_handle(), EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &protocol);
}

void install_locate_device_path() {
    Firmware::current().bs.LocateDevicePath = bs_locate_device_path;
}

}  // namespace sim
