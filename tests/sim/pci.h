// A simulated PCI topology: each function's PCI I/O protocol on a handle of
// its own, with a 256-byte configuration space behind Pci.Read and
// Pci.Write, and DisconnectController for those handles.
//
// The members are logged as PciGetLocation, PciRead and PciWrite with the
// arguments (function index, offset, width, count) (GetLocation: the index
// only), DisconnectController as (handle, driver image, child), so a test can
// fail any of them with fw.fail() and read their order from fw.calls().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "efi/efi.h"

namespace sim {

struct PciFunction {
    uint64_t segment;
    uint64_t bus;
    uint64_t device;
    uint64_t function;
    uint16_t class_word;  // offset 0x0a: sub-class low, base class high
    uint16_t command;     // offset 0x04
};

class PciTopology {
public:
    // Installs the functions, in order, on the current firmware, and its
    // DisconnectController; the destructor makes that "unsupported" again.
    explicit PciTopology(const std::vector<PciFunction>& functions);
    ~PciTopology();
    PciTopology(const PciTopology&) = delete;
    PciTopology& operator=(const PciTopology&) = delete;

    uint16_t command(size_t index) const;  // the command word as it is now
    // Indexes of the functions disconnected, in call order.
    const std::vector<size_t>& disconnected() const { return disconnected_; }

    struct Function;
    EFI_STATUS disconnect(EFI_HANDLE handle);

private:
    std::vector<std::unique_ptr<Function>> functions_;
    std::vector<size_t> disconnected_;
};

}  // namespace sim
