# Installs the Debian packages a task needs, when any is missing. Sourced by
# scripts/run, scripts/test and scripts/package:
#   clock_install_deps run      what building and running the programs need
#   clock_install_deps package  what building the Debian package needs (no
#                               test tools: nothing that starts at boot)
#   clock_install_deps test     what the suite, the sanitizer and fuzz runs and
#                               the package check need besides
clock_build_packages="build-essential cmake pkg-config qt6-base-dev libfontconfig-dev gettext"
clock_run_packages="$clock_build_packages libusb-0.1-4 fonts-dejavu-core xvfb xauth qt6-translations-l10n"
clock_package_packages="$clock_build_packages lintian desktop-file-utils appstream"
clock_test_packages="libusb-dev libgtest-dev libgmock-dev fonts-liberation2 xdotool imagemagick socat
  clang libclang-rt-14-dev systemd lintian desktop-file-utils appstream man-db bash-completion strace
  prometheus prometheus-node-exporter curl jq locales ser2net"

clock_install_deps() {
  local wanted
  case "${1:-run}" in
    package) wanted="$clock_package_packages" ;;
    test) wanted="$clock_run_packages $clock_test_packages" ;;
    *) wanted="$clock_run_packages" ;;
  esac
  local missing=""
  for p in $wanted; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
  done
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  if [ -n "$missing" ]; then
    echo "Installing:$missing"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
  fi
  # The tests speak to the programs in English and in Russian.
  if [ "${1:-run}" = test ]; then
    local have
    have=$(locale -a 2>/dev/null)
    for l in en_US ru_RU; do
      if ! printf '%s\n' "$have" | grep -qx "$l.utf8"; then
        echo "Generating the locale $l.UTF-8"
        $sudo localedef -i "$l" -f UTF-8 "$l.UTF-8"
      fi
    done
  fi
}
