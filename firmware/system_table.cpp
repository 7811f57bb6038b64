/*
 * Both globals start zeroed: a null table reference and a false flag.
 */
#include "firmware/system_table.h"

EFI_SYSTEM_TABLE* stub_system_table_ref;
bool stub_boot_services_gone;
