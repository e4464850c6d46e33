#!/usr/bin/env python3
"""Power cuts during a run, on real file systems: every crash state of the disk.

    powercut.py CONVERTER WORK

A qemu machine (Debian's kernel, unpacked into WORK, not installed) converts, and
reverts, a data file of a few MB on ext4 (1 KiB blocks, the same with noauto_da_alloc,
and 4 KiB blocks), xfs and btrfs, the file system's disk slower than memory (dm-delay)
and behind dm-log-writes; each run as it comes, and with commits forced just before and
after the rename (slips.c, LD_PRELOAD). The data file lies in a directory below the
working one, with its own mode, owner, access ACL and extended attribute. Each log is
replayed onto the starting image: after every logged write (a disk that writes in
order); between each pair of flushes, subsets of the writes since the last flush (a
disk with a volatile cache, which may write them in any order); the last write torn;
the state at the converter's return. Each crash state is mounted (the file system's own
recovery), read back, given to the next run where it left a temporary file, and held to
the file system's checker: the data file's name must hold the whole old file or the
whole new one (from the converter's return, the new one), with the old one's mode,
owner, ACL and attributes, every other file as it was.

The same runs with each durability slip of SLIPS planted (slips.c) must lose a state
somewhere where the slip can cost something, and none where it cannot: a check that
cannot fail is none.

Exits 0 when every state held and every slip was seen, 1 otherwise, and 77, with one
line saying why, where the machine cannot be had (not root, no qemu, no kernel); with
ZORV_POWERCUT_REQUIRED set (CI), that line is a failure.
"""
import collections
import concurrent.futures
import glob
import hashlib
import gzip
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SKIP = 77
RECORDS = 20000
OLD_SIZE, NEW_SIZE = 210, 250
TEXTS = ((0, 40), (41, 10), (52, 8), (61, 19), (81, 25), (107, 25), (133, 68))
# Subsets of the writes since the last flush, sampled for each flush interval; below
# this many, every subset is tried.
SUBSETS_PER_INTERVAL = 16
SEED = 36  # of the data file's content
# Of the sampled subsets: fresh each run, and said, so that a failure can be replayed.
SAMPLING_SEED = int(os.environ.get("ZORV_POWERCUT_SEED") or random.SystemRandom().getrandbits(32))
CASES = (  # file system, mount options, its block size where it is not the default
    ("ext4", "", None),  # 1 KiB blocks: mkfs's choice for a file system this small
    ("ext4", "noauto_da_alloc", None),
    ("ext4", "", 4096),
    ("xfs", "", None),
    ("btrfs", "", None),
)
IMAGE_BYTES = {"ext4": 64 << 20, "xfs": 300 << 20, "btrfs": 128 << 20}
MODULES = ("virtio_pci", "virtio_blk", "dm-mod", "dm-delay", "dm-log-writes", "crc32c_generic",
           "ext4", "xfs", "btrfs")
CONFIG = b"STATDIR STAT\\\r\nESTATNAME STATECHO.DAT\r\n"
DATA = "STAT/STATECHO.DAT"
TEMPORARY = "STAT/zorv_trf.tmp"
# The data file's access rights and attributes, which the new file must keep: another
# owner, a mode of its own, an ACL granting one more user, a user attribute.
DATA_OWNER = (1000, 1000)
DATA_MODE = 0o660  # its group bits are the ACL's mask


def access_acl(user):
    """An access ACL (its xattr form) granting USER read and write besides the mode's rights."""
    entries = ((0x01, 6, 0xFFFFFFFF), (0x02, 6, user), (0x04, 4, 0xFFFFFFFF),
               (0x10, 6, 0xFFFFFFFF), (0x20, 0, 0xFFFFFFFF))  # owner, user, group, mask, others
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *entry) for entry in entries)


DATA_ATTRIBUTES = {"system.posix_acl_access": access_acl(1001), "user.zorv.origin": b"kept by the analyzer"}
OTHER = b"Areas of the last week, kept beside the statistics.\r\n" * 40


# Durability slips a converter could make (slips.c), planted one at a time: what each
# can cost, or None where it costs nothing and so must lose no state.
SLIPS = {
    "no-file-fsync": "the data",
    "data-file-synced": "the data",
    "range-for-fsync": "the data",
    "no-directory-fsync": "the old file after a reported success",
    "rename-before-fsync": "the data, once a commit falls between the two",
    "fsync-before-last-write": "the data (the last block)",
    "fdatasync-for-fsync": None,
}

# One run in the machine: the file system, its mount options and block size, the way,
# the slip planted (None: the converter as built), whether commits are forced between
# its durability steps.
Run = collections.namedtuple("Run", "fs options block revert slip commits")


class Skip(Exception):
    pass


class MountFailed(OSError):
    pass


def run(command, **options):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **options)


def old_records():
    """A few MB of old records with texts of every length their capacities allow."""
    rng = random.Random(SEED)
    records = bytearray(rng.randbytes(RECORDS * OLD_SIZE))
    for at in range(0, len(records), OLD_SIZE):
        for offset, capacity in TEXTS:
            records[at + offset] = rng.randrange(capacity + 1)
    return bytes(records)


# The machine ------------------------------------------------------------------------

def kernel(work):
    """Debian's kernel and its modules, unpacked into WORK once."""
    unpacked = os.path.join(work, "kernel")
    if glob.glob(os.path.join(unpacked, "boot", "vmlinuz-*")) and all(map(os.path.exists, module_order(unpacked))):
        return unpacked
    if not shutil.which("apt-get"):
        raise Skip("no apt-get to fetch Debian's kernel")
    depends = run(["apt-cache", "depends", "linux-image-amd64"], text=True).stdout
    package = next((line.split()[-1] for line in depends.splitlines() if "Depends:" in line), None)
    if package is None:
        raise Skip("apt-cache knows no linux-image-amd64 (apt-get update?)")
    deb = cached_package(package)
    shutil.rmtree(unpacked, ignore_errors=True)
    subprocess.run(["dpkg-deb", "-x", deb, unpacked], check=True)
    release = os.listdir(os.path.join(unpacked, "lib", "modules"))[0]
    subprocess.run(["/usr/sbin/depmod", "-b", unpacked, release], check=True)
    # Of some 500 MB, what the machine uses is kept: the kernel, the modules it loads.
    keep = set(module_order(unpacked)) | set(glob.glob(os.path.join(unpacked, "boot", "vmlinuz-*")))
    keep.add(os.path.join(unpacked, "lib", "modules", release, "modules.dep"))
    for directory, _, names in os.walk(unpacked):
        for name in names:
            if os.path.join(directory, name) not in keep:
                os.unlink(os.path.join(directory, name))
    return unpacked


# What one machine may take, with room to spare for the rest of the suite beside it: its
# 512 MiB, qemu's own, and the judging of its crash states.
MACHINE_MIB = 1024


def memory_mib():
    """The MiB this test may use: the least of MemAvailable and every memory limit of the
    cgroups it runs in, up to the root (v2 memory.max, v1 memory.limit_in_bytes), as a
    container's --memory or a CI runner sets them: more machines at once than that
    allows would be killed for want of memory."""
    with open("/proc/meminfo") as meminfo:
        least = next(int(line.split()[1]) // 1024 for line in meminfo if line.startswith("MemAvailable:"))
    with open("/proc/self/cgroup") as groups:
        lines = [line.rstrip("\n").split(":", 2) for line in groups]
    for _, controllers, path in lines:
        if controllers == "":
            mount, name = "/sys/fs/cgroup", "memory.max"
        elif "memory" in controllers.split(","):
            mount, name = "/sys/fs/cgroup/memory", "memory.limit_in_bytes"
        else:
            continue
        while True:
            try:
                with open(os.path.join(mount + path, name)) as limit:
                    value = limit.read().strip()
                if value.isdigit():
                    least = min(least, int(value) // (1 << 20))
            except OSError:
                pass
            if path in ("/", ""):
                break
            path = os.path.dirname(path)
    return least


def package_cache():
    """Where downloaded packages are kept between clones: ZORV_POWERCUT_CACHE, else
    $XDG_CACHE_HOME/zorv-convert, else ~/.cache/zorv-convert."""
    named = os.environ.get("ZORV_POWERCUT_CACHE")
    if named:
        return named
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "zorv-convert")


def cached_package(package):
    """The .deb of PACKAGE's candidate version: from the cache where one with the SHA256
    that apt knows for it is there, else downloaded into the cache, checked the same way."""
    shown = run(["apt-cache", "show", "--no-all-versions", package], text=True).stdout
    fields = dict(line.split(": ", 1) for line in shown.splitlines() if ": " in line)
    wanted, name = fields.get("SHA256"), os.path.basename(fields.get("Filename", ""))
    if not wanted or not name:
        raise Skip(f"apt-cache show {package} gives no SHA256 and file name (apt-get update?)")
    cache = package_cache()
    os.makedirs(cache, exist_ok=True)
    deb = os.path.join(cache, name)

    def sound():
        if not os.path.exists(deb):
            return False
        digest = hashlib.sha256()
        with open(deb, "rb") as f:
            for chunk in iter(lambda: f.read(1 << 20), b""):
                digest.update(chunk)
        return digest.hexdigest() == wanted

    if sound():
        return deb
    fetched = run(["apt-get", "download", package], cwd=cache, text=True)
    if fetched.returncode != 0 or not sound():
        if os.path.exists(deb):
            os.unlink(deb)
        raise Skip(f"no kernel package in {cache}, and apt-get download {package} failed (no network?): "
                   f"{fetched.stdout.strip()[-200:]}")
    return deb


def module_order(unpacked):
    """The wanted modules with their dependencies first, as paths in load order."""
    release = os.listdir(os.path.join(unpacked, "lib", "modules"))[0]
    base = os.path.join(unpacked, "lib", "modules", release)
    depends = {}
    with open(os.path.join(base, "modules.dep")) as table:
        for line in table:
            path, _, needs = line.partition(":")
            depends[path] = needs.split()
    by_name = {os.path.basename(path).split(".ko")[0].replace("_", "-"): path for path in depends}
    order = []

    def want(path):
        for need in depends[path]:
            want(need)
        if path not in order:
            order.append(path)

    for name in MODULES:
        path = by_name.get(name.replace("_", "-"))
        if path is not None:  # else built in
            want(path)
    return [os.path.join(base, path) for path in order]


def libraries(program):
    listed = run(["ldd", program], text=True).stdout.split()
    return sorted({word for word in listed if word.startswith("/")})


INIT = """#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in $(cat /modules/order); do insmod /modules/$m; done
for word in $(cat /proc/cmdline); do
  case $word in
    zorv.fs=*) fs=${word#zorv.fs=} ;;
    zorv.options=*) options="-o ${word#zorv.options=}" ;;
    zorv.revert=1) revert=--revert ;;
    zorv.slip=*) export ZORV_SLIP=${word#zorv.slip=} LD_PRELOAD=/lib/slips.so ;;
    zorv.commits=1) export ZORV_COMMITS=1 LD_PRELOAD=/lib/slips.so ;;
  esac
done
# A disk slower than memory: each write waits 10 ms, so that writes are in
# flight together and reach the log in the order they complete.
size=$(blockdev --getsz /dev/vda)
dmsetup create slow --table "0 $size delay /dev/vda 0 0 /dev/vda 0 10" && dmsetup mknodes &&
dmsetup create lw --table "0 $size log-writes /dev/mapper/slow /dev/vdb" &&
dmsetup mknodes && dmsetup message lw 0 mark start || echo "POWERCUT: no log"
echo "POWERCUT: $(nproc) CPUs"
mount -t $fs $options /dev/mapper/lw /mnt && cd /mnt && /bin/zorv-convert $revert >/dev/null
status=$?
dmsetup message lw 0 mark exit
echo "POWERCUT: status $status"
unset LD_PRELOAD
cd /
umount /mnt
dmsetup message lw 0 mark end
dmsetup remove lw
dmsetup remove slow
echo "POWERCUT: done"
poweroff -f
"""


def initramfs(work, unpacked, converter):
    """Busybox, dmsetup, the modules, the converter and the slips, one image."""
    root = os.path.join(work, "initramfs")
    shutil.rmtree(root, ignore_errors=True)
    for part in ("bin", "lib", "proc", "sys", "dev", "mnt", "modules"):
        os.makedirs(os.path.join(root, part))
    busybox = shutil.which("busybox")
    if busybox is None or libraries(busybox):
        raise Skip("no static busybox (busybox-static)")
    shutil.copy(busybox, os.path.join(root, "bin", "busybox"))
    for tool in ("sh", "mount", "umount", "insmod", "poweroff", "cat", "echo", "blockdev", "nproc"):
        os.symlink("busybox", os.path.join(root, "bin", tool))
    slips = os.path.join(work, "slips.so")
    subprocess.run(["gcc", "-shared", "-fPIC", "-O2", "-Wall", "-Werror", "-o", slips,
                    os.path.join(HERE, "slips.c"), "-ldl"], check=True)
    for program in ("/usr/sbin/dmsetup", converter, slips):
        target = "lib" if program == slips else "bin"
        name = "zorv-convert" if program == converter else os.path.basename(program)
        shutil.copy(program, os.path.join(root, target, name))
        for library in libraries(program):
            copy = root + library
            os.makedirs(os.path.dirname(copy), exist_ok=True)
            shutil.copy(library, copy)
    names = []
    for module in module_order(unpacked):
        shutil.copy(module, os.path.join(root, "modules"))
        names.append(os.path.basename(module))
    with open(os.path.join(root, "modules", "order"), "w") as order:
        order.write("\n".join(names) + "\n")
    with open(os.path.join(root, "init"), "w") as init:
        init.write(INIT)
    os.chmod(os.path.join(root, "init"), 0o755)
    listed = run(["find", "."], cwd=root).stdout
    archive = run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=root, input=listed).stdout
    image = os.path.join(work, "initramfs.gz")
    with gzip.open(image, "wb", compresslevel=1) as packed:
        packed.write(archive)
    return image


def boot(unpacked, ramdisk, case, image, log):
    """Runs the converter in the machine on IMAGE, every write logged to LOG."""
    # No self-tests of the kernel's ciphers: under TCG one of them has hung a boot.
    line = f"console=ttyS0 quiet panic=-1 cryptomgr.notests zorv.fs={case.fs}"
    line += f" zorv.options={case.options}" if case.options else ""
    line += " zorv.revert=1" if case.revert else ""
    line += f" zorv.slip={case.slip}" if case.slip else ""
    line += " zorv.commits=1" if case.commits else ""
    vmlinuz = glob.glob(os.path.join(unpacked, "boot", "vmlinuz-*"))[0]
    # TCG: KVM is not to be relied on (nested, it hung at the kernel's start). Two CPUs,
    # so that the kernel writes back beside the converter, as on any machine with more
    # than one.
    for attempt in range(3):
        shown = run(["timeout", "600", "qemu-system-x86_64", "-machine", "accel=tcg", "-cpu", "max",
                     "-smp", "2", "-m", "512", "-nographic", "-no-reboot", "-nic", "none", "-kernel", vmlinuz,
                     "-initrd", ramdisk, "-append", line,
                     "-drive", f"file={image},format=raw,if=virtio,cache=unsafe",
                     "-drive", f"file={log},format=raw,if=virtio,cache=unsafe"],
                    text=True, errors="replace").stdout.replace("\r", "")
        said = [text[text.index("POWERCUT"):] for text in shown.splitlines() if "POWERCUT" in text]
        if said or attempt == 2:
            break
        # The kernel never reached the init, which alone touches the disks: booted again.
    if said != ["POWERCUT: 2 CPUs", "POWERCUT: status 0", "POWERCUT: done"]:
        raise RuntimeError(f"the machine's run of {describe(case)} went wrong:\n{shown[-3000:]}")


# The file systems --------------------------------------------------------------------

class Mounted:
    """A loop mount of an image, for as long as the block runs."""

    def __init__(self, image, fs, where):
        self.image, self.fs, self.where = image, fs, where

    def __enter__(self):
        os.makedirs(self.where, exist_ok=True)
        # Crash states are copies of one file system: xfs would refuse the same UUID twice.
        options = ["-o", "nouuid"] if self.fs == "xfs" else []
        mounted = run(["mount", "-t", self.fs, "-o", "loop", *options, self.image, self.where])
        if mounted.returncode != 0:
            raise MountFailed("does not mount: " + mounted.stdout.decode(errors="replace").strip())
        return self.where

    def __exit__(self, *_):
        # A child that another thread forks holds this thread's open files for a moment,
        # the mount busy with them: try again a little later.
        for _ in range(100):
            unmounted = run(["umount", self.where])
            if unmounted.returncode == 0:
                return
            time.sleep(0.1)
        raise OSError(f"cannot unmount {self.where}: {unmounted.stdout.decode(errors='replace').strip()}")


def checker(fs, image):
    command = {"ext4": ["e2fsck", "-fn"], "xfs": ["xfs_repair", "-n"],
               "btrfs": ["btrfs", "check", "--readonly"]}[fs]
    checked = run(command + [image])
    return checked.returncode == 0, checked.stdout.decode(errors="replace")[-800:]


def make_image(path, fs, block, files):
    with open(path, "wb") as image:
        image.truncate(IMAGE_BYTES[fs])
    sized = ["-b", str(block)] if block else []
    subprocess.run({"ext4": ["mkfs.ext4", "-q"], "xfs": ["mkfs.xfs", "-q"],
                    "btrfs": ["mkfs.btrfs", "-q"]}[fs] + sized + [path], check=True,
                   stdout=subprocess.DEVNULL)
    with Mounted(path, fs, path + ".mnt") as where:
        for name, content in files.items():
            os.makedirs(os.path.dirname(os.path.join(where, name)), exist_ok=True)
            with open(os.path.join(where, name), "wb") as file:
                file.write(content)
        data = os.path.join(where, DATA)
        os.chown(data, *DATA_OWNER)
        os.chmod(data, DATA_MODE)
        for name, value in DATA_ATTRIBUTES.items():
            os.setxattr(data, name, value)
    os.rmdir(path + ".mnt")


def access_of(path):
    """What of a file's rights and attributes the new file must keep."""
    status = os.stat(path)
    attributes = {name: os.getxattr(path, name) for name in os.listxattr(path)}
    return status.st_uid, status.st_gid, oct(status.st_mode), attributes


# The log and its crash states --------------------------------------------------------

MAGIC = 0x6A736677736872
FLUSH, FUA, DISCARD, MARK = 1, 2, 4, 8


def entries(log):
    """The log's entries between the marks start and end: (flags, sector, data)."""
    with open(log, "rb") as f:
        magic, _, count, sector_size = struct.unpack("<QQQI", f.read(28))
        if magic != MAGIC:
            raise RuntimeError(f"{log} is not a log-writes log")
        at, within, found = sector_size, False, []
        for _ in range(count):
            # An entry is a sector: its header, then a mark's text; a write's data
            # follows in its own sectors.
            f.seek(at)
            header = f.read(sector_size)
            sector, sectors, flags, length = struct.unpack("<QQQQ", header[:32])
            at += sector_size
            data = b""
            if sectors and not flags & (DISCARD | MARK):
                data = f.read(sectors * sector_size)
                at += sectors * sector_size
            if flags & MARK:
                mark = header[32:32 + length].rstrip(b"\0")
                if within and mark == b"exit":
                    found.append((flags, sector, data))  # where the converter returned
                within = mark == b"start" or (within and mark != b"end")
            elif within:
                found.append((flags, sector, data))
        return found


def intervals(logged):
    """The writes between flushes, in log order: before the first flush, then after each;
    and where the converter returned (its exit mark) as (interval, writes of it before
    the mark), or None."""
    found, current, exited = [], [], None
    for flags, sector, data in logged:
        if flags & MARK:
            exited = (len(found), len(current))
            continue
        if flags & FLUSH:
            found.append(current)
            current = []
        if data:
            current.append((flags, sector, data))
    found.append(current)
    return found, exited


def crash_states(between_flushes, exited=None):
    """Each crash state as (kind, interval, writes): the writes, in log order, on top of
    the state at the interval's start. A flush makes every write before it durable; the
    writes after it may reach the disk in any subset, but for a FUA write, which is on the
    disk once done, and so in every subset."""
    rng = random.Random(SAMPLING_SEED)
    for interval, writes in enumerate(between_flushes):
        if exited is not None and interval == exited[0]:
            # Power lost just as the converter returned: of what it wrote since the last
            # flush, only its FUA writes are sure to be on the disk.
            yield "at exit", interval, [w for w in writes[:exited[1]] if w[0] & FUA]
        for end in range(1, len(writes) + 1):
            yield "in order", interval, writes[:end]
        # The interval's last write torn at its sector boundaries: a disk that loses power
        # in the middle of a write keeps a prefix of its sectors. While the converter runs:
        # once it has returned, what tears is the file system's own unmount, its
        # superblock among it, which no file system survives torn.
        if writes and (exited is None or interval < exited[0]):
            flags, sector, data = writes[-1]
            sectors = len(data) // 512
            for kept in sorted({1, sectors // 2, sectors - 1} - {0, sectors}):
                yield "torn", interval, writes[:-1] + [(flags, sector, data[:kept * 512])]
        cached = [i for i, (flags, _, _) in enumerate(writes) if not flags & FUA]
        everything = (1 << len(cached)) - 1
        if len(cached) < 2:
            continue
        if everything - 1 <= SUBSETS_PER_INTERVAL:
            picks = list(range(1, everything))
        else:
            # Every subset that drops one write, and every one that keeps one; then a sample.
            picks = {everything ^ (1 << bit) for bit in range(len(cached))}
            picks |= {1 << bit for bit in range(len(cached))}
            sampled = set()
            for _ in range(64 * SUBSETS_PER_INTERVAL):
                pick = rng.getrandbits(len(cached))
                if 0 < pick < everything:
                    sampled.add(pick)
                if len(sampled) == SUBSETS_PER_INTERVAL:
                    break
            picks = sorted(picks | sampled)
        for pick in picks:
            left_out = {cached[bit] for bit in range(len(cached)) if not pick >> bit & 1}
            yield "out of order", interval, [w for i, w in enumerate(writes) if i not in left_out]


def copy(source, target):
    subprocess.run(["cp", "--sparse=always", source, target], check=True)


def apply(image, writes):
    with open(image, "r+b") as disk:
        for _, sector, data in writes:
            disk.seek(sector * 512)
            disk.write(data)


def describe(case):
    name = case.fs + (f" {case.block // 1024} KiB" if case.block else "")
    name += f" ({case.options})" if case.options else ""
    way = "back" if case.revert else "forward"
    return f"{name:<23} {way:<7} {'commits' if case.commits else 'as run':<7} {case.slip or ''}".rstrip()


class Case:
    """One run in the machine: its image, its log, and the judgement of its crash states."""

    def __init__(self, number, case, work, old, new, back):
        self.case, self.fs = case, case.fs
        self.work = os.path.join(work, f"case-{number}")
        # Texts' stale bytes do not survive the way there, so the way back is its own file.
        before, after = (new, back) if case.revert else (old, new)
        self.files = {"zorv.cfg": CONFIG, DATA: before, "notes.txt": OTHER}
        self.before, self.after = before, after
        self.image = os.path.join(self.work, "disk.img")
        self.start = os.path.join(self.work, "start.img")
        self.log = os.path.join(self.work, "log.img")
        self.states, self.held, self.bad, self.cleared = {}, {}, [], 0
        self.lock = threading.Lock()

    def prepare(self):
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work, exist_ok=True)
        make_image(self.image, self.fs, self.case.block, self.files)
        with Mounted(self.image, self.fs, self.image + ".mnt") as root:
            self.access = access_of(os.path.join(root, DATA))
        os.rmdir(self.image + ".mnt")
        if not DATA_ATTRIBUTES.keys() <= self.access[3].keys():
            raise RuntimeError(f"{describe(self.case)}: keeps not every attribute given: {sorted(self.access[3])}")
        copy(self.image, self.start)
        with open(self.log, "wb") as log:
            log.truncate(256 << 20)

    def not_converted_in_the_machine(self):
        """What the run in the machine left undone, or None: else every state would hold."""
        with Mounted(self.image, self.fs, self.image + ".mnt") as root:
            data = os.path.join(root, DATA)
            undone = ("did not convert" if read(data) != self.after else
                      f"gave the new file other rights: {access_of(data)}" if access_of(data) != self.access else
                      "left the temporary file" if os.path.exists(os.path.join(root, TEMPORARY)) else None)
        os.rmdir(self.image + ".mnt")
        return undone

    def must_lose(self):
        return self.case.slip is not None and SLIPS[self.case.slip] is not None

    def crash_state_images(self):
        """Yields (number, (kind, interval), image, after the exit) for each crash state,
        the image made before; for a
        slip that must lose states, none after the first that it lost."""
        between_flushes, exited = intervals(entries(self.log))
        at_interval = os.path.join(self.work, "interval.img")
        copy(self.start, at_interval)
        reached, number = 0, 0
        for kind, interval, writes in crash_states(between_flushes, exited):
            if self.must_lose() and self.bad:
                break
            while reached < interval:  # every write of the interval before is durable now
                apply(at_interval, between_flushes[reached])
                reached += 1
            number += 1
            probe = os.path.join(self.work, f"state-{number}.img")
            copy(at_interval, probe)
            apply(probe, writes)
            # From the interval in which the converter returned on, every write it made
            # is on the disk: the state must hold the new file.
            yield number, (kind, interval), probe, exited is not None and interval >= exited[0]
        os.unlink(at_interval)

    def judge(self, number, where, probe, converter, after_exit):
        kind, interval = where
        if self.must_lose() and self.bad:  # seen already: the rest need not be judged
            os.unlink(probe)
            return
        fault = self.fault(probe, converter, after_exit)
        with self.lock:
            self.states[kind] = self.states.get(kind, 0) + 1
            if fault is None:
                self.held[kind] = self.held.get(kind, 0) + 1
            else:
                self.bad.append(f"state {number} ({kind}, interval {interval}): {fault}")
                if len(self.bad) == 1:  # kept, to look at
                    os.rename(probe, os.path.join(self.work, f"bad-state-{number}.img"))
        if os.path.exists(probe):
            os.unlink(probe)

    def fault(self, probe, converter, after_exit):
        """What is wrong with a crash state, or None when it held."""
        where = probe + ".mnt"
        try:
            with Mounted(probe, self.fs, where) as root:
                found = self.read_back(root, converter, after_exit)
                if found:
                    return found
        except OSError as failure:
            return str(failure)
        finally:
            if os.path.isdir(where) and not os.path.ismount(where):
                os.rmdir(where)
        clean, said = checker(self.fs, probe)
        return None if clean else f"the checker finds faults: {said}"

    def read_back(self, root, converter, after_exit):
        names = {os.path.relpath(os.path.join(at, name), root)
                 for at, directories, files in os.walk(root) for name in files + directories}
        names -= {"lost+found"}
        leftover = TEMPORARY in names
        if names - {TEMPORARY} != set(self.files) | {os.path.dirname(DATA)}:
            return f"names {sorted(names)}"
        for name, content in self.files.items():
            if name != DATA and read(os.path.join(root, name)) != content:
                return f"{name} changed"
        data = read(os.path.join(root, DATA))
        if (data == self.before or data == self.after) and access_of(os.path.join(root, DATA)) != self.access:
            return f"{DATA} holds a whole file with other rights: {access_of(os.path.join(root, DATA))}"
        if data == self.after:
            return "a temporary file beside the new file" if leftover else None
        if data != self.before:
            zeros = data.count(0)
            return f"{DATA} is neither file: {len(data)} bytes, {zeros} of them zero"
        if after_exit:
            return "the old file, after the run returned having converted it"
        if leftover:  # the next run must clear it
            again = run([converter] + (["--revert"] if self.case.revert else []), cwd=root,
                        env={"LC_ALL": "C", "PATH": "/usr/bin:/bin"})
            if again.returncode != 0 or read(os.path.join(root, DATA)) != self.after:
                return f"the next run did not convert (status {again.returncode})"
            if access_of(os.path.join(root, DATA)) != self.access:
                return "the next run's new file has other rights"
            if os.path.exists(os.path.join(root, TEMPORARY)):
                return "the next run left the temporary file"
            with self.lock:
                self.cleared += 1
        return None

    def figures(self):
        checked = sum(self.states.values())
        held = sum(self.held.values())
        parts = ", ".join(f"{self.held.get(kind, 0)}/{count} {kind}"
                          for kind, count in sorted(self.states.items()))
        return (f"{describe(self.case)} {checked:4} crash states, {held:4} held ({parts}; "
                f"{self.cleared} left a temporary file that the next run cleared)")


def read(path):
    with open(path, "rb") as file:
        return file.read()


def converted(converter, old, *arguments):
    """The file a run makes of OLD, made by the converter on the host."""
    with tempfile.TemporaryDirectory() as directory:
        with open(os.path.join(directory, "zorv.cfg"), "wb") as config:
            config.write(CONFIG)
        os.mkdir(os.path.join(directory, os.path.dirname(DATA)))
        with open(os.path.join(directory, DATA), "wb") as data:
            data.write(old)
        subprocess.run([converter, *arguments], cwd=directory, check=True, stdout=subprocess.DEVNULL,
                       env={"LC_ALL": "C"})
        new = read(os.path.join(directory, DATA))
    if len(new) != RECORDS * (OLD_SIZE if arguments else NEW_SIZE):
        raise RuntimeError("the converter on the host did not convert the sample")
    return new


def prerequisites():
    if os.geteuid() != 0:
        raise Skip("needs root (loop mounts of the crash states)")
    tools = ("qemu-system-x86_64", "dmsetup", "cpio", "gcc", "mkfs.ext4", "e2fsck",
             "mkfs.xfs", "xfs_repair", "mkfs.btrfs", "btrfs", "losetup")
    missing = [tool for tool in tools if shutil.which(tool, path="/usr/sbin:/usr/bin:/sbin:/bin") is None]
    if not os.path.exists("/usr/sbin/depmod"):
        missing.append("depmod")
    if missing:
        raise Skip("missing " + ", ".join(missing))


def unmount_left_behind(work):
    """Mounts an interrupted earlier run left in WORK, undone before its files go."""
    with open("/proc/mounts") as mounts:
        points = [line.split()[1] for line in mounts]
    for point in reversed(points):
        if point.startswith(work + "/"):
            run(["umount", point])


def skipped(why):
    if os.environ.get("ZORV_POWERCUT_REQUIRED"):
        print(f"powercut: required, and cannot run: {why}")
        return 1
    print(f"powercut: skipped: {why}")
    return SKIP


def main():
    converter, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    try:
        prerequisites()
        os.makedirs(work, exist_ok=True)
        unmount_left_behind(work)
        unpacked = kernel(work)
        ramdisk = initramfs(work, unpacked, converter)
    except Skip as why:
        return skipped(why)
    print(f"powercut: subsets sampled with seed {SAMPLING_SEED} (ZORV_POWERCUT_SEED={SAMPLING_SEED} replays them)")
    old = old_records()
    new = converted(converter, old)
    back = converted(converter, new, "--revert")
    # The converter as built, and each slip, with and without commits forced between the
    # durability steps: a commit hides some slips and opens the window of others.
    runs = [Run(fs, options, block, revert, None, commits) for commits in (False, True)
            for fs, options, block in CASES for revert in (False, True)]
    runs += [Run(fs, options, block, revert, slip, commits) for slip in SLIPS for commits in (False, True)
             for fs, options, block in CASES for revert in (False, True)]
    cases = [Case(number, case, work, old, new, back) for number, case in enumerate(runs)]
    width = max(1, min(len(os.sched_getaffinity(0)), memory_mib() // MACHINE_MIB))
    try:
        for case in cases:
            case.prepare()
    except MountFailed as failure:
        return skipped(f"cannot loop-mount a new image ({failure})")
    with concurrent.futures.ThreadPoolExecutor(width) as machines:
        for done in [machines.submit(boot, unpacked, ramdisk, case.case, case.image, case.log)
                     for case in cases]:
            done.result()
    failed = False
    for case in list(cases):
        undone = case.not_converted_in_the_machine()
        if undone:  # its crash states say nothing more; the others are judged all the same
            print(f"powercut: {describe(case.case)}: the machine's run {undone}")
            cases.remove(case)
            failed = True
    # Every crash state of every log, judged as wide as the machine is; the images are
    # made ahead of the judging by at most two a worker.
    room = threading.BoundedSemaphore(2 * width)
    with concurrent.futures.ThreadPoolExecutor(width) as judges:
        pending = []

        def judged(case, number, kind, probe, after_exit):
            try:
                case.judge(number, kind, probe, converter, after_exit)
            finally:
                room.release()

        for case in cases:
            for number, kind, probe, after_exit in case.crash_state_images():
                room.acquire()
                pending.append(judges.submit(judged, case, number, kind, probe, after_exit))
        for done in pending:
            done.result()
    for case in cases:
        if case.must_lose():
            continue
        print(case.figures())
        for bad in case.bad[:5]:
            print(f"  {bad}")
        failed |= bool(case.bad)
    # Each slip that can cost something must lose a state somewhere: a check that cannot
    # see it is none.
    for slip, cost in SLIPS.items():
        if cost is None:
            continue
        lost = [case for case in cases if case.case.slip == slip and case.bad]
        if not lost:
            print(f"powercut: slip {slip}, which can cost {cost}, lost no crash state on any file system: "
                  f"the check does not see it")
            failed = True
            continue
        print(f"powercut: slip {slip} lost states in {len(lost)} of "
              f"{sum(case.case.slip == slip for case in cases)} runs, as {describe(lost[0].case)}: {lost[0].bad[0]}")
        print("  and in: " + "; ".join(" ".join(describe(case.case).split()[:-1]) for case in lost[1:]))
    for case in cases:
        if case.must_lose() or not case.bad:  # what went wrong is kept to look at
            shutil.rmtree(case.work)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
