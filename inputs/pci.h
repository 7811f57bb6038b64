// Stopping PCI bus masters before boot services end.
#pragma once

void stub_quiesce_pci_masters();
