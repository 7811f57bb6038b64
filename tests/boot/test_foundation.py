"""The image starts on the real firmware, from its shell, through QEMU's
-kernel and as the default boot file, and enters the kernel."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu  # noqa: E402


class Foundation(qemu.BootTest):
    def assert_clean(self, run):
        super().assert_clean(run)
        self.assertNotIn("Unsupported", run.text, run)  # the loader's refusal of an image

    def test_shell_starts_image(self):
        run = qemu.boot(how="shell")
        self.assert_clean(run)
        self.assertEqual(run.exit_code, 0, run)  # the kernel powered off
        self.assertTrue(run.kernel.entered, run)
        self.assertIsNone(run.status, run)  # the image never returned

    def test_default_boot_file_starts_image(self):
        run = qemu.boot(how="default")
        self.assert_clean(run)
        self.assertTrue(run.kernel.entered, run)
        self.assertNotIn("bootargs", run.kernel.chosen)  # no load options

    def test_header_fields_are_not_read(self):
        # The boot-image header serves tools; the program finds its payload by
        # its own addresses, so spoiling the header's payload fields and
        # compression name changes nothing at run time.
        def spoil_header(data, offset, length):
            data[8:16] = b"\xff" * 8
            data[24:56] = b"none".ljust(32, b"\0")
        with tempfile.TemporaryDirectory() as work:
            path = qemu.edited_image(os.path.join(work, "spoiled.efi"), spoil_header)
            spoiled = qemu.boot(image=path, how="shell", options="efi=debug")
        good = qemu.boot(how="shell", options="efi=debug")
        for run in (spoiled, good):
            self.assert_clean(run)
            self.assertTrue(run.kernel.entered, run)
            self.assertTrue(run.kernel.intact, run)

    def test_kernel_option_starts_image(self):
        run = qemu.boot(how="kernel")
        self.assert_clean(run)
        self.assertTrue(run.kernel.entered, run)


if __name__ == "__main__":
    unittest.main()
