#!/usr/bin/env bash
# run_fuzz.sh CLANGXX BUILD_DIR SOURCE_DIR TARGET SECONDS [grow]: builds tests/fuzz/TARGET_fuzz.cpp
# with libFuzzer, ASan and UBSan against the sources it names, then fuzzes for SECONDS starting
# from the committed corpus tests/fuzz/corpus/TARGET/. New inputs go to a corpus in BUILD_DIR, so
# the source tree is only read; with "grow", those that reach code the committed corpus does not
# are merged into it afterwards (libFuzzer's -merge=1 keeps only inputs that reach new edges).
set -euo pipefail
clangxx=$1 build=$2 src=$3 target=$4 seconds=$5 mode=${6:-}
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
  enrolment_settings) sources=("$src/agent/enrollment_settings.cpp" "$src/common/settings_file.cpp"
                      "$src/common/environment.cpp" "$src/common/json_text.cpp"
                      "$src/common/utf8.cpp") ;;
  queue_payload) sources=("$src/endpoint/cloud/queue_payload.cpp" "$src/common/json_text.cpp"
                 "$src/common/utf8.cpp") ;;
  update_offer) sources=("$src/agent/update_offer.cpp" "$src/common/settings_file.cpp"
                "$src/common/environment.cpp" "$src/common/json_text.cpp"
                "$src/common/utf8.cpp") ;;
  sigma_rules) sources=("$src/endpoint/sigma/sigma_rules.cpp")
         libs=(-lyaml-cpp -lpcre2-8) ;;
  *) echo "unknown fuzz target $target" >&2; exit 2 ;;
esac
mkdir -p "$build"
bin="$build/${target}_fuzz"
"$clangxx" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$src" "$src/tests/fuzz/${target}_fuzz.cpp" "${sources[@]}" "${libs[@]}" -o "$bin"
committed="$src/tests/fuzz/corpus/$target"
found="$build/${target}_corpus"
mkdir -p "$found"
seeds=()
[ -d "$committed" ] && seeds=("$committed")
# A crash leaves its input beside the binary (crash-<sha1>), never in the source tree.
"$bin" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=1024 \
  -artifact_prefix="$build/${target}-" "$found" "${seeds[@]}"
if [ "$mode" = grow ]; then
  mkdir -p "$committed"
  # By edges alone (no hit counts): the committed corpus keeps one input per new branch reached.
  "$bin" -merge=1 -use_counters=0 -max_len=4096 -rss_limit_mb=1024 "$committed" "$found" 2>&1 |
    grep -E '^MERGE-OUTER: [0-9]+ new files' >&2 || true
fi
