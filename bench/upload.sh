#!/usr/bin/env bash
# Upload throughput and server memory: a 2 GB file posted to a real tarnwick over loopback.
#   bench/upload.sh [size]      (size as for truncate, default 2G; needs a built build/tarnwick)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
size="${1:-2G}"
tmp="$(mktemp -d)"
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$tmp"' EXIT

# Packaged mode in a scratch directory, so the developer's own data is not touched.
cp "$root/build/tarnwick" "$tmp/tarnwick"
touch "$tmp/tarnwick.packaged"
mkdir -p "$tmp/data/Tarnwick"
echo "max_upload_size_gb=64" > "$tmp/data/Tarnwick/.env"
LOCALAPPDATA="$tmp/data" "$tmp/tarnwick" &
pid=$!
for _ in $(seq 100); do curl -sf http://127.0.0.1:8000/api/health >/dev/null && break; sleep 0.1; done

rss() { awk '/^VmRSS/ {print $2}' "/proc/$pid/status"; }
hwm() { awk '/^VmHWM/ {print $2}' "/proc/$pid/status"; }
# Random data: a sparse file would be read from the page cache for free and flatter curl.
head -c "$size" /dev/urandom > "$tmp/big.mp4" 2>/dev/null || dd if=/dev/urandom of="$tmp/big.mp4" bs=1M count=2048 status=none
before_rss=$(rss)
out=$(curl -s -o /dev/null -w '%{http_code} %{size_upload} %{time_total}' -F "file=@$tmp/big.mp4" http://127.0.0.1:8000/api/uploads)
read -r code bytes seconds <<<"$out"
after_hwm=$(hwm)
echo "status:          $code"
echo "uploaded:        $((bytes / 1048576)) MiB in ${seconds} s"
awk -v b="$bytes" -v s="$seconds" 'BEGIN { printf "throughput:      %.0f MB/s\n", b / s / 1e6 }'
echo "server RSS:      ${before_rss} kB before, peak ${after_hwm} kB (growth $((after_hwm - before_rss)) kB)"
