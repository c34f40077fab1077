#!/usr/bin/env bash
# debian_root.sh VERSION...: prints the root of a private unpacked Debian with pythonVERSION, its
# whole standard library (every extension module with the libraries it links) and its regression
# test suite (libpythonVERSION-testsuite), fetching what is missing first.
#
# It is the oracle's way of getting Debian's interpreters (apt-get download of the packages from
# the suite that the oracle uses, then dpkg -x into a directory, nothing installed on the
# machine), but in a root of its own: the oracle's root has only the minimal interpreter, and the
# test suite wants _ssl, _sqlite3, _ctypes, readline and the rest to load. The root lives under
# $REGRTEST_HOME (default ~/.cache/tulo-regrtest)/debian-SUITE; delete it to fetch again.
set -euo pipefail
home="${REGRTEST_HOME:-${XDG_CACHE_HOME:-$HOME/.cache}/tulo-regrtest}"
suite="${ORACLE_DEBIAN_SUITE:-testing}"
deb="$home/debian-$suite"
die() { echo "debian_root: $*" >&2; exit 2; }
[ $# -ge 1 ] || die "usage: debian_root.sh VERSION..."

mirror() {  # the Debian archive this machine's apt uses (as the oracle finds it)
  local m="${ORACLE_DEBIAN_MIRROR:-}"
  [ -n "$m" ] || m="$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.{list,sources} 2>/dev/null |
    grep -v '^\s*#' | grep -oE '(https?|ftp)://[^] ]+/debian/?(\s|$)' | head -n1 | tr -d '[:space:]' || true)"
  [ -n "$m" ] || die "no Debian archive in /etc/apt/sources.list*; set ORACLE_DEBIAN_MIRROR"
  echo "$m"
}

apt=(-qq -o Dir::Etc::sourcelist="$deb/sources.list" -o Dir::Etc::sourceparts=-
     -o Dir::State::Lists="$deb/lists" -o Dir::Cache="$deb/apt" -o APT::Sandbox::User=root
     -o Acquire::Languages=none)

loader() { local ld=("$deb"/root/usr/lib/*/ld-linux*.so.*); echo "${ld[0]}"; }

# Libraries that the interpreter or one of its extension modules needs and the root lacks.
missing_libraries() {
  local v="$1" ld f; ld="$(loader)"
  for f in "$deb/root/usr/bin/python$v" "$deb/root/usr/lib/python$v"/lib-dynload/*.so; do
    "$ld" --inhibit-cache --library-path "${ld%/*}" --list "$f" 2>/dev/null | grep -F 'not found' || true
  done | awk '{ print $1 }' | sort -u
}

fetch() {
  local pkgs=() v p
  mkdir -p "$deb/lists/partial" "$deb/apt/archives/partial" "$deb/debs" "$deb/root"
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $(mirror) $suite main" \
    >"$deb/sources.list"
  echo "debian_root: fetching python $* and its test suite from Debian $suite into $deb" >&2
  apt-get "${apt[@]}" update >&2 || die "apt-get update failed for Debian $suite"
  for v in "$@"; do
    pkgs+=("python$v-minimal" "libpython$v-minimal" "libpython$v-stdlib" "libpython$v-testsuite"
           $(apt-cache "${apt[@]}" depends "python$v-minimal" "libpython$v-minimal" "libpython$v-stdlib" |
             awk '$1 ~ /^\|?(Pre)?Depends:$/ && $2 !~ /^</ { print $2 }' |
             grep -vE '^(python3|libpython3|media-types|netbase|tzdata|mime-support)'))
  done
  mapfile -t pkgs < <(printf '%s\n' "${pkgs[@]}" | sort -u)
  unpack "${pkgs[@]}"
  # A library of an extension module can itself need one that no package above brings.
  for v in "$@"; do
    local libs=() more=() lib
    mapfile -t libs < <(missing_libraries "$v")
    for lib in "${libs[@]}"; do
      more+=($(apt-cache "${apt[@]}" search --names-only "^${lib%%.so*}[0-9t.-]*$" | awk '{ print $1 }' | head -n1))
    done
    [ ${#more[@]} -eq 0 ] || unpack "${more[@]}"
  done
  rm -rf "$deb/lists"
}

unpack() {
  local p
  for p in "$@"; do rm -f "$deb/debs/${p}_"*.deb; done
  (cd "$deb/debs" && apt-get "${apt[@]}" download "$@" >&2) || die "apt-get download failed: $*"
  for p in "$@"; do dpkg -x "$deb/debs/${p}_"*.deb "$deb/root" || die "cannot unpack $p"; done
}

mkdir -p "$deb"
{ flock 9
  todo=()
  for v in "$@"; do [ -f "$deb/root/.python$v-ok" ] || todo+=("$v"); done
  if [ ${#todo[@]} -gt 0 ]; then
    fetch "${todo[@]}"
    for v in "${todo[@]}"; do
      [ -d "$deb/root/usr/lib/python$v/test/libregrtest" ] || die "no test suite for python$v"
      missing="$(missing_libraries "$v")"
      [ -z "$missing" ] || echo "debian_root: python$v still lacks: $(echo $missing)" >&2
      ld="$(loader)"
      "$ld" --inhibit-cache --library-path "${ld%/*}" "$deb/root/usr/bin/python$v" -I -c 'import test.libregrtest' ||
        die "Debian's python$v fails"
      touch "$deb/root/.python$v-ok"
    done
  fi
} 9>"$deb/lock"
echo "$deb/root"
