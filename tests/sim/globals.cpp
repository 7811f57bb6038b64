// Every global of the boot program, set back to its value at load, and the
// host seams to their defaults. Tests start from a freshly loaded image; a
// new global belongs here too.
#include "firmware/console.h"
#include "firmware/system_table.h"
#include "image/unpack.h"
#include "inputs/files.h"
#include "inputs/options.h"
#include "tests/sim/cpu_fake.h"
#include "tests/sim/firmware.h"
#include "tests/sim/payload_fake.h"

namespace sim {

void reset_boot_globals() {
    stub_system_table_ref = nullptr;
    stub_boot_services_gone = false;
    stub_log_threshold = 5;
    opt_nokaslr = 0;
    opt_noinitrd = 0;
    opt_novamap = 0;
    opt_nosoftreserve = 0;
    opt_disable_early_pci_dma = 0;
    stub_video_request = {};
    stub_unpack_workspace = 0;
    stub_device_path_from_text = nullptr;
    cpu() = FakeCpu{};
    payload() = PayloadView{};
}

}  // namespace sim
