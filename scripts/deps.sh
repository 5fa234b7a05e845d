# Installs the Debian packages the suite needs, when any is missing.
# Sourced by scripts/run and scripts/test.
clock_packages="build-essential cmake pkg-config qt6-base-dev libgtest-dev libgmock-dev
  fonts-dejavu-core fonts-liberation2 libusb-0.1-4 libusb-dev xvfb xauth xdotool imagemagick socat
  clang libclang-rt-14-dev systemd lintian desktop-file-utils man-db bash-completion strace
  prometheus prometheus-node-exporter curl"

clock_install_deps() {
  local missing=""
  for p in $clock_packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
  done
  [ -z "$missing" ] && return 0
  echo "Installing:$missing"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
}
