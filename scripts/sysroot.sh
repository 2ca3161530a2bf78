#!/usr/bin/env bash
# Makes DIR a Debian 11 (bullseye) root for ARCH (amd64 or arm64) with what the shipped add-on
# is built against: glibc 2.31, nlohmann-json, zlib and libzstd (their static libraries, linked
# in), GCC 10's libgcc, and from Debian 12 GCC 12's
# libstdc++ (the code needs its C++20 library), nghttp2 1.52 (plain C that takes nothing from
# glibc past 2.17, and the version the code is developed and measured with) and OpenSSL 3.0
# with its security updates (1.1.1, Debian 11's, is no longer maintained; 3.0's static
# libraries take nothing from glibc past 2.30), all linked in statically. Building against the
# oldest glibc we support keeps every symbol version the add-on references at 2.31 or older.
# GCC 12's libgcc unwinds through _dl_find_object (glibc 2.35), GCC 10's through
# dl_iterate_phdr, so its libgcc takes the place of 12's; what GCC 12's libstdc++ itself takes
# from a newer glibc the add-on supplies (node_bindings/src/glibc_compat.cpp). Debian 11's
# shared libstdc++ is there only for a node run against this root (the packaging test).
# The packages come from the machine's own Debian archive through a private apt setup (the
# system's is left untouched) and are only unpacked: nothing runs inside the root, so neither
# root rights nor emulation are needed. Idempotent: a finished DIR is left as it is.
#
#   bash scripts/sysroot.sh ARCH DIR
set -euo pipefail
arch=${1:?usage: sysroot.sh amd64|arm64 DIR}
dir=${2:?usage: sysroot.sh amd64|arm64 DIR}
suite=bullseye
packages=(libc6-dev libgcc-10-dev nlohmann-json3-dev libstdc++6 zlib1g-dev libzstd-dev)
newer_suite=bookworm
newer_packages=(libstdc++-12-dev libgcc-12-dev libnghttp2-dev libssl-dev)
stamp="$suite $arch ${packages[*]} $newer_suite ${newer_packages[*]}"

[ "$(cat "$dir/.zorvane-sysroot" 2>/dev/null)" != "$stamp" ] || exit 0
started=$SECONDS
apt_dir=$(mktemp -d)
partial="$dir.partial"
trap 'rm -rf "$apt_dir" "$partial"' EXIT
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/parts"
touch "$apt_dir/status"

# "URI SUITE" for each configured Debian archive entry, from either of apt's formats.
configured() {
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '$1 == "deb" { i = 2; if ($2 ~ /^\[/) while ($i !~ /\]$/) i++; if ($2 ~ /^\[/) i++;
                       print $i, $(i + 1) }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'tolower($1) == "uris:" { uri = $2 }
         tolower($1) == "suites:" { for (i = 2; i <= NF; i++) s[n++] = $i }
         /^[[:space:]]*$/ { for (i = 0; i < n; i++) print uri, s[i]; n = 0; uri = "" }
         END { for (i = 0; i < n; i++) print uri, s[i] }' "$f"
  done
}
main_uri=$(configured | awk '$2 ~ /^[a-z]+$/ && $1 ~ /debian\/?$/ { print $1; exit }')
security_uri=$(configured | awk '$2 ~ /-security$/ { print $1; exit }')
if [ -z "$main_uri" ]; then
  echo "sysroot: no Debian archive in the apt sources of this machine" >&2
  exit 1
fi
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
sources() {
  echo "deb [arch=$arch signed-by=$keyring] $main_uri $suite main"
  echo "deb [arch=$arch signed-by=$keyring] $main_uri $suite-updates main"
  [ -z "$1" ] || echo "deb [arch=$arch signed-by=$keyring] $1 $suite-security main"
  echo "deb [arch=$arch signed-by=$keyring] $main_uri $newer_suite main"
  [ -z "$1" ] || echo "deb [arch=$arch signed-by=$keyring] $1 $newer_suite-security main"
}
# The newer suite only for the packages named from it.
for s in "$newer_suite" "$newer_suite-security"; do
  printf 'Package: *\nPin: release n=%s\nPin-Priority: 100\n\n' "$s"
done > "$apt_dir/preferences"

apt_opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir/parts"
  -o "Dir::Etc::Preferences=$apt_dir/preferences" -o Dir::Etc::PreferencesParts=/dev/null
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::State::status=$apt_dir/status"
  -o "Dir::Cache=$apt_dir/cache" -o "APT::Architecture=$arch" -o "APT::Architectures=$arch"
  -o APT::Install-Recommends=false -o APT::Sandbox::User=root -o Debug::NoLocking=1)
download() {
  sources "$1" > "$apt_dir/parts/sysroot.list"
  echo "sysroot: reading the Debian $suite${1:+ (and its security updates)} and" \
    "$newer_suite $arch indexes"
  apt-get "${apt_opts[@]}" update -qq &&
    echo "sysroot: downloading ${packages[*]} and what they depend on" &&
    apt-get "${apt_opts[@]}" install --download-only -y -qq "${packages[@]}" >/dev/null
}
# Some mirrors carry the security updates of a few architectures only.
if ! download "$security_uri"; then
  [ -n "$security_uri" ] || exit 1
  echo "sysroot: the security updates of $suite $arch cannot be had here: without them" >&2
  rm -f "$apt_dir"/cache/archives/*.deb
  download ""
fi
# Each from the newer suite's security updates where they have it (OpenSSL's fixes come there).
for p in "${newer_packages[@]}"; do
  (cd "$apt_dir/cache/archives" &&
    { apt-get "${apt_opts[@]}" download -qq "$p/$newer_suite-security" 2>/dev/null ||
      apt-get "${apt_opts[@]}" download -qq "$p/$newer_suite"; })
done

rm -rf "$partial"
mkdir -p "$partial"
for deb in "$apt_dir"/cache/archives/*.deb; do dpkg-deb -x "$deb" "$partial"; done
gcc_dir=$(echo "$partial"/usr/lib/gcc/*-linux-gnu)
for f in libgcc.a libgcc_eh.a crtbegin.o crtbeginS.o crtbeginT.o crtend.o crtendS.o; do
  cp "$gcc_dir/10/$f" "$gcc_dir/12/$f"
done
rm -rf "$gcc_dir/10"
# Links that point at /lib/... would leave the root for the build machine's own files.
find "$partial" -type l -lname '/*' | while read -r link; do
  target=$(readlink "$link")
  ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$partial$target")" "$link"
done
ls "$apt_dir"/cache/archives/*.deb | xargs -n1 basename > "$partial/.zorvane-packages"
echo "$stamp" > "$partial/.zorvane-sysroot"
rm -rf "$dir"
mkdir -p "$(dirname "$dir")"
mv "$partial" "$dir"
echo "sysroot: $dir ($(wc -l < "$dir/.zorvane-packages") packages) in $((SECONDS - started)) s"
