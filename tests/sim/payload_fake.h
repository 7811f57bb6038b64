// The payload seam on the host: the frame and words a test supplies.
#pragma once

#include "image/payload.h"

namespace sim {

PayloadView& payload();

}  // namespace sim
