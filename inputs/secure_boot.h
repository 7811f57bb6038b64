// The secure-boot state, from the firmware's variables.
#pragma once

enum SecureBootState : int {
    SECURE_BOOT_UNKNOWN = 1,
    SECURE_BOOT_DISABLED = 2,
    SECURE_BOOT_ENABLED = 3,
};

SecureBootState stub_query_secure_boot_state();
