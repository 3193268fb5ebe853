#!/usr/bin/env bash
# The Windows build under Wine against the Linux build, on this machine, in one run: a
# transcription (our engine on both) and one clip render in each framing (our calls on both;
# Debian's ffmpeg on Linux, the bundle's ffmpeg.exe on Windows). Runs alternate between the two
# builds so that both see the same load; the best of the repetitions counts. Prints each build's
# seconds (for the transcription, per 30 s window decoded) and the Windows build's speed as a
# share of the Linux build's.
#
#   bench/windows_vs_linux.sh [minutes_of_speech=3] [clip_seconds=30] [repetitions=2]
#   MODES="blur_pad" bench/windows_vs_linux.sh 0     renders of one framing only
#
# Needs the Linux build (scripts/setup) and the Windows bundle (scripts/package-windows); builds
# bench_parity in both build directories. Measure on an otherwise idle machine.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
minutes="${1:-3}"
clip="${2:-30}"
reps="${3:-2}"
linux_build="${LINUX_BUILD_DIR:-build}"
windows_build="${WINDOWS_BUILD_DIR:-build-windows-app}"
# shellcheck source=scripts/windows-build.sh
. "$root/scripts/windows-build.sh"
bundle="dist/Tarnwick-$tarnwick_version-windows-x64"
[ -d "$bundle" ] || { echo "no $bundle: run scripts/package-windows first" >&2; exit 1; }

cmake --build "$linux_build" --target bench_parity >/dev/null
cmake --build "$windows_build" --target bench_parity >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# The benchmark runs from a copy of the bundle, so that it takes the bundle's ffmpeg.exe and
# assets as the installed program does.
cp -r "$bundle" "$work/bundle"
cp "$windows_build/bench_parity.exe" "$work/bundle/"

wine="$(command -v wine64 || echo /usr/lib/wine/wine64)"
export WINEPREFIX="$root/$windows_build/wine-bench" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
[ -d "$WINEPREFIX" ] || "$wine" wineboot -i >/dev/null 2>&1
winpath() { "$wine" winepath -w "$1" 2>/dev/null; }

linux() { "$root/$linux_build/bench_parity" "$@"; }
windows() { "$wine" "$work/bundle/bench_parity.exe" "$@" | tr -d '\r'; }
seconds() { awk '{print $2}'; }

# A random whisper-small, kept between runs (about 480 MB).
model="$root/$linux_build/bench-random-whisper-small"
[ -f "$model/model.bin" ] || linux model "$model"

text="Good evening and welcome back to the show. Tonight we talk about rivers, bridges and the people \
who build them, about the weather that ruins their plans, and about the small surprises that make a \
long day worth it. Stay with us, because the best part is still to come."
espeak-ng -v en-us -s 160 -w "$work/speech.wav" "$text"
[ "$minutes" = 0 ] || ffmpeg -v error -y -stream_loop -1 -i "$work/speech.wav" -t "$(awk "BEGIN{print $minutes*60}")" \
  -ac 1 -ar 16000 -f f32le "$work/speech.f32"
start=2
end="$(awk "BEGIN{print $start+$clip}")"
ffmpeg -v error -y -f lavfi -i "testsrc2=s=1920x1080:r=30:d=$((clip + 4)),noise=alls=10:allf=t" \
  -f lavfi -i "sine=f=440:sample_rate=48000:d=$((clip + 4))" -c:v libx264 -preset ultrafast \
  -crf 18 -c:a aac -shortest "$work/source.mp4"

best() { printf '%s\n' "$@" | sort -g | head -1; }
ratio() { awk "BEGIN{printf \"%.2f\", $1/$2}"; }

echo "$(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "Linux: $(ffmpeg -version | head -1 | cut -d' ' -f1-3); Windows: bundled $(
  "$wine" "$work/bundle/ffmpeg/ffmpeg.exe" -version 2>/dev/null | head -1 | cut -d' ' -f1-3)"

# Seconds per window: where the next window starts follows the word times, which the two
# builds' rounding can move, so one may decode a window more than the other.
per_window() { awk '{printf "%.4f %d\n", $2 / $3, $3}'; }
if [ "$minutes" != 0 ]; then
  samples_w="$(winpath "$work/speech.f32")"
  model_w="$(winpath "$model")"
  lt=(); wt=(); lw=0; ww=0
  for _ in $(seq "$reps"); do
    read -r t lw <<<"$(linux transcribe "$model" "$work/speech.f32" | per_window)"; lt+=("$t")
    read -r t ww <<<"$(windows transcribe "$model_w" "$samples_w" | per_window)"; wt+=("$t")
  done
  l="$(best "${lt[@]}")"; w="$(best "${wt[@]}")"
  printf '%-22s Linux %6.2f s, Windows under Wine %6.2f s a window: Windows at %sx the Linux speed (%s min of speech in %s and %s windows; %s× / %s× real time)\n' \
    "transcription" "$l" "$w" "$(ratio "$l" "$w")" "$minutes" "$lw" "$ww" \
    "$(awk "BEGIN{printf \"%.1f\", $minutes*60/($l*$lw)}")" "$(awk "BEGIN{printf \"%.1f\", $minutes*60/($w*$ww)}")"
fi

source_w="$(winpath "$work/source.mp4")"
for mode in ${MODES:-center_crop blur_pad face_follow}; do
  lr=(); wr=()
  for r in $(seq "$reps"); do
    lr+=("$(linux render "$work/source.mp4" "$start" "$end" "$mode" "$work/linux-$mode-$r" | seconds)")
    wr+=("$(windows render "$source_w" "$start" "$end" "$mode" "$(winpath "$work/windows-$mode-$r")" | seconds)")
  done
  l="$(best "${lr[@]}")"; w="$(best "${wr[@]}")"
  printf '%-22s Linux %7.2f s, Windows under Wine %7.2f s: Windows at %sx the Linux speed (%s s clip)\n' \
    "render $mode" "$l" "$w" "$(ratio "$l" "$w")" "$clip"
done
echo "load average afterwards $(cut -d' ' -f1-3 /proc/loadavg)"
