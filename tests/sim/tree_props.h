// Reading the tree the kernel is handed: a property's bytes as they lie,
// and the big-endian number they hold.
#pragma once

#include <libfdt.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct Prop {
    bool present = false;
    std::vector<uint8_t> bytes;
    uint64_t be() const {
        uint64_t v = 0;
        for (uint8_t b : bytes) v = v << 8 | b;
        return v;
    }
    std::string text() const { return std::string(bytes.begin(), bytes.end()); }
};

inline Prop tree_prop(const void* fdt, const char* path, const char* name) {
    Prop p;
    int len = 0;
    const int node = fdt_path_offset(fdt, path);
    const auto* v = node < 0 ? nullptr : static_cast<const uint8_t*>(fdt_getprop(fdt, node, name, &len));
    if (v) {
        p.present = true;
        p.bytes.assign(v, v + len);
    }
    return p;
}

inline Prop chosen_prop(const void* fdt, const char* name) { return tree_prop(fdt, "/chosen", name); }

}  // namespace sim
