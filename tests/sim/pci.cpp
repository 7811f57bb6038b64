/*
 * Simulates PCI functions, each a handle with a PCI I/O protocol over 256 bytes of configuration
 * space in memory. The constructor builds and registers them and then takes over the boot
 * services' DisconnectController. The protocol members find their function by casting the
 * interface pointer, but DisconnectController gets just handles and goes through a global pointer,
 * so one topology can exist at a time.
 */
#include "tests/sim/pci.h"

#include <array>
#include <cassert>
#include <cstring>
#include <type_traits>

#include "efi/guids.h"
#include "efi/protocols.h"
#include "tests/sim/firmware.h"
#include "tests/sim/member_call.h"

namespace sim {

// The interface comes first so that This leads back to the function.
struct PciTopology::Function {
    EFI_PCI_IO_PROTOCOL protocol{};
    // The position in functions_, logged as the first argument of the protocol's calls so that a
    // test can tell the functions apart.
    size_t index;
    PciFunction location;
    EFI_HANDLE handle = nullptr;
    // Zero except for the command and class words that the constructor stores, until the program
    // writes to it.
    std::array<uint8_t, 256> config{};
};
static_assert(std::is_standard_layout_v<PciTopology::Function>);

namespace {

PciTopology* g_topology = nullptr;

PciTopology::Function* function_of(EFI_PCI_IO_PROTOCOL* self) {
    return reinterpret_cast<PciTopology::Function*>(self);
}

EFI_STATUS get_location(EFI_PCI_IO_PROTOCOL* self, UINTN* segment, UINTN* bus, UINTN* device,
                        UINTN* function) {
    PciTopology::Function* f = function_of(self);
    return member_call(Call::PciGetLocation, {f->index, 0, 0, 0}, [&]() -> EFI_STATUS {
        if (!segment || !bus || !device || !function) return EFI_INVALID_PARAMETER;
        *segment = f->location.segment;
        *bus = f->location.bus;
        *device = f->location.device;
        *function = f->location.function;
        return EFI_SUCCESS;
    });
}

// Pci.Read and Pci.Write: count elements of the width's size at offset.
EFI_STATUS config_access(Call call, EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                         UINT32 offset, UINTN count, void* buffer) {
    PciTopology::Function* f = function_of(self);
    return member_call(call, {f->index, offset, width, count}, [&]() -> EFI_STATUS {
        // The FIFO and fill widths come after Uint64 in the enumeration and are refused here,
        // which leaves a shift of 0 to 3 below.
        if (width > EfiPciIoWidthUint64 || !buffer) return EFI_INVALID_PARAMETER;
        // The width is the base-2 logarithm of the element size: two elements of width 1 are 4
        // bytes.
        const uint64_t bytes = static_cast<uint64_t>(count) << width;
        // Comparing with the room left avoids a sum that could wrap. At offset 0xfe there are 2
        // bytes left, so a 4-byte access is refused; offset 256 passes with a count of 0.
        if (offset > f->config.size() || bytes > f->config.size() - offset) return EFI_UNSUPPORTED;
        uint8_t* at = f->config.data() + offset;
        if (call == Call::PciRead) std::memcpy(buffer, at, bytes);
        else std::memcpy(at, buffer, bytes);
        return EFI_SUCCESS;
    });
}

EFI_STATUS config_read(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                       UINTN count, void* buffer) {
    return config_access(Call::PciRead, self, width, offset, count, buffer);
}

EFI_STATUS config_write(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                        UINTN count, void* buffer) {
    return config_access(Call::PciWrite, self, width, offset, count, buffer);
}

EFI_STATUS bs_DisconnectController(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child) {
    return member_call(Call::DisconnectController,
                       {pointer_arg(controller), pointer_arg(driver), pointer_arg(child), 0},
                       [&] { return g_topology->disconnect(controller); });
}

void put16(std::array<uint8_t, 256>& config, size_t offset, uint16_t value) {
    config[offset] = static_cast<uint8_t>(value);
    config[offset + 1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace

PciTopology::PciTopology(const std::vector<PciFunction>& functions) {
    assert(!g_topology && "one PCI topology at a time");
    g_topology = this;
    Firmware& fw = Firmware::current();
    for (const PciFunction& location : functions) {
        // Each function has its own allocation, so the interface pointer given to the firmware
        // stays valid while functions_ grows.
        auto f = std::make_unique<Function>();
        f->protocol.GetLocation = get_location;
        f->protocol.Pci.Read = config_read;
        f->protocol.Pci.Write = config_write;
        // Taken before the push_back below, so it equals the function's final position.
        f->index = functions_.size();
        f->location = location;
        put16(f->config, 0x04, location.command);
        // Stored low byte first: a class word of 0x0300 puts the subclass 0x00 at 0x0a and the
        // base class 0x03 at 0x0b.
        put16(f->config, 0x0a, location.class_word);
        f->handle = fw.new_handle();
        fw.install_protocol(f->handle, EFI_PCI_IO_PROTOCOL_GUID, &f->protocol);
        functions_.push_back(std::move(f));
    }
    fw.bs.DisconnectController = bs_DisconnectController;
}

PciTopology::~PciTopology() {
    Firmware::current().unsupported(Call::DisconnectController);
    // Lets the next topology pass the constructor's assertion.
    g_topology = nullptr;
}

uint16_t PciTopology::command(size_t index) const {
    const std::array<uint8_t, 256>& config = functions_.at(index)->config;
    // Read from the live configuration space, so it shows what the program last wrote: 0x07 and
    // 0x01 give 0x0107. An index out of range throws from at().
    return static_cast<uint16_t>(config[0x04] | config[0x05] << 8);
}

EFI_STATUS PciTopology::disconnect(EFI_HANDLE handle) {
    for (const auto& f : functions_) {
        if (f->handle != handle) continue;
        // Nothing marks the function as disconnected, so a repeated call succeeds and is recorded
        // again, in call order.
        disconnected_.push_back(f->index);
        return EFI_SUCCESS;
    }
    return EFI_INVALID_PARAMETER;  // not a controller of this topology
}

}  // namespace sim
