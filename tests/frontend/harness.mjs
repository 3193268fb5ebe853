// What the browser tests stand on: a generated talking video, a highlight service that always
// answers the same moments, the real tarnwick binary laid out as an installed (packaged) copy
// with its data in a scratch folder, and Debian's Chromium driven through playwright-core.

import { spawn, execFile } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";
import { promisify } from "node:util";

const run = promisify(execFile);

export const SOURCE_DIR = process.env.TARNWICK_SOURCE_DIR ?? path.resolve(import.meta.dirname, "../..");
export const BINARY_DIR = process.env.TARNWICK_BINARY_DIR ?? path.join(SOURCE_DIR, "build");
export const BASE_URL = "http://127.0.0.1:8000";
const CHROMIUM = "/usr/bin/chromium";
const SETTING_NAMES = new Set([
  "highlight_service_url", "database_url", "upload_dir", "output_dir", "work_dir", "ffmpeg_path",
  "ffprobe_path", "whisper_model_size", "whisper_device", "whisper_compute_type",
  "energy_window_seconds", "energy_std_threshold", "censor_profanity", "max_upload_size_gb",
  "frontend_origin", "speech_engine", "whisper_threads", "highlight_min_seconds",
  "highlight_max_seconds", "highlight_max_clips", "whisper_download",
]);

/** Stops the run with one clear sentence when something the tests need is missing. */
export function checkPrerequisites() {
  const missing = [];
  const dist = path.join(SOURCE_DIR, "frontend_dist", "index.html");
  if (!fs.existsSync(dist))
    missing.push(`${dist} is missing: build the front end first (scripts/setup, or: cd frontend && npm ci && npm run build)`);
  const binary = path.join(BINARY_DIR, "tarnwick");
  if (!fs.existsSync(binary)) missing.push(`${binary} is missing: build the back end first`);
  if (!fs.existsSync(CHROMIUM)) missing.push(`${CHROMIUM} is missing: install Debian's chromium package`);
  try {
    loadPlaywright();
  } catch {
    missing.push("playwright-core is not installed: cd frontend && npm ci");
  }
  if (missing.length) throw new Error(`Browser tests cannot run:\n  ${missing.join("\n  ")}`);
}

function loadPlaywright() {
  return createRequire(path.join(SOURCE_DIR, "frontend", "package.json"))("playwright-core");
}

export function makeScratchDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), "tarnwick-browser-"));
}

/** A few seconds of a test picture with synthesised speech, small enough to upload in a blink. */
export async function makeTalkingVideo(dir, text) {
  const wav = path.join(dir, "speech.wav");
  const mp4 = path.join(dir, "talk.mp4");
  await run("espeak-ng", ["-s", "150", "-w", wav, text]);
  await run("ffmpeg", [
    "-hide_banner", "-loglevel", "error", "-y",
    "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25",
    "-i", wav,
    "-shortest",
    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
    "-c:a", "aac", "-ar", "44100",
    mp4,
  ]);
  return mp4;
}

/** A highlight service on a free loopback port that answers every request with `highlights`. */
export async function startHighlightService(highlights) {
  const requests = [];
  const server = http.createServer((req, res) => {
    let body = "";
    req.setEncoding("utf8");
    req.on("data", (chunk) => (body += chunk));
    req.on("end", () => {
      requests.push({ method: req.method, url: req.url, body });
      if (req.method === "POST" && req.url === "/v1/highlights") {
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ highlights }));
      } else {
        res.writeHead(404, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ detail: "Not found" }));
      }
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}`, requests, close: () => new Promise((r) => server.close(r)) };
}

/**
 * Takes the machine-wide lock that every test starting a tarnwick on port 8000 holds (an
 * flock on <tmp>/tarnwick-test-port-8000.lock), so such tests run one at a time even across
 * ctest processes. The lock lives in a `flock` child; it goes when release() ends that child or
 * when this process dies and the child's stdin closes.
 */
export async function lockPort8000() {
  const file = path.join(process.env.TMPDIR || "/tmp", "tarnwick-test-port-8000.lock");
  const holder = spawn("flock", ["-o", file, "sh", "-c", "echo locked; exec cat >/dev/null"], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  await new Promise((resolve, reject) => {
    holder.once("error", reject);
    holder.once("exit", (code) => reject(new Error(`flock on ${file} ended with ${code}`)));
    holder.stdout.once("data", resolve);
  });
  holder.removeAllListeners("exit");
  return {
    release: () =>
      new Promise((resolve) => {
        if (holder.exitCode !== null) return resolve();
        holder.once("exit", resolve);
        holder.stdin.end();
      }),
  };
}

export function portIsFree(port) {
  return new Promise((resolve) => {
    const probe = net.createServer();
    probe.once("error", () => resolve(false));
    probe.listen(port, "127.0.0.1", () => probe.close(() => resolve(true)));
  });
}

export async function waitFor(what, check, timeoutMs, intervalMs = 200) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const result = await check();
    if (result) return result;
    if (Date.now() > deadline) throw new Error(`Timed out after ${timeoutMs / 1000} s waiting for ${what}`);
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}

/**
 * Starts build/tarnwick as an installed copy: the executable with its packaged marker in
 * <scratch>/app beside links to frontend_dist and assets, data under <scratch>/localappdata.
 * `settings` become lines of the data directory's .env.
 */
export async function startBackend(scratch, settings) {
  const appDir = path.join(scratch, "app");
  const localAppData = path.join(scratch, "localappdata");
  const dataDir = path.join(localAppData, "Tarnwick");
  fs.mkdirSync(appDir, { recursive: true });
  fs.mkdirSync(dataDir, { recursive: true });
  const exe = path.join(appDir, "tarnwick");
  fs.copyFileSync(path.join(BINARY_DIR, "tarnwick"), exe);
  fs.chmodSync(exe, 0o755);
  fs.writeFileSync(path.join(appDir, "tarnwick.packaged"), "");
  fs.symlinkSync(path.join(SOURCE_DIR, "frontend_dist"), path.join(appDir, "frontend_dist"));
  fs.symlinkSync(path.join(SOURCE_DIR, "assets"), path.join(appDir, "assets"));
  fs.writeFileSync(
    path.join(dataDir, ".env"),
    Object.entries(settings)
      .map(([k, v]) => `${k}=${v}\n`)
      .join(""),
  );

  // The port is fixed: wait for other tests' copies, and refuse to talk to a stray one.
  const lock = await lockPort8000();
  try {
    await waitFor("port 8000 on 127.0.0.1 to be free (is another tarnwick running?)", () => portIsFree(8000), 30_000, 500);
  } catch (err) {
    await lock.release();
    throw err;
  }

  const env = { ...process.env, LOCALAPPDATA: localAppData };
  for (const key of Object.keys(env)) {
    // Settings come from .env alone: a setting left in the caller's environment would win.
    if (SETTING_NAMES.has(key.toLowerCase())) delete env[key];
  }
  const child = spawn(exe, [], { cwd: scratch, env, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  let exitInfo = null;
  void exited.then((info) => (exitInfo = info));

  const log = () => {
    const file = path.join(dataDir, "server.log");
    const text = fs.existsSync(file) ? fs.readFileSync(file, "utf8") : "(no server.log)";
    return `${output}${text}`.slice(-6000);
  };

  try {
    await waitFor(
      "GET /api/health",
      async () => {
        if (exitInfo) throw new Error(`tarnwick exited during start-up (${JSON.stringify(exitInfo)}):\n${log()}`);
        try {
          const res = await fetch(`${BASE_URL}/api/health`);
          return res.ok;
        } catch {
          return false;
        }
      },
      30_000,
    );
  } catch (err) {
    child.kill("SIGKILL");
    await exited;
    await lock.release();
    throw err;
  }

  return {
    dataDir,
    exited,
    log,
    get running() {
      return exitInfo === null;
    },
    async stop() {
      if (exitInfo === null) child.kill("SIGKILL");
      await exited;
      await lock.release();
    },
  };
}

/** Debian's Chromium, headless, with the flags that keep it off the network. */
export async function launchBrowser() {
  const { chromium } = loadPlaywright();
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--autoplay-policy=no-user-gesture-required",
    ],
  });
}
