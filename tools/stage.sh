#!/usr/bin/env bash
# Lays out a built extension beside the Python package sources so that a
# development build can be imported without installing it:
#   tools/stage.sh build-dev && PYTHONPATH=build-dev/stage python -c 'import quillmoor'
set -euo pipefail
build=${1:?usage: tools/stage.sh BUILD_DIR}
root=$(cd "$(dirname "$0")/.." && pwd)
stage="$root/$build/stage/quillmoor"
mkdir -p "$stage"
for f in "$root"/python/quillmoor/{*.py,*.pyi,py.typed}; do ln -sf "$f" "$stage/"; done
# Every extension module of the build (quillmoor._quillmoor and any other).
find "$root/$build/src" -name '_*.so' -exec ln -sf {} "$stage/" \;
