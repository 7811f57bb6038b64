// PLACEHOLDER until option parsing lands.
#include "inputs/options.h"

uint8_t opt_nokaslr;
uint8_t opt_noinitrd;
uint8_t opt_novamap;
uint8_t opt_nosoftreserve;
uint8_t opt_disable_early_pci_dma;
VideoRequest stub_video_request;
