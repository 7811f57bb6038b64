// The command line, made from the image's load options.
#pragma once

#include "efi/efi.h"

EFI_STATUS stub_read_command_line(EFI_LOADED_IMAGE_PROTOCOL* loaded, char** out);
char* stub_load_options_to_utf8(EFI_LOADED_IMAGE_PROTOCOL* loaded);
