/*
 * Keeps one payload view, zeroed at first, that tests edit in place and stub_payload() returns by
 * value.
 */
#include "tests/sim/payload_fake.h"

namespace sim {

PayloadView& payload() {
    static PayloadView view{};
    return view;
}

}  // namespace sim

PayloadView stub_payload() { return sim::payload(); }
