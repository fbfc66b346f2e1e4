#!/usr/bin/env bash
# run_fuzz.sh CLANGXX BUILD_DIR SOURCE_DIR TARGET SECONDS: builds tests/fuzz/TARGET_fuzz.cpp with
# libFuzzer, ASan and UBSan against the sources it names, then fuzzes for SECONDS.
set -euo pipefail
clangxx=$1 build=$2 src=$3 target=$4 seconds=$5
libs=()
case "$target" in
  settings_file) sources=("$src/common/settings_file.cpp" "$src/common/environment.cpp") ;;
  security_event) sources=("$src/common/json_text.cpp" "$src/common/utf8.cpp"
                  "$src/endpoint/ocsf/events.cpp") ;;
  feeds) sources=("$src/agent/network/feed_text.cpp" "$src/agent/network/command_output.cpp"
                 "$src/agent/network/blocklists.cpp" "$src/platform/linux/established_connections.cpp"
                 "$src/platform/posix/large_memory.cpp" "$src/platform/socket_address.cpp")
         libs=(-lcrypto) ;;
  procfs) sources=("$src/platform/linux/procfs.cpp") ;;
  macos_outputs) sources=("$src/endpoint/monitor/macos_rules.cpp" "$src/common/utf8.cpp"
                 "$src/common/plist.cpp")
         libs=(-lplist-2.0) ;;
  *) echo "unknown fuzz target $target" >&2; exit 2 ;;
esac
bin="$build/${target}_fuzz"
"$clangxx" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$src" "$src/tests/fuzz/${target}_fuzz.cpp" "${sources[@]}" "${libs[@]}" -o "$bin"
corpus="$build/${target}_corpus"
mkdir -p "$corpus"
# Seed inputs, where a target has them, start the search from well-formed texts.
seeds=()
[ -d "$src/tests/fuzz/${target}_seeds" ] && seeds=("$src/tests/fuzz/${target}_seeds")
exec "$bin" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=1024 "$corpus" "${seeds[@]}"
