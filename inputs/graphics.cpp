// Graphics mode selection and the framebuffer description. The output chosen
// is the console's display when one of the usable outputs carries it; the
// mode follows the "video=efifb:" request; the table describes whatever mode
// is in force at the end, as the kernel will find it.
#include "inputs/graphics.h"

#include <string.h>

#include "efi/guids.h"
#include "firmware/console.h"
#include "firmware/system_table.h"
#include "image/data.h"
#include "inputs/options.h"

namespace {

typedef EFI_GRAPHICS_OUTPUT_MODE_INFORMATION ModeInfo;

constexpr uint64_t kListWaitMicroseconds = 10'000'000;

// Offsets in FramebufferInfoTable.
constexpr int kDisplayType = 0x0f, kWidth = 0x12, kHeight = 0x14, kDepth = 0x16,
              kBaseLow = 0x18, kSize = 0x1c, kLineLength = 0x24, kChannels = 0x26,
              kFixedOne = 0x32, kFlags = 0x36, kBaseHigh = 0x3a;
constexpr uint8_t kDisplayTypeFramebuffer = 0x70;
constexpr uint32_t kFlagAlways = 1, kFlagBaseAbove4G = 2;

// Names of the list, four bytes apart by pixel format: rgb, bgr, (bit mask:
// no name), blt, and for any other value xxx. No table of pointers.
constexpr char kFormatNames[] = "rgb\0bgr\0\0\0\0\0blt\0xxx";

// PixelBltOnly and above, compared signed, have no linear framebuffer.
bool usable(EFI_GRAPHICS_PIXEL_FORMAT format) { return static_cast<int32_t>(format) <= 2; }

void put16(FramebufferInfoTable* t, int at, uint32_t v) {
    t->bytes[at] = static_cast<uint8_t>(v);
    t->bytes[at + 1] = static_cast<uint8_t>(v >> 8);
}

void put32(FramebufferInfoTable* t, int at, uint32_t v) {
    put16(t, at, v);
    put16(t, at + 2, v >> 16);
}

// Every bit from the mask's lowest to its highest set bit; 0 for no bit.
uint8_t mask_span(uint32_t mask) {
    if (mask == 0) return 0;
    return static_cast<uint8_t>(32 - __builtin_clz(mask) - __builtin_ctz(mask));
}

// A channel's size is its mask's span.
void mask_channel(uint32_t mask, uint8_t* size, uint8_t* position) {
    *size = mask_span(mask);
    *position = mask == 0 ? 0 : static_cast<uint8_t>(__builtin_ctz(mask));
}

// The depth the request, "auto" and the list go by: the span of all four
// masks together for a bit-mask mode, 32 otherwise.
uint8_t mode_bits_per_pixel(const ModeInfo* info) {
    if (info->PixelFormat != PixelBitMask) return 32;
    const EFI_PIXEL_BITMASK& m = info->PixelInformation;
    return mask_span(m.RedMask | m.GreenMask | m.BlueMask | m.ReservedMask);
}

void fill_table(FramebufferInfoTable* t, const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* mode) {
    const ModeInfo* info = mode->Info;
    t->bytes[kDisplayType] = kDisplayTypeFramebuffer;
    put16(t, kWidth, info->HorizontalResolution);
    put16(t, kHeight, info->VerticalResolution);

    const uint32_t base_high = static_cast<uint32_t>(mode->FrameBufferBase >> 32);
    put32(t, kBaseLow, static_cast<uint32_t>(mode->FrameBufferBase));
    put32(t, kBaseHigh, base_high);
    put16(t, kFixedOne, 1);

    // Size and position of red, green, blue and reserved, in this order.
    uint8_t* ch = t->bytes + kChannels;
    uint32_t depth;
    uint32_t line_length;
    if (info->PixelFormat == PixelBitMask) {
        const EFI_PIXEL_BITMASK& m = info->PixelInformation;
        mask_channel(m.RedMask, &ch[0], &ch[1]);
        mask_channel(m.GreenMask, &ch[2], &ch[3]);
        mask_channel(m.BlueMask, &ch[4], &ch[5]);
        mask_channel(m.ReservedMask, &ch[6], &ch[7]);
        depth = ch[0] + ch[2] + ch[4] + ch[6];
        line_length = info->PixelsPerScanLine * depth / 8;
    } else {
        // Eight bits each; only red and blue trade places.
        const bool rgb = info->PixelFormat == PixelRedGreenBlueReserved8BitPerColor;
        ch[0] = ch[2] = ch[4] = ch[6] = 8;
        ch[1] = rgb ? 0 : 16;
        ch[3] = 8;
        ch[5] = rgb ? 16 : 0;
        ch[7] = 24;
        depth = 32;
        line_length = info->PixelsPerScanLine * 4;
    }
    put16(t, kDepth, depth);
    put16(t, kLineLength, line_length);
    // From the stored 16-bit fields; the firmware's FrameBufferSize is not used.
    const uint32_t height16 = info->VerticalResolution & 0xffff;
    put32(t, kSize, height16 * (line_length & 0xffff));
    put32(t, kFlags, kFlagAlways | (base_high != 0 ? kFlagBaseAbove4G : 0));
}

// Copies the display's EDID into the caller's 128 bytes, or zeros them.
void read_edid(EFI_HANDLE handle, uint8_t* edid) {
    EFI_BOOT_SERVICES* bs = stub_bs();
    EFI_EDID_PROTOCOL* protocol = nullptr;
    EFI_STATUS status = bs->HandleProtocol(handle, &EFI_EDID_ACTIVE_PROTOCOL_GUID,
                                           reinterpret_cast<void**>(&protocol));
    if (efi_is_error(status))
        status = bs->HandleProtocol(handle, &EFI_EDID_DISCOVERED_PROTOCOL_GUID,
                                    reinterpret_cast<void**>(&protocol));
    if (efi_is_error(status) || !protocol || !protocol->Edid || protocol->SizeOfEdid < 128)
        memset(edid, 0, 128);
    else
        memmove(edid, protocol->Edid, 128);
}

void list_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop) {
    const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* mode = gop->Mode;
    stub_log("Available graphics modes are 0-%u\n", mode->MaxMode - 1);
    stub_console_write("  * = current mode\n  - = unusable mode\n");
    stub_scan_modes(gop, stub_print_mode_line, mode->Mode);
    stub_console_write("\nPress any key to continue (or wait 10 seconds)\n");

    EFI_INPUT_KEY key;
    const EFI_STATUS status = stub_wait_key_or_timeout(kListWaitMicroseconds, &key);
    if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
        stub_log(STUB_LOG_ERROR "ERROR: Unable to read key, continuing in 10 seconds\n");
        stub_bs()->Stall(kListWaitMicroseconds);
    }
}

// The mode a "mode=" request names, or the mode in force when it cannot be had.
uint32_t requested_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, uint32_t current) {
    const uint32_t wanted = stub_video_request.mode_or_width;
    if (wanted == current) return current;
    if (wanted >= gop->Mode->MaxMode) {
        stub_log(STUB_LOG_ERROR "ERROR: Requested mode is invalid\n");
        return current;
    }
    ModeInfo* info = nullptr;
    UINTN size = 0;
    uint32_t choice = current;
    if (efi_is_error(gop->QueryMode(gop, wanted, &size, &info)))
        stub_log(STUB_LOG_ERROR "ERROR: Couldn't get mode information\n");
    else if (!usable(info->PixelFormat))
        stub_log(STUB_LOG_ERROR "ERROR: Invalid PixelFormat\n");
    else
        choice = wanted;
    if (info) stub_bs()->FreePool(info);
    return choice;
}

bool rank_callback(const ModeInfo* info, uint32_t mode, uint64_t tally) {
    return stub_rank_mode_by_area(info, mode, reinterpret_cast<BestModeTally*>(tally));
}

uint32_t choose_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop) {
    const uint32_t current = gop->Mode->Mode;
    switch (stub_video_request.kind) {
    case VIDEO_REQUEST_MODE:
        return requested_mode(gop, current);
    case VIDEO_REQUEST_RESOLUTION:
        if (stub_mode_fits_request(gop->Mode->Info)) return current;
        return stub_scan_modes(gop, stub_mode_fits_request, current);
    case VIDEO_REQUEST_AUTO: {
        BestModeTally tally = {0, 0, 0};
        stub_scan_modes(gop, rank_callback, reinterpret_cast<uintptr_t>(&tally));
        return tally.mode;
    }
    case VIDEO_REQUEST_LIST:
        list_modes(gop);
        return current;
    default:
        return current;
    }
}

}  // namespace

FramebufferInfoTable* stub_framebuffer_table_install() {
    EFI_BOOT_SERVICES* bs = stub_bs();
    FramebufferInfoTable* table = nullptr;
    if (efi_is_error(bs->AllocatePool(EfiACPIReclaimMemory, sizeof *table,
                                      reinterpret_cast<void**>(&table))))
        return nullptr;
    memset(table, 0, sizeof *table);
    if (efi_is_error(bs->InstallConfigurationTable(&stub_framebuffer_table_guid, table))) {
        bs->FreePool(table);
        return nullptr;
    }
    return table;
}

FramebufferInfoTable* stub_framebuffer_table_create() { return stub_framebuffer_table_install(); }

void stub_framebuffer_table_remove(FramebufferInfoTable* table) {
    if (!table) return;
    stub_bs()->InstallConfigurationTable(&stub_framebuffer_table_guid, nullptr);
    stub_bs()->FreePool(table);
}

bool stub_mode_fits_request(const ModeInfo* info, uint32_t, uint64_t) {
    const VideoRequest& r = stub_video_request;
    return usable(info->PixelFormat) && info->HorizontalResolution == r.mode_or_width &&
           info->VerticalResolution == r.height &&
           (r.pixel_format < 0 || r.pixel_format == static_cast<int32_t>(info->PixelFormat)) &&
           (r.bits_per_pixel == 0 || r.bits_per_pixel == mode_bits_per_pixel(info));
}

uint32_t stub_scan_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, StubModeCallback callback,
                         uint64_t context) {
    const uint32_t max_mode = gop->Mode->MaxMode;
    for (uint32_t mode = 0; mode < max_mode; mode++) {
        ModeInfo* info = nullptr;
        UINTN size = 0;
        const bool hit = !efi_is_error(gop->QueryMode(gop, mode, &size, &info)) &&
                         callback(info, mode, context);
        if (info) stub_bs()->FreePool(info);
        if (hit) return mode;
    }
    return static_cast<uint32_t>(context);
}

bool stub_rank_mode_by_area(const ModeInfo* info, uint32_t mode, BestModeTally* tally) {
    if (!usable(info->PixelFormat)) return false;
    const uint32_t area = info->HorizontalResolution * info->VerticalResolution;
    const uint8_t bits = mode_bits_per_pixel(info);
    if (area > tally->area || (area == tally->area && bits > tally->bits_per_pixel)) {
        tally->mode = mode;
        tally->area = area;
        tally->bits_per_pixel = bits;
    }
    return false;
}

bool stub_print_mode_line(const ModeInfo* info, uint32_t mode, uint64_t current) {
    const int32_t format = static_cast<int32_t>(info->PixelFormat);
    const int name = format >= 0 && format <= 3 ? format : 4;
    const unsigned depth = format == PixelBitMask ? mode_bits_per_pixel(info) : 0;
    stub_log("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", mode,
             mode == static_cast<uint32_t>(current) ? '*' : ' ', usable(info->PixelFormat) ? ' ' : '-',
             info->HorizontalResolution, info->VerticalResolution, kFormatNames + 4 * name, depth);
    return false;
}

EFI_STATUS stub_configure_display(FramebufferInfoTable* table, uint8_t* edid) {
    EFI_BOOT_SERVICES* bs = stub_bs();
    EFI_HANDLE* handles = nullptr;
    UINTN count = 0;
    EFI_STATUS status = bs->LocateHandleBuffer(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                               nullptr, &count, &handles);
    if (efi_is_error(status)) {
        if (handles) bs->FreePool(handles);
        return status;
    }

    // The first usable output that is also the console's, else the first usable.
    EFI_HANDLE chosen = nullptr;
    EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = nullptr;
    for (UINTN i = 0; i < count; i++) {
        EFI_GRAPHICS_OUTPUT_PROTOCOL* candidate = nullptr;
        if (efi_is_error(bs->HandleProtocol(handles[i], &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                            reinterpret_cast<void**>(&candidate))))
            continue;
        if (!usable(candidate->Mode->Info->PixelFormat)) continue;
        void* console = nullptr;
        const bool is_console =
            !efi_is_error(bs->HandleProtocol(handles[i], &EFI_CONSOLE_OUT_DEVICE_GUID, &console));
        if (is_console || !gop) {
            chosen = handles[i];
            gop = candidate;
        }
        if (is_console) break;
    }

    if (!gop) {
        status = EFI_NOT_FOUND;
    } else {
        const uint32_t choice = choose_mode(gop);
        if (choice != gop->Mode->Mode && efi_is_error(gop->SetMode(gop, choice)))
            stub_log(STUB_LOG_ERROR "ERROR: Failed to set requested mode\n");
        // SetMode may have replaced the Mode record and its Info: read them anew.
        if (table) fill_table(table, gop->Mode);
        if (edid) read_edid(chosen, edid);
        status = EFI_SUCCESS;
    }
    if (handles) bs->FreePool(handles);
    return status;
}
