/*
 * Stands in for the processor on the host, answering register reads from one shared FakeCpu and
 * recording cache and barrier operations in its event list.
 */
#include "tests/sim/cpu_fake.h"

#include "image/cpu.h"

namespace sim {

FakeCpu& cpu() {
    static FakeCpu fake;
    return fake;
}

}  // namespace sim

uint64_t stub_cpu_read_ctr_el0() { return sim::cpu().ctr_el0; }
uint64_t stub_cpu_read_clidr_el1() { return sim::cpu().clidr_el1; }

void stub_cpu_dc_civac(uint64_t a) {
    std::vector<sim::CpuEvent>& events = sim::cpu().events;
    if (!events.empty() && events.back().op == sim::CpuOp::DcCivac) {
        sim::CpuEvent& run = events.back();
        // The second address sets the stride: cleaning 0x1000, 0x1040, 0x1080 leaves one event
        // with count 3 and stride 0x40.
        if (run.count == 1 && a > run.address) {
            run.stride = a - run.address;
            run.count = 2;
            return;
        }
        if (run.count > 1 && a == run.address + run.count * run.stride) {
            run.count++;
            return;
        }
    }
    events.push_back({sim::CpuOp::DcCivac, a});
}

void stub_cpu_ic_ialluis() { sim::cpu().events.push_back({sim::CpuOp::IcIalluis}); }
void stub_cpu_dsb_ish() { sim::cpu().events.push_back({sim::CpuOp::DsbIsh}); }
void stub_cpu_isb() { sim::cpu().events.push_back({sim::CpuOp::Isb}); }
