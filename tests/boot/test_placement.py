"""Where the kernel lands on the real firmware: at a random 64 KiB-aligned
address when the firmware has a random-number device, at the last 64 KiB slot
without one, at a 2 MiB-aligned address with "nokaslr"; and a kernel too big
for the machine's memory fails cleanly, leaving the firmware working."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu  # noqa: E402

RAM_BASE = 0x40000000  # QEMU's virt machine
MEMORY = 1 << 30


class Placement(qemu.BootTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        kernel, _ = qemu.test_kernel()
        cls.kernel_size = os.path.getsize(kernel)

    def placed(self, options, qemu_args=()):
        """Boots and returns the run and the kernel's address."""
        run = qemu.boot(how="shell", options=options, qemu_args=qemu_args, memory="1G")
        self.assert_clean(run)
        self.assertTrue(run.kernel.entered, run)
        address = run.kernel.entry
        self.assertGreaterEqual(address, RAM_BASE, run)
        self.assertLessEqual(address + self.kernel_size, RAM_BASE + MEMORY, run)
        return run, address

    def test_random_address_with_a_random_number_device(self):
        addresses = set()
        for _ in range(3):
            run, address = self.placed("efi=debug", qemu.RNG)
            self.assertEqual(address % 0x10000, 0, hex(address))
            self.assertNotIn("EFI_RNG_PROTOCOL unavailable", run.text, run)
            self.assertNotIn("efi_get_random_bytes() failed", run.text, run)
            addresses.add(address)
        # Some 16,000 slots: three equal picks would mean the value is not random.
        self.assertGreater(len(addresses), 1, [hex(a) for a in addresses])

    def test_without_a_random_number_device_the_last_slot(self):
        addresses = set()
        for _ in range(2):
            run, address = self.placed("efi=debug")
            self.assertIn("EFI stub: EFI_RNG_PROTOCOL unavailable\n", run.text, run)
            self.assertEqual(address % 0x10000, 0, hex(address))
            addresses.add(address)
        self.assertEqual(len(addresses), 1, [hex(a) for a in addresses])

    def test_nokaslr_aligns_to_2_mib_without_asking_for_randomness(self):
        for qemu_args in (qemu.RNG, ()):
            run, address = self.placed("efi=debug nokaslr", qemu_args)
            self.assertIn("EFI stub: KASLR disabled on kernel command line\n", run.text, run)
            self.assertNotIn("EFI_RNG_PROTOCOL unavailable", run.text, run)
            self.assertEqual(address % 0x200000, 0, hex(address))

    def test_kernel_bigger_than_memory_fails_and_firmware_goes_on(self):
        # Zeros compress to almost nothing; the size word says 768 MiB, more
        # than the whole machine has.
        kernel = os.path.join(self.work, "zeros.bin")
        with open(kernel, "wb") as f:
            f.truncate(768 << 20)
        image = qemu.pack(kernel, 0x10000, os.path.join(self.work, "big.efi"))
        run = qemu.boot(image=image, how="shell", memory="512M")
        self.assert_clean(run)
        self.assertIn("EFI stub: ERROR: Failed to allocate memory\n", run.text, run)
        self.assertEqual(run.kernel_report(), [], run)
        self.assertEqual(run.status, qemu.EFI_OUT_OF_RESOURCES, run)
        # The shell went on after the image returned, up to its power-off.
        self.assertEqual(run.exit_code, 0, run)


if __name__ == "__main__":
    unittest.main()
