# Installs what the build and the tests need on a fresh Debian machine.
# Sourced by scripts/test and scripts/demo.

# g++ brings the sanitizer runtimes of the ASan and ThreadSanitizer builds;
# pkg-config is how the install test builds a host against the installed tree.
zeip_packages=(cmake ninja-build g++ libssl-dev openssl curl libgtest-dev libgmock-dev libbenchmark-dev python3 pkg-config)
# A script that needs more sets zeip_extra_packages before sourcing this file
# (scripts/fuzz: clang and its libFuzzer and sanitizer runtimes).
zeip_packages+=(${zeip_extra_packages[@]+"${zeip_extra_packages[@]}"})

zeip_missing=()
for p in "${zeip_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    # A python3 that is already on the PATH will do.
    if [ "$p" = python3 ] && command -v python3 >/dev/null 2>&1; then
      continue
    fi
    zeip_missing+=("$p")
  fi
done

if [ ${#zeip_missing[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    echo "Installing: ${zeip_missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${zeip_missing[@]}"
  else
    echo "Missing packages: ${zeip_missing[*]}" >&2
    echo "Install them with: sudo apt-get install ${zeip_missing[*]}" >&2
    exit 1
  fi
fi

# Configures the tree in directory $1 with the extra CMake arguments that
# follow; only its problems are shown.
zeip_configure() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
}

# Configures and builds everything in directory $1.
zeip_build() {
  zeip_configure "$@"
  cmake --build "$1"
}
