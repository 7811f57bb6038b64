"""The graphics mode and the framebuffer description on the real firmware.

QEMU's ramfb display offers 640x480, 800x600 (in force at boot) and 1024x768,
all blue-green-red 32-bit with a linear framebuffer. The firmware programs the
device through fw_cfg, and the test kernel reads that record back: so the
framebuffer table the kernel finds is checked against the mode the firmware
really set, not against what the image believes it set."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu  # noqa: E402

BLT_ONLY = ("-device", "virtio-gpu-pci")
PROMPT = "Press any key to continue (or wait 10 seconds)"
MODE_LIST = ("Available graphics modes are 0-2\n"
             "  * = current mode\n"
             "  - = unusable mode\n"
             "Mode   0   : Resolution 640x480-bgr\n"
             "Mode   1 * : Resolution 800x600-bgr\n"
             "Mode   2   : Resolution 1024x768-bgr\n"
             "\n" + PROMPT + "\n")
WAIT_SECONDS = 10


class Graphics(qemu.BootTest):
    def wait_seconds(self, run):
        """Host time from the list's prompt to the kernel's first line."""
        shown, entered = run.time_of(PROMPT), run.time_of("tk: start")
        self.assertIsNotNone(shown, run)
        self.assertIsNotNone(entered, run)
        return entered - shown

    def test_resolution_and_mode_number_requests_set_those_modes(self):
        for request, width, height in (("1024x768", 1024, 768), ("mode=0", 640, 480)):
            with self.subTest(request=request):
                run, k = self.booted(how="kernel", options=f"video=efifb:{request}",
                                     qemu_args=qemu.RAMFB)
                self.assert_framebuffer(k, width, height)

    def test_list_shows_the_modes_and_a_key_ends_the_wait(self):
        run, k = self.booted(how="kernel", options="video=efifb:list", qemu_args=qemu.RAMFB,
                             keys={re.escape(PROMPT): b"k"})
        self.assertIn(MODE_LIST, run.text, run)
        self.assertIn(MODE_LIST.replace("\n", "\r\n").encode(), run.raw)
        # The timer could not have fired this soon: the key ended the wait.
        self.assertLess(self.wait_seconds(run), WAIT_SECONDS, run)
        # Listing keeps the mode in force, and the table describes it.
        self.assert_framebuffer(k, 800, 600)

    def test_list_goes_on_after_ten_seconds_without_a_key(self):
        # Through the shell: the key that ends the shell's own wait before
        # startup.nsh must not reach the list's wait.
        run, k = self.booted(how="shell", options="video=efifb:list", qemu_args=qemu.RAMFB)
        self.assertIn(MODE_LIST, run.text, run)
        # Loosely: the emulated timer runs on host time, so never faster.
        self.assertGreaterEqual(self.wait_seconds(run), WAIT_SECONDS - 1, run)
        self.assert_framebuffer(k, 800, 600)

    def test_block_transfer_only_display_gives_no_table(self):
        # No usable output, so no list and no wait either.
        run, k = self.booted(how="kernel", options="video=efifb:list", qemu_args=BLT_ONLY)
        self.assertNotIn("Available graphics modes", run.text, run)
        self.assertNotIn(qemu.FRAMEBUFFER_TABLE, k.config)
        self.assertNotIn("framebuffer", k.tables)
        self.assertIsNone(k.ramfb)


if __name__ == "__main__":
    unittest.main()
