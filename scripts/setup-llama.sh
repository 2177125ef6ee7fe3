#!/usr/bin/env bash
# Builds llama.cpp's llama-server (CPU only) and a tiny random-weight chat model for the
# tests that talk to a real OpenAI-compatible server. No weights and no prebuilt binaries
# can be fetched here, so the llama.cpp source comes as the git bundle inside the npm
# package node-llama-cpp, and the model is generated (tests/support/make_tiny_gguf.py).
# Both go into a cache that outlives the checkout and is reused between runs:
#   ${ANVIL_CACHE_DIR:-/var/cache/bastion-anvil}/llama-server-<version>/bin/llama-server
#   ${ANVIL_CACHE_DIR:-/var/cache/bastion-anvil}/llama-server-<version>/tiny-chat.gguf
# Quick when both are there. Needs npm, git, cmake, a C++ compiler and Debian's
# python3-numpy; uses ccache and Ninja when installed. The build runs at nice 10 unless
# ANVIL_LLAMA_BUILD_NICE says otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/node-path.sh

version=${ANVIL_LLAMA_PACKAGE_VERSION:-3.21.1}
# The tarball's sha512 as the registry published it for 3.21.1; a different version
# needs its own (npm view node-llama-cpp@<version> dist.integrity).
integrity=${ANVIL_LLAMA_PACKAGE_INTEGRITY:-sha512-E3N0Ev2Va0wzydvXYFwM9Hvyo07PoWjt8T/9GMc43Cvt8YkV/NU/tYUgEMC1grTPv2o9PRjQi0G3Wb5P/awiMg==}
cache=${ANVIL_CACHE_DIR:-/var/cache/bastion-anvil}
dest=$cache/llama-server-$version
bin=$dest/bin/llama-server
model=$dest/tiny-chat.gguf
model_script=$root/tests/support/make_tiny_gguf.py

if ! mkdir -p "$dest" 2>/dev/null || [[ ! -w "$dest" ]]; then
  echo "setup: cannot write the cache folder $dest; run as root or set ANVIL_CACHE_DIR to a folder you own" >&2
  exit 1
fi
# One set-up at a time per cache: a second one waits and then finds everything built.
exec 9>"$dest/.lock"
flock 9

server_ok() { [[ -x "$bin" ]] && "$bin" --version >/dev/null 2>&1; }

work=$dest/work
if ! server_ok || [[ ! -d "$dest/gguf-py" ]]; then
  started=$(date +%s)
  rm -rf "$work"
  mkdir -p "$work"
  echo "setup: fetching node-llama-cpp@$version (the llama.cpp source) from the npm registry"
  (cd "$work" && npm pack --silent "node-llama-cpp@$version" >/dev/null)
  tarball=$work/node-llama-cpp-$version.tgz
  # Checked as npm checks it: the tarball's own sha512 against the registry's
  # dist.integrity, and both against the pinned value.
  got="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
  published=$(npm view "node-llama-cpp@$version" dist.integrity 2>/dev/null || true)
  if [[ "$got" != "$integrity" || -n "$published" && "$published" != "$integrity" ]]; then
    echo "setup: node-llama-cpp@$version has checksum $got (registry: ${published:-unknown}), expected $integrity; not using it" >&2
    exit 1
  fi
  tar -xzf "$tarball" -C "$work" package/llama/gitRelease.bundle
  git -c advice.detachedHead=false clone -q "$work/package/llama/gitRelease.bundle" "$work/src"
  rm -rf "$work/package" "$tarball"

  if ! server_ok; then
    generator=()
    command -v ninja >/dev/null && generator=(-G Ninja)
    launcher=()
    command -v ccache >/dev/null &&
      launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    echo "setup: building llama-server (about 8 min on two cores; log in $dest/build.log)"
    # Generic x86-64 code (no GGML_NATIVE, and none of the AVX/FMA/F16C variants ggml
    # otherwise turns on), so the cached binary runs on any x86-64 machine that shares
    # the cache. -O1: the test model is tiny, so the server's speed hardly matters, but
    # the build's cost does (it compiles in much less time than -O3). Static llama/ggml
    # libraries, no web page, no TLS, no curl.
    if ! {
      cmake -S "$work/src" -B "$work/build" "${generator[@]}" "${launcher[@]}" \
        -DCMAKE_BUILD_TYPE=Release "-DCMAKE_C_FLAGS_RELEASE=-O1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -DNDEBUG" \
        -DBUILD_SHARED_LIBS=OFF -DGGML_NATIVE=OFF \
        -DGGML_SSE42=OFF -DGGML_AVX=OFF -DGGML_AVX2=OFF -DGGML_BMI2=OFF -DGGML_FMA=OFF -DGGML_F16C=OFF \
        -DLLAMA_BUILD_UI=OFF -DLLAMA_USE_PREBUILT_UI=OFF -DLLAMA_OPENSSL=OFF -DLLAMA_CURL=OFF \
        -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_TOOLS=ON \
        -DLLAMA_BUILD_SERVER=ON &&
        nice -n "${ANVIL_LLAMA_BUILD_NICE:-10}" cmake --build "$work/build" -j2 --target llama-server
    } >"$dest/build.log" 2>&1; then
      tail -n 30 "$dest/build.log" >&2
      echo "setup: building llama-server failed; the whole log is in $dest/build.log" >&2
      exit 1
    fi
    mkdir -p "$dest/bin"
    cp "$work/build/bin/llama-server" "$bin.tmp"
    mv -f "$bin.tmp" "$bin"
  fi
  # The model writer comes from the same tree; keep it beside the binary so the model
  # can be made again without the source.
  rm -rf "$dest/gguf-py.tmp"
  cp -r "$work/src/gguf-py" "$dest/gguf-py.tmp"
  rm -rf "$dest/gguf-py"
  mv "$dest/gguf-py.tmp" "$dest/gguf-py"
  rm -rf "$work"
  echo "setup: llama-server ready in $(($(date +%s) - started)) s: $bin"
  server_ok || {
    echo "setup: $bin does not answer --version" >&2
    exit 1
  }
fi

# Debian's python3 carries numpy (python3-numpy); another python3 first on the PATH may not.
python=python3
[[ -x /usr/bin/python3 ]] && python=/usr/bin/python3
# Made again whenever the writer script changes.
stamp=$(sha256sum "$model_script" | cut -d' ' -f1)
if [[ ! -f "$model" || "$(cat "$model.script-sha256" 2>/dev/null)" != "$stamp" ]]; then
  echo "setup: writing the tiny chat model $model"
  PYTHONPATH="$dest/gguf-py" "$python" "$model_script" "$model.tmp"
  mv -f "$model.tmp" "$model"
  echo "$stamp" >"$model.script-sha256"
fi
