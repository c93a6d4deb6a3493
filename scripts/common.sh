# Shared by scripts/test and scripts/try: the Debian packages the project needs, and the
# steps that install them and build the program. Source it; it defines functions only.

# Everything the build, the tests and the sandbox need, in one place.
PACKAGES=(
  cmake ninja-build g++ pkg-config lld
  libgtest-dev libgmock-dev
  libssl-dev libexpat1-dev openssl ca-certificates
  libmariadb-dev mariadb-server
  python3 python3-pytest python3-slixmpp prosody valgrind strace
  faketime tzdata
  debhelper lintian systemd-container
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs whichever of PACKAGES are missing; runs apt-get update at most once.
ensure_packages() {
  local missing=() pkg
  for pkg in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed' || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q >/dev/null &&
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >/dev/null
}

# build_variant DIR [CMAKE OPTIONS...]: configure (once) and build into DIR.
build_variant() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DTALLYBIRD_WERROR=ON "$@" >/dev/null &&
    cmake --build "$dir" -j "$(nproc)"
}
