"""The image starts on the real firmware, from its shell and through QEMU's
-kernel, and hands a status back when the boot cannot go on."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu  # noqa: E402


class Foundation(unittest.TestCase):
    def assert_clean(self, run):
        self.assertFalse(run.timed_out, run)
        self.assertNotIn("Synchronous Exception", run.text, run)
        self.assertNotIn("Unsupported", run.text, run)  # the loader's refusal of an image

    def test_shell_starts_image_and_gets_a_status(self):
        run = qemu.boot(how="shell")
        self.assert_clean(run)
        self.assertEqual(run.exit_code, 0, run)
        self.assertIsNotNone(run.status, run)
        # The kernel is never entered yet: the boot stops after decompression.
        self.assertEqual(run.kernel_report(), [], run)

    def test_kernel_option_starts_image(self):
        run = qemu.boot(how="kernel")
        self.assert_clean(run)
        # The firmware went on to its own boot options: the image returned.
        self.assertRegex(run.text, r"BdsDxe: (failed to load|loading|starting) Boot")


if __name__ == "__main__":
    unittest.main()
