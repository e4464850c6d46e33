#!/usr/bin/env bash
# The power-cut machine, first part: a Debian kernel (unpacked, not installed) and an
# initramfs of busybox, dmsetup, the modules of virtio, device-mapper's log-writes and
# the file systems, and the built converter; booted under qemu, it puts the file
# system's disk behind dm-log-writes, marks the log, converts (or reverts), and powers
# off. The log then holds every write and flush the file system sent to its disk.
#
#   machine.sh WORK CONVERTER FSTYPE IMAGE LOG [--revert] [PRELOAD]
#
# WORK holds the kernel and the initramfs (made once); IMAGE is the file system with
# zorv.cfg and STATECHO.DAT at its root; LOG a disk for the log. Not yet a test: the
# replay of the log and the checks of each crash state come next.
set -euo pipefail
work=$1 converter=$2 fstype=$3 image=$4 log=$5 revert=${6:-} preload=${7:-}
kernel_package=linux-image-amd64
mkdir -p "$work"
if [ ! -e "$work/vmlinuz" ]; then
  (cd "$work" && apt-get download "$(apt-cache depends "$kernel_package" | awk '/Depends:/ {print $2; exit}')" >/dev/null 2>&1)
  rm -rf "$work/kernel"
  dpkg-deb -x "$work"/linux-image-*.deb "$work/kernel"
  cp "$work"/kernel/boot/vmlinuz-* "$work/vmlinuz"
fi
release=$(ls "$work/kernel/lib/modules")
modules=$work/kernel/lib/modules/$release
[ -e "$modules/modules.dep" ] || /usr/sbin/depmod -b "$work/kernel" "$release"

# The modules wanted, their dependencies first, in load order.
order=()
want() {
  local path dep
  path=$(grep -E "/$1\.ko:" "$modules/modules.dep" | cut -d: -f1)
  [ -n "$path" ] || return 0
  for dep in $(grep -E "^$path:" "$modules/modules.dep" | cut -d: -f2); do want "$(basename "$dep" .ko)"; done
  [[ " ${order[*]} " == *" $path "* ]] || order+=("$path")
}
for m in virtio_pci virtio_blk dm-mod dm-log-writes crc32c_generic crc32c-intel ext4 xfs btrfs; do want "$m"; done

root=$work/initramfs
rm -rf "$root"
mkdir -p "$root"/{bin,sbin,lib,lib64,proc,sys,dev,mnt,modules,usr/bin}
cp /bin/busybox "$root/bin/busybox"
for tool in sh mount umount insmod poweroff mkdir cat echo sync sleep blockdev; do ln -s busybox "$root/bin/$tool"; done
copy_with_libraries() {
  cp "$1" "$root/bin/"
  ldd "$1" | awk '$3 ~ /^\// {print $3} $1 ~ /^\/lib64/ {print $1}' | while read -r library; do
    mkdir -p "$root$(dirname "$library")"
    cp -L "$library" "$root$library"
  done
}
copy_with_libraries /usr/sbin/dmsetup
copy_with_libraries "$converter"
environment=""
if [ -n "$preload" ]; then
  cp "$preload" "$root/lib/"
  environment="LD_PRELOAD=/lib/$(basename "$preload")"
fi
for m in "${order[@]}"; do cp "$modules/$m" "$root/modules/"; echo "$(basename "$m")" >>"$root/modules/order"; done
cat >"$root/init" <<INIT
#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in \$(cat /modules/order); do insmod /modules/\$m 2>/dev/null; done
sleep 0.2
sectors=\$(blockdev --getsz /dev/vda)
dmsetup create lw --table "0 \$sectors log-writes /dev/vda /dev/vdb" || echo "POWERCUT: no log-writes device"
dmsetup mknodes
dmsetup message lw 0 mark start
mount -t $fstype /dev/mapper/lw /mnt && cd /mnt && $environment /bin/$(basename "$converter") $revert >/dev/null; echo "POWERCUT: status \$?"
cd /
umount /mnt
dmsetup message lw 0 mark end
dmsetup remove lw
echo "POWERCUT: done"
poweroff -f
INIT
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1 >"$work/initramfs.gz")

# TCG: KVM is not to be relied on (nested, it hung here at the kernel's start).
timeout 300 qemu-system-x86_64 -machine accel=tcg -cpu max -m 512 -nographic -no-reboot -nic none \
  -kernel "$work/vmlinuz" -initrd "$work/initramfs.gz" -append "console=ttyS0 quiet panic=-1" \
  -drive "file=$image,format=raw,if=virtio,cache=unsafe" -drive "file=$log,format=raw,if=virtio,cache=unsafe" \
  | tr -d '\r' | grep '^POWERCUT'
