#!/usr/bin/env bash
# Puts simdjson 3.0.1's single-file source (simdjson.h, simdjson.cpp) into DIR, for a build that
# compiles it in. It comes from Debian's source package, through the machine's own Debian
# sources turned into deb-src entries of a private apt setup (the system's is left untouched),
# and is checked against the digest below.
set -euo pipefail
dir=${1:?usage: fetch-simdjson.sh DIR}
version=3.0.1
orig_sha256=156b1bc5eb0561b2bd166b46d191fd3d95a3e709cc63761477d3b7aec2b6e9ed

if [ -f "$dir/simdjson.cpp" ] && [ -f "$dir/simdjson.h" ]; then exit 0; fi
mkdir -p "$dir"
apt_dir=$(mktemp -d)
trap 'rm -rf "$apt_dir"' EXIT
mkdir -p "$apt_dir/parts" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"

# deb-src twins of the configured Debian entries, in both formats apt reads.
if [ -f /etc/apt/sources.list ]; then
  sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list > "$apt_dir/parts/src.list"
fi
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  sed 's/^Types:.*/Types: deb-src/' "$f" > "$apt_dir/parts/$(basename "$f")"
done
for f in /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" > "$apt_dir/parts/$(basename "$f")"
done

apt_opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir/parts"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o APT::Sandbox::User=root
  -o Debug::NoLocking=1)
echo "fetch-simdjson: reading Debian's source index"
apt-get "${apt_opts[@]}" update -qq
echo "fetch-simdjson: downloading the simdjson $version source package"
(cd "$apt_dir" && apt-get "${apt_opts[@]}" source --download-only -qq "simdjson=$version-1")
tarball="$apt_dir/simdjson_$version.orig.tar.gz"
echo "$orig_sha256  $tarball" | sha256sum --check --quiet
tar -xzf "$tarball" -C "$apt_dir" "simdjson-$version/singleheader/simdjson.h" \
  "simdjson-$version/singleheader/simdjson.cpp"
cp "$apt_dir/simdjson-$version/singleheader/simdjson."{h,cpp} "$dir/"
echo "fetch-simdjson: simdjson $version source in $dir"
