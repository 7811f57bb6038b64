// The command line: the image's UTF-16 load options measured as they came,
// converted to UTF-8 of at most 2047 bytes, and parsed for options.
#include "inputs/cmdline.h"

#include <stddef.h>

#include "firmware/console.h"
#include "firmware/format.h"
#include "firmware/system_table.h"
#include "inputs/options.h"
#include "inputs/tpm.h"

namespace {

// The count reaching this many bytes cuts the command line.
constexpr uint64_t kCommandLineLimit = 2048;

// Parsed for options only when the loader's command line is empty.
constexpr char kBuiltinCommandLine[] = "";

// The UTF-8 bytes that the formatter's "%ls" makes of the units, up to the
// first U+0000 or line feed; at 2048 bytes or more, the bytes before the last
// white space outside quotes (0 when there was none). Reads at most count
// units, so never past the load options.
uint32_t count_utf8_length(const uint16_t* units, size_t count) {
    uint64_t bytes = 0;
    uint64_t cut = 0;
    bool quoted = false;
    for (size_t i = 0; i < count; i++) {
        const uint16_t u = units[i];
        if (u == 0 || u == '\n') break;
        if (u == '"') {
            quoted = !quoted;
            bytes += 1;
        } else if (u <= 0x7f) {
            if (!quoted && stub_is_blank(static_cast<char>(u))) cut = bytes;
            bytes += 1;
        } else if (u <= 0x7ff) {
            bytes += 2;
        } else if (stub_is_high_surrogate(u)) {
            // The formatter writes nothing for a high surrogate at the very end.
            if (i + 1 == count) break;
            if (stub_is_low_surrogate(units[i + 1])) {
                bytes += 4;
                i++;
            } else {
                bytes += 3;
            }
        } else {
            bytes += 3;
        }
        if (bytes >= kCommandLineLimit) {
            stub_log(STUB_LOG_ERROR "ERROR: Command line is too long: truncated to %d bytes\n",
                     static_cast<int>(cut));
            return static_cast<uint32_t>(cut);
        }
    }
    return static_cast<uint32_t>(bytes);
}

}  // namespace

char* stub_load_options_to_utf8(EFI_LOADED_IMAGE_PROTOCOL* loaded) {
    const void* options = loaded->LoadOptions;
    const uint32_t size = loaded->LoadOptionsSize;

    // The raw bytes, an odd last one included, before anything reads them.
    if (size != 0 && options)
        stub_log_pcr9_event(reinterpret_cast<uintptr_t>(options), size, STUB_EVENT_LOAD_OPTIONS);

    const uint32_t length =
        options ? count_utf8_length(static_cast<const uint16_t*>(options), size / 2) : 0;

    char* text = nullptr;
    if (efi_is_error(stub_bs()->AllocatePool(EfiLoaderData, length + 1,
                                             reinterpret_cast<void**>(&text))))
        return nullptr;
    // The precision bounds the UTF-8 bytes: exactly those just counted.
    stub_format(text, length + 1, "%.*ls", static_cast<int>(length), options);
    return text;
}

EFI_STATUS stub_read_command_line(EFI_LOADED_IMAGE_PROTOCOL* loaded, char** out) {
    char* text = stub_load_options_to_utf8(loaded);
    if (!text) {
        stub_log(STUB_LOG_ERROR "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n");
        return EFI_OUT_OF_RESOURCES;
    }

    EFI_STATUS status = stub_apply_options(text);
    if (efi_is_error(status)) {
        stub_log(STUB_LOG_ERROR "ERROR: Failed to parse EFI load options\n");
    } else if (text[0] == 0) {
        status = stub_apply_options(kBuiltinCommandLine);
        if (efi_is_error(status))
            stub_log(STUB_LOG_ERROR "ERROR: Failed to parse built-in command line\n");
    }
    if (efi_is_error(status)) {
        stub_bs()->FreePool(text);
        return status;
    }

    *out = text;
    return EFI_SUCCESS;
}
