"""Files named in the load options on the real firmware, and the
secure-boot state that decides whether a "dtb=" tree is taken: with secure
boot off the named tree reaches the kernel (its reservations gone), with it
on (the image signed for the firmware's test keys) the tree is refused and
never used; a tree with a bad header or a truncated one ends the boot with
the handover's messages and a status back to the firmware."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu  # noqa: E402

MARKER = "tovra-test,marker"
FROM_FILE = "EFI stub: Using DTB from command line\n"
REFUSED = "EFI stub: ERROR: Ignoring DTB from command line.\n"
FAILED = "EFI stub: ERROR: Failed to update FDT and exit boot services\n"


def board_tree(**extra):
    return qemu.make_dtb({"/": {"#address-cells": 2, "#size-cells": 2, "model": "tovra-test"},
                          "/chosen": {MARKER: "from dtb=", "bootargs": "from the tree"}},
                         reservations=[(0x48000000, 0x10000), (0x49000000, 0x2000)], **extra)


class Files(qemu.BootTest):
    def test_dtb_file_is_taken_with_secure_boot_off(self):
        run = qemu.boot(how="shell", options="efi=debug dtb=/boards\\board.dtb",
                        files={"boards/board.dtb": board_tree()})
        self.assert_clean(run)
        k = run.kernel
        self.assertTrue(k.entered, run)
        self.assertIn(FROM_FILE, run.text, run)
        self.assertEqual(k.chosen[MARKER], "from dtb=")
        self.assertEqual(k.reservations, 0)   # the tree's reservations are deleted
        self.assertTrue(k.chosen["bootargs"].endswith("dtb=/boards\\board.dtb"), k.chosen)

    def test_missing_dtb_file_fails_the_boot(self):
        run = qemu.boot(how="shell", options="dtb=absent.dtb")
        self.assert_clean(run)
        self.assertIn("EFI stub: ERROR: Failed to open file: absent.dtb\n", run.text, run)
        self.assertIn("EFI stub: ERROR: Failed to load device tree!\n", run.text, run)
        self.assertIn(FAILED, run.text, run)
        self.assertEqual(run.status, qemu.EFI_LOAD_ERROR, run)
        self.assertEqual(run.kernel_report(), [], run)

    def test_bad_trees_fail_the_boot(self):
        good = board_tree()
        cases = [
            ("bad header", b"\xde\xad\xbe\xef" + good[4:],
             "EFI stub: ERROR: Device Tree header not valid!\n"),
            ("truncated", board_tree(total_size=len(good) + 64),
             "EFI stub: ERROR: Truncated device tree! foo!\n"),
        ]
        for name, tree, message in cases:
            with self.subTest(name):
                run = qemu.boot(how="shell", options="dtb=board.dtb", files={"board.dtb": tree})
                self.assert_clean(run)
                self.assertIn(message + "EFI stub: ERROR: Unable to construct new device tree.\n"
                              + FAILED, run.text, run)
                self.assertEqual(run.status, qemu.EFI_LOAD_ERROR, run)
                self.assertEqual(run.kernel_report(), [], run)

    def test_dtb_refused_with_secure_boot_on(self):
        # The firmware's shell is refused under secure boot; -kernel offers a
        # file on the image's own volume as "initrd".
        tree = os.path.join(self.work, "board.dtb")
        with open(tree, "wb") as f:
            f.write(board_tree())
        signed = qemu.signed_image(os.path.join(self.work, "signed.efi"))
        run = qemu.boot(image=signed, how="kernel", options="efi=debug noinitrd dtb=initrd",
                        vars_file=qemu.SECURE_VARS, code_file=qemu.SECURE_CODE,
                        qemu_args=["-initrd", tree])
        self.assert_clean(run)
        k = run.kernel
        self.assertTrue(k.entered, run)
        self.assertIn("EFI stub: UEFI Secure Boot is enabled.\n", run.text, run)
        self.assertIn(REFUSED, run.text, run)
        self.assertNotIn(FROM_FILE, run.text, run)
        self.assertNotIn(MARKER, k.chosen)

        # The same signed image and tree with secure boot off: taken.
        run = qemu.boot(image=signed, how="kernel", options="efi=debug noinitrd dtb=initrd",
                        qemu_args=["-initrd", tree])
        self.assert_clean(run)
        self.assertIn(FROM_FILE, run.text, run)
        self.assertNotIn("Secure Boot", run.text, run)
        self.assertEqual(run.kernel.chosen[MARKER], "from dtb=")


if __name__ == "__main__":
    unittest.main()
