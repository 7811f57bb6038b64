"""Boots an image on Debian's AArch64 UEFI firmware under qemu-system-aarch64
and captures the serial console. Nothing is mocked: the firmware is real.

Four ways in:
  shell   - the image in a FAT directory, started by the firmware's shell from
            startup.nsh with the given options; the shell then prints the
            status the image returned ("tovra-status 0x...") and powers off.
  kernel  - QEMU's -kernel, options through -append; the firmware starts the
            image itself and, should it return, goes on to its boot options.
            A run that times out is repeated once (Result.retried): after the
            image has returned, the firmware sometimes stalls for good.
  default - the image as the FAT directory's default boot file, no options.
  uboot   - Debian's U-Boot, a second UEFI implementation, in place of the
            EDK2 firmware: the image on a partitioned FAT disk, started by a
            U-Boot script with the options as "bootargs"; U-Boot then prints
            the status of an image that returned ("## Application failed,
            r = N") and the script powers off.
"""
import functools
import os
import re
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("TOVRA_BUILD", os.path.join(ROOT, "build"))
IMAGE = os.path.join(BUILD, "tovra.efi")
TARGET = os.path.join(BUILD, "target")
FIRMWARE_CODE = "/usr/share/AAVMF/AAVMF_CODE.fd"
FIRMWARE_VARS = "/usr/share/AAVMF/AAVMF_VARS.fd"
UBOOT = "/usr/lib/u-boot/qemu_arm64/u-boot.bin"

_ESCAPES = re.compile(rb"\x1b\[[0-9;=?]*[A-Za-z]")
_STATUS = re.compile(r"tovra-status (0x[0-9a-fA-F]+)|## Application failed, r = (\d+)")
# What the firmware prints when it moves on after the image has returned.
_FIRMWARE_MOVED_ON = re.compile(r"BdsDxe: (failed to load|loading|starting) Boot")


def _clean(raw):
    return _ESCAPES.sub(b"", raw).replace(b"\r", b"").decode("utf-8", "replace")


class Result:
    def __init__(self, raw, exit_code, timed_out, arrivals=()):
        self.raw = raw
        self.text = _clean(raw)
        self.exit_code = exit_code
        self.timed_out = timed_out
        self.retried = False
        self._arrivals = list(arrivals)  # (seconds since QEMU started, bytes of raw read by then)

    def time_of(self, text):
        """When the first occurrence of text had arrived whole, in seconds
        since QEMU started (host time), or None."""
        at = self.text.find(text)
        if at < 0:
            return None
        end = at + len(text)
        # The cleaned text only grows as bytes arrive: the first arrival that
        # holds it whole, by bisection.
        low, high = 0, len(self._arrivals)
        while low < high:
            mid = (low + high) // 2
            if len(_clean(self.raw[:self._arrivals[mid][1]])) >= end:
                high = mid
            else:
                low = mid + 1
        return self._arrivals[low][0] if low < len(self._arrivals) else None

    @property
    def status(self):
        """The status the shell or U-Boot reported for the image, as an int,
        or None. Both drop the error bit."""
        m = _STATUS.search(self.text)
        if not m:
            return None
        return int(m.group(1), 16) if m.group(1) else int(m.group(2))

    def lines(self, prefix):
        return [l[len(prefix):] for l in self.text.splitlines() if l.startswith(prefix)]

    def kernel_report(self):
        """The test kernel's "tk: " lines."""
        return self.lines("tk: ")

    @functools.cached_property
    def kernel(self):
        """What the test kernel reported, parsed (a KernelReport)."""
        return KernelReport(self.kernel_report())

    def __str__(self):
        return self.text


_FIELD = re.compile(r"([a-z0-9-]+)=(0x[0-9a-f]+)")


def _fields(text):
    return {k: int(v, 16) for k, v in _FIELD.findall(text)}


def _value(text):
    """A "/chosen" value as the test kernel prints it: a string, a number
    (4 or 8 bytes) or a list of bytes."""
    if text.startswith('"'):
        return text[1:-1].replace('\\"', '"').replace("\\\\", "\\")
    if text.startswith("["):
        return bytes(int(b, 16) for b in text[1:-1].split())
    return int(text, 16)


class KernelReport:
    """The test kernel's report of one boot: where it was entered, its
    registers, the "/chosen" properties, the configuration tables and what
    the final memory map says of the runtime regions."""

    def __init__(self, lines):
        self.lines = lines
        self.entry = self.regs = self.fdt_size = self.system_table = None
        self.reservations = None
        self.chosen = {}
        self.config = {}        # GUID text -> address
        self.tables = {}        # "mmap", "initrd", ... -> fields or bytes
        self.runtime = []       # the runtime descriptors' fields, in map order
        self.events = []        # (source, fields, text) of the event-log copy and final events
        self.checks = {}        # "bss", "data" -> "ok" or the bad offset
        self.ramfb = None       # what the firmware programmed the ramfb device with
        self.sctlr = {}         # "enia", "bt1", "mmu", ... -> 0 or 1
        self.cpu = {}           # "isar1", "isar2", "pfr1": the ID registers
        self.code = []          # how each loader-code region is mapped: page counts
        for line in lines:
            word, _, rest = line.partition(" ")
            if word == "entry":
                self.entry = int(rest, 16)
            elif word == "regs":
                self.regs = [int(v, 16) for v in re.findall(r"x\d=(0x[0-9a-f]+)", rest)]
            elif word == "fdt" and rest.startswith("ok size "):
                size, _, reservations = rest[8:].partition(" reservations ")
                self.fdt_size = int(size, 16)
                self.reservations = int(reservations)
            elif word == "chosen" and rest != "none":
                name, _, value = rest.partition(" ")
                self.chosen[name] = _value(value)
            elif word == "systab":
                self.system_table = int(rest.split()[0], 16)
            elif word == "config":
                guid, address = rest.split()
                self.config[guid] = int(address, 16)
            elif word == "table":
                name, _, value = rest.partition(" ")
                self.tables[name] = _value(value) if value.startswith("[") else _fields(value)
                if name == "seed":
                    self.tables[name]["bytes"] = _value(value[value.index("["):])
            elif word == "mmap" and rest.startswith("runtime "):
                self.runtime.append(_fields(rest))
            elif word in ("eventlog", "finalevents") and rest.startswith("event "):
                text = rest.partition(" text ")[2]
                self.events.append((word, _fields(rest), _value(text) if text else None))
            elif word in ("bss", "data"):
                self.checks[word] = rest
            elif word == "ramfb":
                self.ramfb = _fields(rest)
            elif word == "sctlr_el1":
                self.sctlr = {k: int(v) for k, v in re.findall(r"([a-z0-9]+)=(\d+)", rest)}
            elif word == "cpu":
                self.cpu = _fields(rest)
            elif word == "code":
                self.code.append(_fields(rest))

    @property
    def tagged(self):
        """The tagged events (EV_EVENT_TAG, the image's own measurements) of
        the event-log copy and the final events: (source, PCR, text)."""
        return [(source, fields["pcr"], text) for source, fields, text in self.events
                if fields["type"] == 6]

    @property
    def entered(self):
        return bool(self.lines) and self.lines[0] == "start" and self.lines[-1] == "done"

    @property
    def intact(self):
        return self.checks.get("bss") == "ok" and self.checks.get("data") == "ok"


# Configuration tables by their GUIDs, as the test kernel prints them: the
# image's, then the firmware's own.
MEMORY_MAP_TABLE = "800f683f-d08b-423a-a293-965c3c6fe2b4"
MEMRESERVE_TABLE = "888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2"
INITRD_TABLE = "5568e427-68fc-4f3d-ac74-ca555231cc68"
SEED_TABLE = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"
EVENT_LOG_COPY_TABLE = "b7799cb0-eca2-4943-9667-1fae07b747fa"
FRAMEBUFFER_TABLE = "e03fc20a-85dc-406e-b90e-4ab502371d95"
TCG2_FINAL_EVENTS_TABLE = "1e2ed096-30e2-4254-bd89-863bbef82325"
DTB_TABLE = "b1b621d5-f19c-41a5-830b-d9152c69aae0"

# What qemu_args add to the machine.
RNG = ("-device", "virtio-rng-pci")
RAMFB = ("-device", "ramfb")
# A processor record the processor check recognises: with it the runtime
# services are switched to the virtual map.
RECOGNISED_CPU = ("-smbios", "type=4,manufacturer=Ampere(TM),version=eMAG 8180")

# Error statuses as the shell and U-Boot report them: both drop the error
# bit, so EFI_LOAD_ERROR (0x8000000000000001) shows as 1.
EFI_LOAD_ERROR = 1
EFI_OUT_OF_RESOURCES = 9

MIB = 1 << 20
XRGB8888 = 0x34325258  # ramfb's "XR24": blue in the first byte, red in the third


def fnv1a(data):
    """FNV-1a, 64-bit, as the test kernel reports the RAM disk's bytes."""
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def disk(size, seed):
    """Bytes for a RAM disk or file, different for each seed."""
    return bytes((seed + i * 131 + (i >> 9)) & 0xFF for i in range(size))


class BootTest(unittest.TestCase):
    """Every boot must end in time and without a processor exception. Each
    test class gets a scratch directory, cls.work, for the files it makes."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix=f"tovra-{cls.__name__.lower()}-")

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "work", None):
            shutil.rmtree(cls.work, ignore_errors=True)

    def assert_clean(self, run):
        self.assertFalse(run.timed_out, run)
        self.assertNotIn("Synchronous Exception", run.text, run)

    def booted(self, **kw):
        """Boots (qemu.boot's arguments) into the test kernel, which must
        find its image whole, with no error message on the way: the Result
        and the KernelReport."""
        run = boot(**kw)
        self.assert_clean(run)
        k = run.kernel
        self.assertTrue(k.entered, run)
        self.assertTrue(k.intact, run)
        self.assertNotIn("ERROR", run.text, run)
        return run, k

    def assert_handover(self, k, alignment, msg=None):
        """What every boot hands the kernel (k, a KernelReport): its entry
        aligned, x0 a valid tree and x1..x3 zero, the system table, the
        "/chosen" memory-map properties describing the published final map,
        and the empty memory-reservation head."""
        self.assertEqual(k.entry % alignment, 0, msg or hex(k.entry))
        self.assertIsNotNone(k.fdt_size, msg)  # x0 holds a valid tree
        self.assertNotEqual(k.regs[0], 0, msg)
        self.assertEqual(k.regs[1:], [0, 0, 0], msg)
        self.assertEqual(k.chosen["tovra,uefi-system-table"], k.system_table, msg)
        mmap = k.tables["mmap"]
        self.assertEqual(k.config[MEMORY_MAP_TABLE] + 40, mmap["first"], msg)
        self.assertEqual(k.chosen["tovra,uefi-mmap-start"], mmap["first"], msg)
        self.assertEqual(k.chosen["tovra,uefi-mmap-size"], mmap["map-size"], msg)
        self.assertEqual(k.chosen["tovra,uefi-mmap-desc-size"], mmap["desc-size"], msg)
        self.assertEqual(k.chosen["tovra,uefi-mmap-desc-ver"], mmap["desc-ver"], msg)
        self.assertGreater(mmap["buffer-size"], mmap["map-size"], msg)
        self.assertEqual(k.tables["memreserve"], bytes(16), msg)
        self.assertIn(MEMRESERVE_TABLE, k.config, msg)

    def assert_ramdisk(self, k, data, msg=None):
        """The initial RAM disk's table: 64 KiB aligned, data's exact bytes."""
        t = k.tables["initrd"]
        self.assertEqual(t["base"] % 0x10000, 0, msg or t)
        self.assertEqual(t["size"], len(data), msg or t)
        self.assertEqual(t["fnv"], fnv1a(data), msg or t)

    def assert_physical_runtime(self, k, msg=None):
        """The final map has runtime regions, and none was given a virtual
        address: every VirtualStart equals its PhysicalStart."""
        self.assertTrue(k.runtime, msg or k.lines)
        for d in k.runtime:
            self.assertEqual(d["virt"], d["phys"], msg or d)

    def assert_seed(self, k, msg=None):
        """The seed table: the random-number protocol's 32 bytes alone
        (neither EDK2 nor U-Boot keeps a "RandomSeed" variable here)."""
        seed = k.tables["seed"]
        self.assertEqual(seed["size"], 32, msg or seed)
        self.assertNotEqual(seed["bytes"], bytes(32), msg)

    def assert_framebuffer(self, k, width, height, msg=None):
        """The ramfb device shows width x height (32-bit blue-green-red, no
        padding), and the framebuffer table describes the mode the firmware
        really programmed it with."""
        r = k.ramfb
        self.assertIsNotNone(r, msg or k.lines)
        self.assertEqual((r["width"], r["height"], r["fourcc"]), (width, height, XRGB8888),
                         msg or r)
        self.assertEqual(r["stride"], width * 4, msg or r)
        # On these machines it lies below 4 GiB: the table's flags are 1.
        self.assertTrue(0 < r["addr"] < 1 << 32, msg or r)
        self.assertIn(FRAMEBUFFER_TABLE, k.config, msg)
        self.assertEqual(k.tables["framebuffer"].hex(" "), ramfb_table(r).hex(" "), msg or r)


def ramfb_table(ramfb):
    """The 64-byte framebuffer description of the mode ramfb was programmed
    with. The size is the height times the line length: this firmware's
    FrameBufferSize says 3 MiB, the largest mode's, whatever the mode."""
    t = bytearray(64)
    t[0x0F] = 0x70
    line_length = ramfb["stride"]
    struct.pack_into("<HHHII", t, 0x12, ramfb["width"], ramfb["height"], 32,
                     ramfb["addr"] & 0xFFFFFFFF, ramfb["height"] * line_length)
    struct.pack_into("<H", t, 0x24, line_length)
    t[0x26:0x2E] = bytes([8, 16, 8, 8, 8, 0, 8, 24])  # red, green, blue, reserved
    struct.pack_into("<H", t, 0x32, 1)
    high = ramfb["addr"] >> 32
    struct.pack_into("<II", t, 0x36, 1 | (2 if high else 0), high)
    return bytes(t)


def edited_image(out, edit, image=IMAGE):
    """Writes a copy of image to out, changed by edit(data, frame_offset,
    frame_length) on its bytes: the boot-image header gives the frame's file
    offset (u32 at 8) and length (u32 at 12); the size word follows the frame."""
    with open(image, "rb") as f:
        data = bytearray(f.read())
    offset, length = struct.unpack_from("<II", data, 8)
    edit(data, offset, length)
    with open(out, "wb") as f:
        f.write(data)
    return out


def spoil_checksum(data, offset, length):
    """An edit for edited_image: flips bits in the frame's content checksum,
    its last 4 bytes, right before the decompressed-size word."""
    for i in range(offset + length - 4, offset + length):
        data[i] ^= 0x5a


def _startup_script(options):
    return ("fs0:\r\n"
            f"\\tovra.efi {options}\r\n".replace(" \r\n", "\r\n") +
            'echo "tovra-status %lasterror%"\r\n'
            "reset -s\r\n")


def boot(image=IMAGE, how="shell", options="", qemu_args=(), files=None,
         vars_file=FIRMWARE_VARS, code_file=FIRMWARE_CODE, memory="1G",
         timeout=None, stop=None, machine="virt", cpu="cortex-a57", keys=None):
    """Boots and returns a Result once QEMU exits, a stop pattern appears,
    the firmware moves on after the image returned (kernel, default), or the
    time runs out. files: extra {name: bytes} for the FAT directory (or,
    with uboot, the FAT partition).
    keys: {regular expression: bytes} typed on the serial console, each once,
    as soon as its expression matches the output."""
    if timeout is None:
        # A -kernel run takes seconds; it gets less time, since it may be run twice.
        timeout = 90 if how in ("kernel", "uboot") else 180
    args = ["qemu-system-aarch64", "-M", machine, "-cpu", cpu, "-m", memory,
            "-nographic", "-net", "none", "-no-reboot"]
    stops = [re.compile(s) for s in ([stop] if isinstance(stop, str) else (stop or []))]
    work = tempfile.mkdtemp(prefix="tovra-boot-")
    try:
        if how == "uboot":
            drive = uboot_disk(os.path.join(work, "disk.img"), image, options, files)
            args += ["-bios", UBOOT, "-drive", f"if=virtio,format=raw,file={drive}"]
            args += list(qemu_args)
            return _run(args, stops, timeout, after_start=False,
                        keys={**_UBOOT_KEYS, **(keys or {})})
        vars_copy = os.path.join(work, "vars.fd")
        shutil.copyfile(vars_file, vars_copy)
        fat = os.path.join(work, "fat")
        os.makedirs(fat)
        args += ["-drive", f"if=pflash,format=raw,readonly=on,file={code_file}",
                 "-drive", f"if=pflash,format=raw,file={vars_copy}"]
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
        run = _run(args, stops, timeout, after_start=how == "default", keys=keys)
        if how == "kernel" and run.timed_out:
            # After a -kernel image returns, this firmware now and then never
            # wakes from its idle wait on a loaded host (seen as well with an
            # image that returns at once); one more run tells that apart from
            # an image that hangs.
            shutil.copyfile(vars_file, vars_copy)
            run = _run(args, stops, timeout, after_start=False, keys=keys)
            run.retried = True
            print(f"\nnote: a -kernel boot timed out and was run once more "
                  f"(timed out again: {run.timed_out})", file=sys.stderr, flush=True)
        return run
    finally:
        shutil.rmtree(work, ignore_errors=True)


# U-Boot counts down 2 s; a key stops it at its prompt, where "boot" runs
# the same distro boot at once (it finds /boot.scr).
_UBOOT_KEYS = {r"Hit any key to stop autoboot": b" ", r"=> ": b"boot\r"}
_UBOOT_IMAGE = "/EFI/BOOT/BOOTAA64.EFI"
_DISK_SIZE = 64 << 20
_PARTITION_START = 2048  # sectors: the file system begins at 1 MiB


def _uboot_script(options):
    # Single quotes keep the options literal in U-Boot's shell ($ and \ too).
    if any(c in options for c in "'\\\n"):
        raise ValueError(f"options U-Boot's shell cannot quote: {options!r}")
    return (f"setenv bootargs '{options}'\n"
            f"load virtio 0:1 ${{kernel_addr_r}} {_UBOOT_IMAGE}\n"
            "bootefi ${kernel_addr_r} ${fdtcontroladdr}\n"
            "poweroff\n")


def uboot_disk(path, image, options="", files=None):
    """A disk for U-Boot, built without root: an MBR with one FAT32 partition
    (U-Boot finds no bare file system) holding the image as the removable-
    media boot file, a /boot.scr that boots it with the options as
    "bootargs", and any extra {name: bytes}."""
    sectors = _DISK_SIZE // 512
    entry = struct.pack("<B3sB3sII", 0, b"\xfe\xff\xff", 0x0C, b"\xfe\xff\xff",
                        _PARTITION_START, sectors - _PARTITION_START)
    with open(path, "wb") as f:
        f.truncate(_DISK_SIZE)
        f.seek(446)
        f.write(entry)
        f.seek(510)
        f.write(b"\x55\xaa")
    quiet = dict(stdout=subprocess.DEVNULL, check=True)
    # mkfs.vfat lives in /usr/sbin, which a user's PATH may lack.
    mkfs = shutil.which("mkfs.vfat") or "/usr/sbin/mkfs.vfat"
    subprocess.run([mkfs, "-F", "32", "--offset", str(_PARTITION_START), path,
                    str((sectors - _PARTITION_START) // 2)], **quiet)
    work = os.path.dirname(path)
    script = os.path.join(work, "boot.cmd")
    with open(script, "w") as f:
        f.write(_uboot_script(options))
    subprocess.run(["mkimage", "-A", "arm64", "-T", "script", "-C", "none", "-d", script,
                    os.path.join(work, "boot.scr")], **quiet)
    contents = {"boot.scr": os.path.join(work, "boot.scr"), _UBOOT_IMAGE[1:]: image}
    for name, data in (files or {}).items():
        local = os.path.join(work, "file-" + str(len(contents)))
        with open(local, "wb") as f:
            f.write(data)
        contents[name] = local
    fs = f"{path}@@{_PARTITION_START * 512}"
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    folders = sorted({"/".join(name.split("/")[:i + 1])
                      for name in contents for i in range(name.count("/"))})
    if folders:
        subprocess.run(["mmd", "-i", fs] + ["::/" + d for d in folders], env=env, **quiet)
    for name, local in contents.items():
        subprocess.run(["mcopy", "-i", fs, local, "::/" + name], env=env, **quiet)
    return path


def _type(proc, data):
    proc.stdin.write(data)
    proc.stdin.flush()


def _run(args, stops, timeout, after_start, keys=None):
    proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    raw = b""
    started = time.monotonic()
    deadline = started + timeout
    arrivals = []
    pending = [(re.compile(p), data) for p, data in (keys or {}).items()]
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
                arrivals.append((time.monotonic() - started, len(raw)))
                text = _ESCAPES.sub(b"", raw).decode("utf-8", "replace")
                # The shell waits 5 s before startup.nsh unless a key is
                # pressed. The shell reads that key itself, before the image
                # runs, so it cannot end a wait of the image's.
                if not skipped_wait and "any other key to continue" in text:
                    _type(proc, b"\r")
                    skipped_wait = True
                body = text
                if after_start:
                    # The default boot file's own run begins at its "starting" line.
                    start = re.search(r"BdsDxe: starting Boot\S* \"UEFI [^\n]*\n", text)
                    body = text[start.end():] if start else ""
                for key in [k for k in pending if k[0].search(body)]:
                    _type(proc, key[1])
                    pending.remove(key)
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
    return Result(raw, None if timed_out else proc.returncode, timed_out, arrivals)


def pack(kernel, code_length, out):
    """Builds an image around any kernel file with the project's packer."""
    subprocess.run([os.path.join(ROOT, "tools", "pack"), kernel, str(code_length), out],
                   check=True, env=dict(os.environ, BUILD=BUILD), stdout=subprocess.DEVNULL)
    return out


def make_dtb(nodes, reservations=(), total_size=None):
    """A flattened device tree: nodes maps a path ("/" or "/chosen") to its
    properties {name: bytes, str or int (a 32-bit cell)}; parents come
    before children. total_size overstates the header's total size, for a
    truncated tree."""
    def value(v):
        if isinstance(v, int):
            return struct.pack(">I", v)
        if isinstance(v, str):
            return v.encode() + b"\0"
        return bytes(v)

    strings, offsets = b"", {}
    def name_offset(name):
        nonlocal strings
        if name not in offsets:
            offsets[name] = len(strings)
            strings += name.encode() + b"\0"
        return offsets[name]

    def pad(b):
        return b + b"\0" * (-len(b) % 4)

    def emit(path):
        out = struct.pack(">I", 1) + pad((path.rsplit("/", 1)[-1]).encode() + b"\0")
        for name, v in nodes[path].items():
            data = value(v)
            out += struct.pack(">III", 3, len(data), name_offset(name)) + pad(data)
        for child in nodes:
            if child != path and child.rsplit("/", 1)[0] == (path.rstrip("/") or "") \
                    and child != "/":
                out += emit(child)
        return out + struct.pack(">I", 2)

    structure = emit("/") + struct.pack(">I", 9)
    rsv = b"".join(struct.pack(">QQ", a, n) for a, n in reservations) + bytes(16)
    off_rsv = 40
    off_struct = off_rsv + len(rsv)
    off_strings = off_struct + len(structure)
    size = off_strings + len(strings)
    header = struct.pack(">10I", 0xD00DFEED, total_size or size, off_struct, off_strings,
                         off_rsv, 17, 16, 0, len(strings), len(structure))
    return header + rsv + structure + strings


SNAKEOIL_KEY = "/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.key"
SNAKEOIL_CERT = "/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.pem"
SECURE_VARS = "/usr/share/AAVMF/AAVMF_VARS.snakeoil.fd"
SECURE_CODE = "/usr/share/AAVMF/AAVMF_CODE.snakeoil.fd"


def signed_image(out, image=IMAGE):
    """The image signed for the firmware's snakeoil test keys (its private
    key is kept under the passphrase "snakeoil")."""
    key = out + ".key.pem"
    try:
        subprocess.run(["openssl", "pkey", "-in", SNAKEOIL_KEY, "-passin", "pass:snakeoil",
                        "-out", key], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        subprocess.run(["sbsign", "--key", key, "--cert", SNAKEOIL_CERT, "--output", out, image],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    finally:
        if os.path.exists(key):
            os.remove(key)
    return out


def pauth_launcher(out, image=IMAGE):
    """A PE application that starts image with pointer authentication and
    branch-target identification in force (tests/launcher/launcher.cpp):
    the launcher's code at RVA 0x1000, the image in a second section behind
    it, its RVA and size in the code's first 8 bytes. Without relocations it
    runs where it is loaded, like the image."""
    with open(os.path.join(TARGET, "launcher.bin"), "rb") as f:
        code = bytearray(f.read())
    with open(os.path.join(TARGET, "launcher.entry")) as f:
        entry = int(f.read(), 16)
    with open(image, "rb") as f:
        carried = f.read()
    page = 0x1000
    code += bytes(-len(code) % page)
    carried_rva = page + len(code)
    carried_size = len(carried) + (-len(carried) % page)
    struct.pack_into("<II", code, 0, carried_rva, len(carried))
    image_size = carried_rva + carried_size

    def section(name, size, rva, flags):
        return struct.pack("<8sIIIIIIHHI", name, size, rva, size, rva, 0, 0, 0, 0, flags)

    optional = struct.pack("<HBBIIIIIQIIHHHHHHIIIIHHQQQQII", 0x20B, 0, 0, len(code),
                           carried_size, 0, entry, page, 0, page, page, 0, 0, 0, 0, 0, 0, 0,
                           image_size, page, 0, 10, 0, 0, 0, 0, 0, 0, 6) + bytes(6 * 8)
    coff = struct.pack("<4sHHIIIHH", b"PE\0\0", 0xAA64, 2, 0, 0, 0, len(optional), 0x206)
    headers = bytearray(page)
    headers[0:2] = b"MZ"
    struct.pack_into("<I", headers, 0x3C, 0x40)
    table = (section(b".text", len(code), page, 0x60000020) +
             section(b".rdata", carried_size, carried_rva, 0x40000040))
    pe = coff + optional + table
    headers[0x40:0x40 + len(pe)] = pe
    with open(out, "wb") as f:
        f.write(bytes(headers) + bytes(code) + carried + bytes(carried_size - len(carried)))
    return out


def test_kernel():
    """The built-in test kernel and its code length."""
    with open(os.path.join(TARGET, "testkernel.codelen")) as f:
        return os.path.join(TARGET, "testkernel.bin"), int(f.read(), 16)


class Swtpm:
    """A TPM 2.0 emulator (Debian's swtpm) for one boot. Its log records
    every command the firmware sends to the TPM, which is how a test sees what
    was measured: swtpm exits when QEMU disconnects, taking the PCRs along.

        with qemu.Swtpm() as tpm:
            run = qemu.boot(..., qemu_args=tpm.qemu_args)
        tpm.pcr_extends()
    """
    ALGORITHMS = {0x0004: "sha1", 0x000B: "sha256", 0x000C: "sha384", 0x000D: "sha512",
                  0x0012: "sm3_256"}
    DIGEST_SIZES = {0x0004: 20, 0x000B: 32, 0x000C: 48, 0x000D: 64, 0x0012: 32}
    TPM2_CC_PCR_EXTEND = 0x182

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tovra-tpm-")
        self.socket = os.path.join(self.dir, "ctrl.sock")
        self.log = os.path.join(self.dir, "swtpm.log")
        self.proc = subprocess.Popen(
            ["swtpm", "socket", "--tpm2", "--tpmstate", f"dir={self.dir}",
             "--ctrl", f"type=unixio,path={self.socket}", "--log", f"file={self.log},level=20"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not os.path.exists(self.socket):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise RuntimeError("swtpm did not start")
            time.sleep(0.05)
        self._log_text = None

    @property
    def qemu_args(self):
        return ["-chardev", f"socket,id=chrtpm,path={self.socket}",
                "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                "-device", "tpm-tis-device,tpmdev=tpm0"]

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self._log_text is None and os.path.exists(self.log):
            with open(self.log, errors="replace") as f:
                self._log_text = f.read()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def commands(self):
        """The TPM commands received, in order, as bytes (after close)."""
        lines = (self._log_text or "").splitlines()
        out = []
        i = 0
        while i < len(lines):
            m = re.match(r"\s*SWTPM_IO_Read: length (\d+)", lines[i])
            i += 1
            if not m:
                continue
            data = b""
            while len(data) < int(m.group(1)) and i < len(lines):
                data += bytes.fromhex(lines[i].strip())
                i += 1
            out.append(data)
        return out

    def pcr_extends(self):
        """Every TPM2_PCR_Extend: (PCR index, {algorithm name: digest bytes})."""
        out = []
        for c in self.commands():
            if len(c) < 18 or int.from_bytes(c[6:10], "big") != self.TPM2_CC_PCR_EXTEND:
                continue
            pcr = int.from_bytes(c[10:14], "big")
            p = 18 + int.from_bytes(c[14:18], "big")  # past the authorization area
            count = int.from_bytes(c[p:p + 4], "big")
            p += 4
            digests = {}
            for _ in range(count):
                alg = int.from_bytes(c[p:p + 2], "big")
                size = self.DIGEST_SIZES[alg]
                digests[self.ALGORITHMS[alg]] = c[p + 2:p + 2 + size]
                p += 2 + size
            out.append((pcr, digests))
        return out
