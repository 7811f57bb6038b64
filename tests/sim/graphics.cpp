/*
 * Answers the graphics members of a simulated display from a list of modes. The constructor points
 * the protocol at the two functions here, install() publishes the first records before it
 * registers the interface, and a successful SetMode changes the mode in force and publishes again.
 * Both members get from the protocol pointer back to their fake by a cast. Both run as the body of
 * member_call, so an injected failure leaves the fake's state untouched.
 */
#include "tests/sim/graphics.h"

#include <cstring>
#include <type_traits>

#include "efi/guids.h"
#include "tests/sim/firmware.h"
#include "tests/sim/member_call.h"

namespace sim {

// The casts from protocol pointer to FakeGop hold because a standard-layout object shares its
// address with its first member. A virtual function added to the struct would break that, and
// stops the build here instead.
static_assert(std::is_standard_layout_v<FakeGop>);

namespace {

// Spread over a retired record, this byte turns a stale 32-bit field into 0xafafafaf.
constexpr uint8_t kPoison = 0xaf;

EFI_STATUS gop_query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, UINT32 number, UINTN* size,
                          EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info) {
    return member_call(
        Call::GopQueryMode, {pointer_arg(self), number, pointer_arg(size), pointer_arg(info)},
        [&]() -> EFI_STATUS {
            FakeGop* gop = reinterpret_cast<FakeGop*>(self);
            if (!size || !info || number >= gop->max_mode) return EFI_INVALID_PARAMETER;
            // max_mode may exceed the list. With max_mode 5 and three modes, number 5 is an
            // invalid parameter above, while 3 and 4 get this device error.
            if (number >= gop->modes.size() || gop->modes[number].query_fails)
                return EFI_DEVICE_ERROR;
            // A fresh block per call, which the caller must free.
            void* block;
            const EFI_STATUS status = Firmware::current().allocate_pool(
                EfiBootServicesData, sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION), &block);
            // Neither output has been written yet, so a failed allocation leaves the caller's
            // variables as they were.
            if (efi_is_error(status)) return status;
            const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION m = mode_information(gop->modes[number]);
            std::memcpy(block, &m, sizeof m);
            *size = sizeof m;
            *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(block);
            return EFI_SUCCESS;
        });
}

EFI_STATUS gop_set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, UINT32 number) {
    return member_call(Call::GopSetMode, {pointer_arg(self), number, 0, 0}, [&]() -> EFI_STATUS {
        FakeGop* gop = reinterpret_cast<FakeGop*>(self);
        // A refused number keeps the mode in force and its records, unpoisoned. query_fails is not
        // consulted, so a mode that cannot be queried can still be set.
        if (number >= gop->max_mode || number >= gop->modes.size()) return EFI_UNSUPPORTED;
        gop->current = number;
        gop->publish();
        return EFI_SUCCESS;
    });
}

}  // namespace

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION mode_information(const GopMode& m) {
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
    info.HorizontalResolution = m.width;
    info.VerticalResolution = m.height;
    info.PixelFormat = static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(m.pixel_format);
    info.PixelInformation = m.masks;
    info.PixelsPerScanLine = m.pixels_per_scan_line ? m.pixels_per_scan_line : m.width;
    return info;
}

// modes is declared before max_mode and so is initialised first; the count must come from modes
// because list has been moved from by then.
FakeGop::FakeGop(std::vector<GopMode> list, uint32_t in_force)
    : modes(std::move(list)), current(in_force), max_mode(static_cast<uint32_t>(modes.size())) {
    protocol.QueryMode = gop_query_mode;
    protocol.SetMode = gop_set_mode;
}

void FakeGop::publish() {
    // The old records are overwritten but stay allocated, so a stale pointer reads poison rather
    // than freed memory. On the first call there is nothing to retire.
    if (!mode_records.empty()) {
        std::memset(mode_records.back().get(), kPoison, sizeof *mode_records.back());
        std::memset(info_records.back().get(), kPoison, sizeof *info_records.back());
    }
    // A mode in force beyond the list gets a zeroed Info and no frame buffer, while Mode still
    // reports its number.
    auto info = std::make_unique<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION>(
        current < modes.size() ? mode_information(modes[current])
                               : EFI_GRAPHICS_OUTPUT_MODE_INFORMATION{});
    auto mode = std::make_unique<EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE>();
    mode->MaxMode = max_mode;
    mode->Mode = current;
    mode->Info = info.get();
    mode->SizeOfInfo = sizeof *info;
    if (current < modes.size()) {
        mode->FrameBufferBase = modes[current].frame_buffer_base;
        mode->FrameBufferSize = 0x1234;  // what a firmware claims, which is not to be trusted
    }
    protocol.Mode = mode.get();
    // Moving the owners, or growing the vectors later, does not move the records, so protocol.Mode
    // and its Info pointer stay valid.
    mode_records.push_back(std::move(mode));
    info_records.push_back(std::move(info));
}

void FakeGop::install(bool console_out) {
    Firmware& fw = Firmware::current();
    publish();
    handle = fw.new_handle();
    fw.install_protocol(handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &protocol);
    // A tag protocol: its interface is null on real firmware too.
    if (console_out) fw.install_protocol(handle, EFI_CONSOLE_OUT_DEVICE_GUID, nullptr);
}

}  // namespace sim
