// A payload frame as the packer makes it, for the tests that hand the entry
// a kernel of their own: the content checksum on, no content size, at a
// quick level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/zstd_frame.h"

namespace sim {

// Empty when the encoder fails.
inline std::vector<uint8_t> packed_frame(const uint8_t* content, size_t size) {
    return zstd_frame::compress(content, size, 3, 0);
}

}  // namespace sim
