#!/usr/bin/env bash
# Proves that a relocatable bundle runs on its own: copies it, moves the copy
# to a fresh directory, hides the build tree's bundle, and runs the example
# host and korvane-detect --plot from the copy with an empty environment.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build"
host="$build/example/detect_example"
[ -x "$host" ] || { echo "check_bundle_copy: build the example first (make example)" >&2; exit 1; }

work="$(mktemp -d)"
restore() {
  [ -e "$build/bundle.hidden" ] && mv "$build/bundle.hidden" "$build/bundle"
  rm -rf "$work"
}
trap restore EXIT

mv "$build/bundle-copy" "$work/moved"
if find "$work/moved" -type l ! -name korvane.so | grep -q .; then
  echo "check_bundle_copy: the copy still holds links:" >&2
  find "$work/moved" -type l ! -name korvane.so >&2
  exit 1
fi
# Byte-code for every module: without it, each start of a read-only copy
# compiles again whatever it imports.
uncompiled="$(cd "$work/moved/lib/python3.12" && find . -name '*.py' | while IFS= read -r f; do
  b="${f##*/}"
  [ -f "${f%/*}/__pycache__/${b%.py}.cpython-312.pyc" ] || echo "$f"
done)"
if [ -n "$uncompiled" ]; then
  echo "check_bundle_copy: modules without byte-code in the copy:" >&2
  echo "$uncompiled" | head -n 20 >&2
  exit 1
fi
mv "$build/bundle" "$build/bundle.hidden"
cp "$host" "$work/moved/detect_example"
# The host was linked against the build tree's bundle: the copy's own libraries
# are found through LD_LIBRARY_PATH, libkorvane.so in ., the bundle check in lib.
(cd "$work/moved" && env -i LD_LIBRARY_PATH=.:lib ./detect_example > "$work/out.txt")
grep -q '"noise": true' "$work/out.txt"
# Its korvane-detect draws pictures too, with the package and matplotlib the
# copy holds.
"$root/.venv/bin/python" "$root/scripts/make_samples.py" "$work/samples" > /dev/null
(cd "$work" && env -i moved/bin/korvane-detect --no-server --plot pictures samples/speech.wav > records.jsonl)
if [ "$(head -c 8 "$work/pictures/speech.png" | od -An -tx1 | tr -d ' \n')" != 89504e470d0a1a0a ]; then
  echo "check_bundle_copy: the relocated korvane-detect --plot wrote no PNG" >&2
  exit 1
fi
echo "check_bundle_copy: relocated bundle runs and plots"
