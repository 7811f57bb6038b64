// Simulated file systems for the host tests: volumes (a simple file system
// protocol on a handle with its own device path) holding files, the file
// protocol over them answering as a FAT driver does for what the boot
// program asks, the device-path-from-text protocol, and the LocateDevicePath
// boot service. Every member call goes through the call log (OpenVolume,
// FileOpen, FileClose, FileRead, FileGetInfo, ConvertTextToDevicePath), so a
// test can fail any of them. Installed by the tests that need them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "efi/efi.h"
#include "efi/protocols.h"

namespace sim {

using Bytes = std::vector<uint8_t>;

// Device-path nodes as bytes: Type, SubType, Length (little-endian), data.
Bytes device_path_node(uint8_t type, uint8_t subtype, const Bytes& data);
Bytes vendor_hardware_node(const EFI_GUID& guid);
Bytes vendor_media_node(const EFI_GUID& guid);
Bytes file_path_node(const std::u16string& name);  // the name and its U+0000
// A whole path: the nodes back to back, then the end node.
Bytes device_path(const std::vector<Bytes>& nodes);

struct SimFile {
    std::u16string name;  // as added; GetInfo reports the last component
    Bytes data;
    // Hostile answers a test may set.
    std::optional<uint64_t> reported_size;  // the FileSize GetInfo gives instead
    uint64_t over_report = 0;               // added to the count each Read reports
    size_t chunk = 0;                       // most bytes one Read delivers; 0: all asked
};

struct OpenFile;

// Names are '\'-separated paths from the root; like FAT, matched without
// regard to ASCII case, "." and ".." followed, a leading '\' meaning the
// root. Directories exist where a file's path passes through them.
struct FakeVolume;

// The interface handed out; This leads back to the fake behind it.
struct VolumeInterface {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol{};
    FakeVolume* owner = nullptr;
};

struct FakeVolume {
    VolumeInterface interface;
    Bytes device_path;                        // the handle's path, end node included
    std::map<std::u16string, SimFile> files;  // by folded path
    std::map<const EFI_FILE_PROTOCOL*, std::unique_ptr<OpenFile>> open;
    std::vector<std::u16string> opened;  // every name passed to Open, as passed

    FakeVolume();
    ~FakeVolume();
    FakeVolume(const FakeVolume&) = delete;
    FakeVolume& operator=(const FakeVolume&) = delete;

    SimFile& add(const std::u16string& path, Bytes data);
    // Publishes the file system and the device path (its nodes; the end node
    // is added) on a new handle, which it returns.
    EFI_HANDLE install(const Bytes& path_nodes);
    size_t open_handles() const { return open.size(); }
};

// ConvertTextToDevicePath: the text's '/'-separated parts become the nodes
// registered for them, any other part a media file-path node, then the end
// node; the result is a pool block the caller must free. A text listed in
// answers gets those bytes as they are, or null.
struct FakeTextToPath {
    EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL protocol{};
    std::map<std::u16string, Bytes> nodes;
    std::map<std::u16string, std::optional<Bytes>> answers;
    std::vector<std::u16string> asked;

    FakeTextToPath();
    ~FakeTextToPath();
    FakeTextToPath(const FakeTextToPath&) = delete;
    FakeTextToPath& operator=(const FakeTextToPath&) = delete;
    void install();  // on a new handle of the current firmware
};

// LocateDevicePath as UEFI has it: of the handles with the protocol and a
// device path, the one whose path (without its end node) is the longest
// whole-node prefix of the given path; the caller's pointer is advanced past
// that prefix.
void install_locate_device_path();

}  // namespace sim
