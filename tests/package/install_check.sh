#!/usr/bin/env bash
# Installs the package as a user would, over an older version, uses what it
# installed, and removes it again: nothing may be left behind, and the real
# libusb must stay what the system has. Needs root (CI runs as root on a
# throw-away machine). usage: install_check.sh DEB
set -euo pipefail
deb=$(realpath "$1")
[ "$(id -u)" = 0 ] || { echo "install check skipped: needs root"; exit 0; }
if dpkg-query -W -f='${Status}' clock-setup 2>/dev/null | grep -q "install ok installed"; then
    echo "clock-setup is installed on this machine already; not touching it"
    exit 1
fi
# What the package holds, before anything is installed.
contents=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's#^\./#/#')
for f in /usr/bin/clock-setup /usr/bin/clockctl /usr/bin/clock-sim \
         /usr/share/man/man1/clockctl.1.gz /usr/share/man/man1/clock-sim.1.gz /usr/share/man/man1/clock-setup.1.gz \
         /usr/share/man/ru/man1/clockctl.1.gz /usr/share/man/ru/man1/clock-sim.1.gz \
         /usr/share/man/ru/man1/clock-setup.1.gz \
         /usr/share/applications/clock-setup.desktop /usr/share/icons/hicolor/scalable/apps/clock-setup.svg \
         /usr/share/metainfo/org.example.clock_setup.metainfo.xml \
         /usr/lib/udev/rules.d/60-clock-usb-rs485.rules /usr/lib/systemd/system/clock-sync.service \
         /usr/lib/systemd/system/clock-sync@.service /usr/share/clock-setup/prometheus/clock-sync.rules.yml \
         /usr/share/clock-setup/grafana/clock-sync.json /usr/share/doc/clock-setup/alerts.html \
         /usr/share/doc/clock-setup/docs/time-and-faults.md /usr/share/doc/clock-setup/docs/how-it-works.md \
         /usr/share/bash-completion/completions/clockctl /usr/share/doc/clock-setup/copyright \
         /usr/share/locale/en/LC_MESSAGES/clock-setup.mo; do
    grep -qx -- "$f" <<<"$contents" || { echo "install check: the package lacks $f" >&2; exit 1; }
done
# The shell completion is worth having, not needed.
dpkg-deb -f "$deb" Recommends | grep -qw bash-completion || { echo "install check: bash-completion not recommended" >&2; exit 1; }
# So are Qt's own texts in Russian.
dpkg-deb -f "$deb" Recommends | grep -qw qt6-translations-l10n || { echo "install check: qt6-translations-l10n not recommended" >&2; exit 1; }
# The simulated libusb only in its own folder, never where the loader looks.
if grep -E '/libusb-0\.1\.so' <<<"$contents" | grep -v '/clock-setup/sim-usb/'; then
    echo "install check: a libusb on the library path" >&2
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"; dpkg -P clock-setup >/dev/null 2>&1 || true' EXIT
fail() { echo "install check: $*" >&2; exit 1; }

# The real libusb, as the system resolves it, before.
real_libusb() {
    ldconfig -p | grep 'libusb-0.1.so.4 ' | sed 's/.*=> //' | while read -r f; do
        echo "$f $(sha256sum <"$(readlink -f "$f")" | cut -d' ' -f1)"
    done
}
libusb_before=$(real_libusb)

# An older version of the same package, to install over.
dpkg-deb -R "$deb" "$work/old"
sed -i 's/^Version: .*/Version: 0.9.0/' "$work/old/DEBIAN/control"
echo "stale file of the older version" >"$work/old/usr/share/doc/clock-setup/OLD-NOTES"
dpkg-deb --root-owner-group -b "$work/old" "$work/clock-setup_0.9.0.deb" >/dev/null
dpkg -i "$work/clock-setup_0.9.0.deb" >/dev/null
dpkg -i "$deb" >/dev/null
[ "$(dpkg-query -W -f='${Version}' clock-setup)" = "$(dpkg-deb -f "$deb" Version)" ] || fail "not upgraded"
[ ! -e /usr/share/doc/clock-setup/OLD-NOTES ] || fail "the older version's file was left behind"
# The node exporter of this PC reads the service's metrics through the link
# that the package makes in its textfile folder, where there is one.
exporter=/var/lib/prometheus/node-exporter
if [ -d "$exporter" ]; then
    [ "$(readlink "$exporter/clock-sync.prom")" = /run/clock-sync/clock-sync.prom ] ||
        fail "no link to the service's metrics in $exporter"
fi

# What it installed works.
LANG=en_US.UTF-8 clockctl --help | grep -q "^usage: clockctl" || fail "clockctl --help in English"
LANG=C.UTF-8 clockctl --help | grep -q "^вызов: clockctl" || fail "clockctl --help in the source language"
LANG=en_US.UTF-8 clock-sim --help | grep -q "^usage: clock-sim" || fail "clock-sim --help"
LANG=en_US.UTF-8 clock-setup --help | grep -q "^usage: clock-setup" || fail "clock-setup --help"
for page in clockctl clock-sim clock-setup; do
    man -w "$page" >/dev/null || fail "man -w $page"
    # A Russian reader gets the Russian page.
    LANG=ru_RU.UTF-8 man -w "$page" | grep -q "/man/ru/man1/$page.1" || fail "no Russian man page of $page"
done
arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
sim_dir=/usr/lib/$arch/clock-setup/sim-usb
(cd "$work" && LD_LIBRARY_PATH=$sim_dir CLOCK_SIM_USB=serial=705 clockctl --port U_705 --speed 4800 --traffic-log off sound on >/dev/null) ||
    fail "the installed simulated converter does not answer"
# The installed programs find the installed catalog.
said=$(cd "$work" && LANG=en_US.UTF-8 LD_LIBRARY_PATH=$sim_dir CLOCK_SIM_USB=serial=705 clockctl --port U_705 --speed 4800 --traffic-log off sound on)
[ "$said" = "$(printf 'Sound on..\nDone..')" ] || fail "clockctl under an English locale said: $said"
# Without its folder on the path, the simulator is not what the system loads.
rc=0
(cd "$work" && CLOCK_SIM_USB=serial=705 clockctl --port U_705 --speed 4800 --traffic-log off sound on >/dev/null 2>&1) || rc=$?
[ "$rc" = 3 ] || fail "U_705 answered without the simulator's folder on the path (exit $rc)"
[ "$(real_libusb)" = "$libusb_before" ] || fail "the real libusb changed: $(real_libusb)"
if ldconfig -p | grep -q "clock-setup"; then fail "a library of the package is on the system path"; fi
if command -v systemd-analyze >/dev/null; then
    out=$(systemd-analyze verify --man=no /usr/lib/systemd/system/clock-sync.service 2>&1) || fail "$out"
    [ -z "$out" ] || fail "$out"
    # Each unit of the package, the template as one of its instances.
    units=$(mktemp -d)
    cp /usr/lib/systemd/system/clock-sync.service "$units/"
    cp /usr/lib/systemd/system/clock-sync@.service "$units/clock-sync@line1.service"
    for unit in "$units"/*.service; do
        exposure=$(cd "$units" && systemd-analyze security --offline=true "./${unit##*/}" 2>/dev/null |
            sed -n 's/.*Overall exposure level for //p')
        echo "exposure of $exposure"
        (cd "$units" && systemd-analyze security --offline=true --threshold=30 "./${unit##*/}" >/dev/null 2>&1) ||
            fail "$unit is too exposed"
    done
    rm -rf "$units"
    command -v promtool >/dev/null && { promtool check rules /usr/share/clock-setup/prometheus/clock-sync.rules.yml >/dev/null ||
        fail "promtool refuses the installed rules"; }
fi
if udevadm verify --help >/dev/null 2>&1; then
    udevadm verify /usr/lib/udev/rules.d/60-clock-usb-rs485.rules || fail "udevadm verify"
fi
desktop-file-validate /usr/share/applications/clock-setup.desktop | grep -v "hint:" && fail "desktop entry" || true

# An instance an administrator enabled, with its settings: removing the
# package disables it (no dangling link in multi-user.target.wants) and
# keeps the settings.
mkdir -p /etc/clock-sync
printf 'ADDRESSES=17\n' >/etc/clock-sync/hall.conf
systemctl enable clock-sync@hall.service >/dev/null 2>&1 || fail "systemctl enable clock-sync@hall"
[ -L /etc/systemd/system/multi-user.target.wants/clock-sync@hall.service ] || fail "enabling the instance made no link"
appstreamcli validate --no-net /usr/share/metainfo/org.example.clock_setup.metainfo.xml >/dev/null ||
    fail "the installed metainfo does not validate"

# Removed and purged: nothing of it stays.
files=$(dpkg -L clock-setup | grep -v '^/\.$')
dpkg -r clock-setup >/dev/null
[ ! -e /etc/systemd/system/multi-user.target.wants/clock-sync@hall.service ] &&
    [ ! -L /etc/systemd/system/multi-user.target.wants/clock-sync@hall.service ] ||
    fail "the enabled instance's link stays after the package is removed"
[ -f /etc/clock-sync/hall.conf ] || fail "removing the package took the instance's settings"
rm -rf /etc/clock-sync
dpkg -P clock-setup >/dev/null
left=""
for f in $files; do
    if [ -e "$f" ] && ! [ -d "$f" ]; then left="$left $f"; fi
done
for d in "/usr/lib/$arch/clock-setup" /usr/share/doc/clock-setup; do
    if [ -e "$d" ]; then left="$left $d"; fi
done
[ -z "$left" ] || fail "left behind:$left"
[ ! -L "$exporter/clock-sync.prom" ] || fail "the link in $exporter stays after the purge"
echo "install check: installed over 0.9.0, used, removed; the real libusb untouched"
