// Stopping PCI DMA before boot services end: the firmware's drivers let go of
// the functions behind bridges, then the bridges stop forwarding their
// masters' requests.
#include "inputs/pci.h"

#include "efi/guids.h"
#include "efi/protocols.h"
#include "firmware/console.h"
#include "firmware/system_table.h"

namespace {

constexpr uint32_t kCommandOffset = 0x04;
constexpr uint32_t kClassOffset = 0x0a;
constexpr uint16_t kBusMasterEnable = 0x0004;
constexpr uint16_t kClassVga = 0x0300;
constexpr uint16_t kClassPciBridge = 0x0604;

EFI_PCI_IO_PROTOCOL* pci_io_of(EFI_HANDLE handle) {
    EFI_PCI_IO_PROTOCOL* pci = nullptr;
    EFI_STATUS status = stub_bs()->HandleProtocol(handle, &EFI_PCI_IO_PROTOCOL_GUID,
                                                  reinterpret_cast<void**>(&pci));
    return efi_is_error(status) ? nullptr : pci;
}

bool read_config16(EFI_PCI_IO_PROTOCOL* pci, uint32_t offset, uint16_t* value) {
    return !efi_is_error(pci->Pci.Read(pci, EfiPciIoWidthUint16, offset, 1, value));
}

// The display keeps its driver, so the console stays up to the exit; the
// functions on bus 0 belong to the root complex and stay with the firmware.
void disconnect_drivers(EFI_HANDLE handle) {
    EFI_PCI_IO_PROTOCOL* pci = pci_io_of(handle);
    if (!pci) return;
    UINTN segment, bus, device, function;
    if (efi_is_error(pci->GetLocation(pci, &segment, &bus, &device, &function)) || bus == 0)
        return;
    uint16_t class_word;
    if (!read_config16(pci, kClassOffset, &class_word) || class_word == kClassVga) return;
    stub_bs()->DisconnectController(handle, nullptr, nullptr);
}

void stop_bridge_mastering(EFI_HANDLE handle) {
    EFI_PCI_IO_PROTOCOL* pci = pci_io_of(handle);
    if (!pci) return;
    uint16_t class_word, command;
    if (!read_config16(pci, kClassOffset, &class_word) || class_word != kClassPciBridge) return;
    if (!read_config16(pci, kCommandOffset, &command) || !(command & kBusMasterEnable)) return;
    command &= static_cast<uint16_t>(~kBusMasterEnable);
    EFI_STATUS status = pci->Pci.Write(pci, EfiPciIoWidthUint16, kCommandOffset, 1, &command);
    if (efi_is_error(status))
        stub_log(STUB_LOG_ERROR "ERROR: Failed to disable PCI busmastering\n");
}

}  // namespace

void stub_quiesce_pci_masters() {
    UINTN count = 0;
    EFI_HANDLE* handles = nullptr;
    EFI_STATUS status = stub_bs()->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID,
                                                      nullptr, &count, &handles);
    if (efi_is_error(status)) {
        stub_log(STUB_LOG_ERROR "ERROR: Failed to locate PCI I/O handles\n");
        return;
    }
    // Every driver stops its device before any bridge is cut off: stopping
    // a device may still take DMA through its bridge.
    for (UINTN i = 0; i < count; i++) disconnect_drivers(handles[i]);
    for (UINTN i = 0; i < count; i++) stop_bridge_mastering(handles[i]);
    if (handles) stub_bs()->FreePool(handles);
}
