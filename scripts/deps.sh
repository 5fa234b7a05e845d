# Installs the Debian packages the suite needs, when any is missing.
# Sourced by scripts/run and scripts/test: clock_install_deps run installs
# what building and running need; clock_install_deps test adds what the
# test suite, the sanitizer and fuzz runs and the package check need.
clock_run_packages="build-essential cmake pkg-config qt6-base-dev libfontconfig-dev libusb-0.1-4 libusb-dev
  fonts-dejavu-core xvfb xauth gettext qt6-translations-l10n"
clock_test_packages="libgtest-dev libgmock-dev fonts-liberation2 xdotool imagemagick socat
  clang libclang-rt-14-dev systemd lintian desktop-file-utils man-db bash-completion strace
  prometheus prometheus-node-exporter curl jq locales"

clock_install_deps() {
  local wanted="$clock_run_packages"
  [ "${1:-run}" = test ] && wanted="$wanted $clock_test_packages"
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
