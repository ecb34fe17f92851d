#!/usr/bin/env bash
# release.sh -- makes the release files of the checked-out commit into dist/: the Debian package
# korrin-test_<version>_amd64.deb and the Windows zip korrin-test-<version>-win64.zip, and prints
# their names, sizes and SHA-256 sums (also written to dist/SHA256SUMS). Stops when the tree has
# changes that are not committed, since the files would then not be those of any commit; with
# --allow-dirty (the test command's own check of the release) it goes on, and dist/SHA256SUMS and
# the file dist/NOT-FROM-A-CLEAN-COMMIT say so.
# Builds in build-release/ (Linux) and build-windows/ (MinGW-w64, as scripts/build-windows.sh
# does for the tests), which later runs reuse.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
allow_dirty=0
case "${1:-}" in
  "") ;;
  --allow-dirty) allow_dirty=1 ;;
  *) echo "usage: bash scripts/release.sh [--allow-dirty]" >&2; exit 2 ;;
esac

if ! git -C "$root" rev-parse --verify -q HEAD >/dev/null; then
  echo "release: $root is not a git checkout with a commit; release from a clone" >&2
  exit 1
fi
dirty=$(git -C "$root" status --porcelain --untracked-files=normal)
if [ -n "$dirty" ] && [ $allow_dirty -eq 0 ]; then
  echo "release: the tree has changes that are not committed; commit or stash them first:" >&2
  echo "$dirty" >&2
  exit 1
fi
commit=$(git -C "$root" rev-parse --short HEAD)

bash scripts/setup.sh
jobs=$(nproc)
[ "$jobs" -gt 2 ] && jobs=2

echo "release: the Debian package, in build-release"
# Packing installs only what was built: without the skip, CPack would first build every target,
# the tests and benchmarks among them.
cmake -S "$root" -B "$root/build-release" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
cmake --build "$root/build-release" -j"$jobs" --target korrin_release
rm -rf "$root/build-release/release"
(cd "$root/build-release" && cpack -G DEB >/dev/null)

echo "release: the Windows zip, in build-windows"
bash scripts/build-windows.sh
cmake -S "$root" -B "$root/build-windows" -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
cmake --build "$root/build-windows" -j"$jobs" --target korrin_release
rm -rf "$root/build-windows/release"
(cd "$root/build-windows" && cpack -G ZIP >/dev/null)

rm -rf "$root/dist"
mkdir -p "$root/dist"
cp "$root"/build-release/release/*.deb "$root"/build-windows/release/*.zip "$root/dist/"
cd "$root/dist"
files=(*.deb *.zip)
sha256sum "${files[@]}" >SHA256SUMS
if [ -n "$dirty" ]; then
  echo "$dirty" >NOT-FROM-A-CLEAN-COMMIT
  echo "# not from a clean commit: $commit with the changes in NOT-FROM-A-CLEAN-COMMIT" >>SHA256SUMS
  echo "release: WARNING: not from a clean commit ($commit with changes not committed)"
fi
echo "release: from commit $commit, in dist/:"
for f in "${files[@]}"; do
  printf '  %-36s %10s bytes  sha256 %s\n' "$f" "$(stat -c %s "$f")" "$(sha256sum "$f" | cut -d' ' -f1)"
done
