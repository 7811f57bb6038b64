"""Boots an image on Debian's AArch64 UEFI firmware under qemu-system-aarch64
and captures the serial console. Nothing is mocked: the firmware is real.

Three ways in:
  shell   - the image in a FAT directory, started by the firmware's shell from
            startup.nsh with the given options; the shell then prints the
            status the image returned ("tovra-status 0x...") and powers off.
  kernel  - QEMU's -kernel, options through -append; the firmware starts the
            image itself and, should it return, goes on to its boot options.
  default - the image as the FAT directory's default boot file, no options.
"""
import os
import re
import select
import shutil
import subprocess
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("TOVRA_BUILD", os.path.join(ROOT, "build"))
IMAGE = os.path.join(BUILD, "tovra.efi")
TARGET = os.path.join(BUILD, "target")
FIRMWARE_CODE = "/usr/share/AAVMF/AAVMF_CODE.fd"
FIRMWARE_VARS = "/usr/share/AAVMF/AAVMF_VARS.fd"

_ESCAPES = re.compile(rb"\x1b\[[0-9;=?]*[A-Za-z]")
_STATUS = re.compile(r"tovra-status (0x[0-9a-fA-F]+)")
# What the firmware prints when it moves on after the image has returned.
_FIRMWARE_MOVED_ON = re.compile(r"BdsDxe: (failed to load|loading|starting) Boot")


class Result:
    def __init__(self, raw, exit_code, timed_out):
        self.raw = raw
        self.text = _ESCAPES.sub(b"", raw).replace(b"\r", b"").decode("utf-8", "replace")
        self.exit_code = exit_code
        self.timed_out = timed_out

    @property
    def status(self):
        """The status the shell reported for the image, as an int, or None."""
        m = _STATUS.search(self.text)
        return int(m.group(1), 16) if m else None

    def lines(self, prefix):
        return [l[len(prefix):] for l in self.text.splitlines() if l.startswith(prefix)]

    def kernel_report(self):
        """The test kernel's "tk: " lines."""
        return self.lines("tk: ")

    def __str__(self):
        return self.text


def efi_error(code):
    """An error status as the shell prints it: its %lasterror% drops the
    error bit, so EFI_LOAD_ERROR shows as 0x1."""
    return code


def _startup_script(options):
    return ("fs0:\r\n"
            f"\\tovra.efi {options}\r\n".replace(" \r\n", "\r\n") +
            'echo "tovra-status %lasterror%"\r\n'
            "reset -s\r\n")


def boot(image=IMAGE, how="shell", options="", qemu_args=(), files=None,
         vars_file=FIRMWARE_VARS, code_file=FIRMWARE_CODE, memory="1G",
         timeout=180, stop=None):
    """Boots and returns a Result once QEMU exits, a stop pattern appears,
    the firmware moves on after the image returned (kernel, default), or the
    time runs out. files: extra {name: bytes} for the FAT directory."""
    work = tempfile.mkdtemp(prefix="tovra-boot-")
    try:
        vars_copy = os.path.join(work, "vars.fd")
        shutil.copyfile(vars_file, vars_copy)
        fat = os.path.join(work, "fat")
        os.makedirs(fat)
        args = ["qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a57", "-m", memory,
                "-nographic", "-net", "none", "-no-reboot",
                "-drive", f"if=pflash,format=raw,readonly=on,file={code_file}",
                "-drive", f"if=pflash,format=raw,file={vars_copy}"]
        stops = [re.compile(s) for s in ([stop] if isinstance(stop, str) else (stop or []))]
        if how == "kernel":
            args += ["-kernel", image]
            if options:
                args += ["-append", options]
            stops.append(_FIRMWARE_MOVED_ON)
        elif how == "shell":
            shutil.copyfile(image, os.path.join(fat, "tovra.efi"))
            with open(os.path.join(fat, "startup.nsh"), "w", newline="") as f:
                f.write(_startup_script(options))
        elif how == "default":
            os.makedirs(os.path.join(fat, "EFI", "BOOT"))
            shutil.copyfile(image, os.path.join(fat, "EFI", "BOOT", "BOOTAA64.EFI"))
        else:
            raise ValueError(how)
        for name, data in (files or {}).items():
            path = os.path.join(fat, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        if how != "kernel" or files:
            args += ["-drive", f"format=raw,file=fat:rw:{fat}", "-boot", "menu=on,splash-time=0"]
        args += list(qemu_args)
        return _run(args, stops, timeout, after_start=how == "default")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def _run(args, stops, timeout, after_start):
    proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    raw = b""
    deadline = time.monotonic() + timeout
    skipped_wait = False
    timed_out = False
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                timed_out = True
                break
            ready, _, _ = select.select([proc.stdout], [], [], min(left, 0.5))
            if ready:
                chunk = os.read(proc.stdout.fileno(), 65536)
                if not chunk:
                    break
                raw += chunk
                text = _ESCAPES.sub(b"", raw).decode("utf-8", "replace")
                # The shell waits 5 s before startup.nsh unless a key is pressed.
                if not skipped_wait and "any other key to continue" in text:
                    proc.stdin.write(b"\r")
                    proc.stdin.flush()
                    skipped_wait = True
                body = text
                if after_start:
                    # The default boot file's own run begins at its "starting" line.
                    start = re.search(r"BdsDxe: starting Boot\S* \"UEFI [^\n]*\n", text)
                    body = text[start.end():] if start else ""
                if any(s.search(body) for s in stops):
                    break
            elif proc.poll() is not None:
                break
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        rest = proc.stdout.read()
        if rest:
            raw += rest
        proc.stdin.close()
        proc.stdout.close()
    return Result(raw, None if timed_out else proc.returncode, timed_out)


def pack(kernel, code_length, out):
    """Builds an image around any kernel file with the project's packer."""
    subprocess.run([os.path.join(ROOT, "tools", "pack"), kernel, str(code_length), out],
                   check=True, env=dict(os.environ, BUILD=BUILD), stdout=subprocess.DEVNULL)
    return out


def test_kernel():
    """The built-in test kernel and its code length."""
    with open(os.path.join(TARGET, "testkernel.codelen")) as f:
        return os.path.join(TARGET, "testkernel.bin"), int(f.read(), 16)
