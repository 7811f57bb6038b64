"""A whole boot on the real firmware: the image leaves boot services and
enters the test kernel, which reports what it was handed: its registers, the
device tree's "/chosen" node, the final memory map, the configuration tables
and the runtime regions as the exit left them."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu  # noqa: E402

EXITING = "EFI stub: Exiting boot services..."


def virtual_starts(runtime):
    """The virtual starts the image assigns to the runtime regions, in map
    order, from 512 MiB on."""
    out, running = [], 0x20000000
    for d in runtime:
        offset = d["phys"] & 0xFFFF
        span = d["pages"] * 4096 + offset
        big = 2 * qemu.MIB
        align = big if span >= big and d["phys"] % big == 0 else 0x10000
        base = -(-running // align) * align
        out.append(base + offset)
        running = base + span
    return out


class Handover(qemu.BootTest):
    def test_kernel_option_boots_into_the_kernel(self):
        options = "efi=debug handed=over"
        run, k = self.booted(how="kernel", options=options, qemu_args=qemu.RNG)
        self.assert_handover(k, 0x10000)
        self.assertEqual(k.chosen["bootargs"], options)
        self.assertIsInstance(k.chosen["kaslr-seed"], int)
        self.assertIn("EFI stub: Generating empty DTB\n", run.text, run)  # ACPI on: no tree
        self.assertIn(EXITING, run.text, run)
        self.assertEqual(run.exit_code, 0, run)  # the kernel powered the machine off

    def test_shell_boots_into_the_kernel(self):
        run, k = self.booted(how="shell", options="efi=debug from=shell")
        self.assert_handover(k, 0x10000)
        # The shell passes its whole line: the image's path comes first.
        self.assertTrue(k.chosen["bootargs"].endswith("tovra.efi efi=debug from=shell"), k.chosen)
        self.assertIn(EXITING, run.text, run)

    def test_nokaslr_places_at_2_mib_without_a_seed(self):
        run, k = self.booted(how="kernel", options="nokaslr", qemu_args=qemu.RNG)
        self.assert_handover(k, 2 * qemu.MIB)
        self.assertNotIn("kaslr-seed", k.chosen)
        self.assertNotIn("EFI stub:", run.text, run)  # the default level shows nothing

    def test_no_random_device_no_seed(self):
        run, k = self.booted(how="kernel", options="efi=debug")
        self.assertIn("EFI stub: EFI_RNG_PROTOCOL unavailable\n", run.text, run)
        self.assertNotIn("kaslr-seed", k.chosen)

    def test_firmware_tree_without_acpi(self):
        run, k = self.booted(how="kernel", options="efi=debug", qemu_args=qemu.RNG,
                             machine="virt,acpi=off")
        self.assert_handover(k, 0x10000)
        self.assertIn("EFI stub: Using DTB from configuration table\n", run.text, run)
        # QEMU's own "/chosen" properties survive beside ours, and its
        # "bootargs" gives way to the command line.
        self.assertIn("stdout-path", k.chosen)
        self.assertEqual(k.chosen["bootargs"], "efi=debug")

    def test_runtime_regions_keep_physical_addresses(self):
        # QEMU's own processor is not recognised: no virtual map.
        for options in ("", "efi=novamap"):
            with self.subTest(options=options):
                run, k = self.booted(how="kernel", options=options)
                self.assertNotIn("Working around", run.text, run)
                self.assert_physical_runtime(k)

    def test_recognised_processor_gets_the_virtual_map(self):
        run, k = self.booted(how="kernel", options="", qemu_args=qemu.RECOGNISED_CPU)
        self.assertIn("EFI stub: WARNING: Working around broken SetVirtualAddressMap()\n",
                      run.text, run)
        self.assert_handover(k, 0x10000)  # the tables are found through the virtual map
        self.assertTrue(k.runtime, run)
        self.assertEqual([d["virt"] for d in k.runtime], virtual_starts(k.runtime), k.runtime)

        # "novamap" still holds on a recognised processor.
        run, k = self.booted(how="kernel", options="efi=novamap", qemu_args=qemu.RECOGNISED_CPU)
        self.assertIn("Working around broken SetVirtualAddressMap()", run.text, run)
        self.assert_physical_runtime(k)


if __name__ == "__main__":
    unittest.main()
