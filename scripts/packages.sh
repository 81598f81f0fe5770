# Installs the Debian packages named as arguments that are missing, saying so.
# Sourced by the other scripts.  What it and apt-get say goes to standard
# error (the install's progress nowhere): standard output is the caller's.
ensurePackages() {
  local missing=()
  local package
  for package in "$@"; do
    dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing missing packages: ${missing[*]}" >&2
  local asRoot=()
  [ "$(id -u)" -eq 0 ] || asRoot=(sudo)
  "${asRoot[@]}" apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive "${asRoot[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
}

# What building and testing every configuration needs.
buildPackages=(cmake ninja-build make g++ g++-multilib clang qemu-user googletest)

# The key-value benchmark's yardstick and its load generator.
keyValuePackages=(redis-tools redis-server)
