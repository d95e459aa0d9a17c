#!/usr/bin/env bash
# Installs the build into a fresh prefix and runs both tools from there, in both word
# sizes, checking that they load the installed libraries and plug-ins, not the build's.
set -euo pipefail
build=$1
source=$2
prefix=$(mktemp -d /tmp/galileo-install-XXXXXX)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" > /dev/null
home=$prefix/lib/galileo-sfunctions

fail() { echo "installed tree: $*" >&2; exit 1; }

for exe in "$prefix/bin/sfsim" "$prefix/bin/galtrack" "$home/libexec/sfsim-worker32" "$home/libexec/galtrack-channel32" \
           "$home/libexec/galtrack-gnuplot-png.so" "$home"/plugins/*.mexw64 "$home"/plugins/*.mexw32; do
  libs=$(ldd "$exe")
  grep -q "not found" <<<"$libs" && fail "$exe misses a library: $libs"
  for lib in $(awk '/libm(x|ex)\.so/ {print $3}' <<<"$libs"); do
    case "$(realpath "$lib")" in
      "$home"/lib32/* | "$home"/lib64/*) ;;
      *) fail "$exe loads $lib from outside the prefix" ;;
    esac
  done
done

list=$("$prefix/bin/sfsim" list)
grep -q "^chipgen_boc  *32 64$" <<<"$list" || fail "sfsim list: $list"

cd "$prefix"
for model in e1_channel_32 e5a_correlator; do
  "$prefix/bin/sfsim" run "$source/examples/$model.json" --steps 200 --out "$model.csv"
  [ "$(wc -l < "$model.csv")" -eq 201 ] || fail "$model.csv has the wrong length"
done

for bits in 64 32; do
  report=$("$prefix/bin/galtrack" --seconds 0.3 --no-progress --build "$bits" --out "g$bits")
  grep -q "plug-ins: $bits-bit ($home/plugins)" <<<"$report" || fail "galtrack --build $bits: $report"
  [ -s "g$bits/track.csv" ] || fail "galtrack --build $bits wrote no track.csv"
done
