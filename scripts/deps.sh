# Debian packages the build, the tests and the demo need. Sourced by test.sh and demo.sh.
MV_PACKAGES=(
  cmake ninja-build g++ clang libclang-rt-14-dev pkg-config
  libgtest-dev libgmock-dev
  qt6-base-dev qt6-qpa-plugins fonts-dejavu-core fonts-droid-fallback fonts-nanum xvfb
  libsmbclient-dev samba smbclient
  python3 python3-pyftpdlib
  libcpp-httplib-dev libmicrohttpd-dev libutf8proc-dev ripgrep chromium chromium-driver python3-selenium wrk
  iproute2 util-linux procps libuid-wrapper nftables strace
  locales
  help2man dpkg-dev systemd
)

# Installs whatever of MV_PACKAGES is missing (as root), or prints the line to run and fails.
mv_install_deps() {
  local missing=()
  local p
  for p in "${MV_PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages. Install them with:"
    echo "  sudo apt-get install -y ${missing[*]}"
    return 1
  fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null && apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
}
