# Shared by scripts/test and scripts/try: the Debian packages the project needs, and the
# steps that install them and build the program. Source it; it defines functions only.

# Everything the build, the tests and the sandbox need, in one place.
PACKAGES=(
  cmake ninja-build g++ pkg-config lld
  libgtest-dev libgmock-dev
  libssl-dev libexpat1-dev libidn-dev openssl ca-certificates
  libmariadb-dev mariadb-server
  python3 python3-pytest python3-slixmpp prosody ejabberd valgrind strace
  faketime tzdata iproute2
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
    without_services as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
      "${missing[@]}" >/dev/null
}

# Runs the command with invoke-rc.d refusing to start any service (policy-rc.d exit 101), so
# that installing prosody, mariadb-server or ejabberd starts no system server: the tests start
# private ones. A policy that already refuses stays; any other is put back afterwards.
without_services() {
  local policy=/usr/sbin/policy-rc.d saved="" rc
  if [ -x "$policy" ] && { "$policy" ejabberd start >/dev/null 2>&1; [ $? -eq 101 ]; }; then
    "$@"
    return
  fi
  if [ -e "$policy" ]; then
    saved=$(as_root mktemp /usr/sbin/policy-rc.d.saved.XXXXXX) &&
      as_root cp -p "$policy" "$saved" || return 1
  fi
  printf '#!/bin/sh\nexit 101\n' | as_root tee "$policy" >/dev/null &&
    as_root chmod 755 "$policy" || return 1
  "$@"
  rc=$?
  if [ -n "$saved" ]; then
    as_root mv -f "$saved" "$policy"
  else
    as_root rm -f "$policy"
  fi
  return $rc
}

# build_variant DIR [CMAKE OPTIONS...]: configure (once) and build into DIR, with BUILD_JOBS
# compilers at once (all cores when unset).
build_variant() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DTALLYBIRD_WERROR=ON "$@" >/dev/null &&
    cmake --build "$dir" -j "${BUILD_JOBS:-$(nproc)}"
}
