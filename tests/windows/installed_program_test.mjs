// The installed Windows program end to end under Debian's wine64: the installer run silently for a
// user named Zoë Ångström, the program serving 127.0.0.1:8000 with its data under
// %LOCALAPPDATA%\Tarnwick, a talking video uploaded through the API
// and cut into clips by the bundled ffmpeg.exe, a trim rendered again, and POST /api/shutdown
// ending the program together with the render it had running. The uninstaller keeps the data.
//
// Run by scripts/windows-test after scripts/package-windows; by hand:
//   TARNWICK_SETUP=dist/Tarnwick-<version>-setup.exe node --test tests/windows/installed_program_test.mjs

import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import {
  BASE_URL,
  SOURCE_DIR,
  lockPort8000,
  makeScratchDir,
  makeTalkingVideo,
  portIsFree,
  startHighlightService,
  waitFor,
} from "../frontend/harness.mjs";

const WINE = process.env.TARNWICK_WINE ?? "/usr/lib/wine/wine64";
const WINESERVER = process.env.TARNWICK_WINESERVER ?? "/usr/lib/wine/wineserver";
const SETUP = path.resolve(SOURCE_DIR, process.env.TARNWICK_SETUP ?? "");
const PREFIX = path.resolve(SOURCE_DIR, process.env.TARNWICK_WINE_PREFIX ?? "build-windows-app/wine-e2e");
const USER = "Zo\u00eb \u00c5ngstr\u00f6m";
const LOCAL_APP_DATA = `C:\\users\\${USER}\\AppData\\Local`;
// Where the installer puts the program by default.
const INSTALL_DIR = `${LOCAL_APP_DATA}\\Programs\\Tarnwick`;
/** The Linux side of a C:\ path in the prefix. */
const unix = (windowsPath) => path.join(PREFIX, "drive_c", ...windowsPath.slice(3).split("\\"));
const DATA_DIR = unix(`${LOCAL_APP_DATA}\\Tarnwick`);
const SPEECH = "Welcome back to the workshop. Today we build a small wooden box. First we measure the boards twice.";
const HIGHLIGHTS = [
  { start_time: 0.5, end_time: 3.5, title: "The opening line", reason: "Chosen by the test service", virality_score: 77 },
  { start_time: 3.0, end_time: 6.0, title: "A wooden box", reason: "A second moment", virality_score: 88 },
];
/** Speech recognition and 1080x1920 renders by a 2018 ffmpeg.exe, under Wine, on 2 cores. */
const JOB_TIMEOUT_MS = 10 * 60_000;

// Wine names the Windows user (and so the profile folder) after USER.
const wineEnv = {
  ...process.env,
  USER,
  LOGNAME: USER,
  WINEPREFIX: PREFIX,
  WINEDEBUG: "-all",
  WINEDLLOVERRIDES: "mscoree,mshtml=",
  LANG: "C.UTF-8",
};
// The settings come from the data folder's .env alone.
for (const key of Object.keys(wineEnv)) if (/^(highlight_|speech_|whisper_|ffmpeg_|ffprobe_)/i.test(key)) delete wineEnv[key];

let scratch, video, service, lock, program, exited, output = "";

function wine(args, options = {}) {
  return execFileSync(WINE, args, { env: wineEnv, encoding: "utf8", timeout: 300_000, ...options });
}

/** Windows processes of this prefix whose command line names `exe`, as the Linux side sees them. */
function processesNamed(exe) {
  const out = execFileSync("ps", ["-eo", "pid=,args="], { encoding: "utf8" });
  return out.split("\n").filter((line) => line.toLowerCase().includes(exe.toLowerCase()) && !line.includes("ps -eo"));
}

async function api(method, route, body) {
  const res = await fetch(`${BASE_URL}${route}`, {
    method,
    headers: body && !(body instanceof FormData) ? { "Content-Type": "application/json" } : undefined,
    body: body instanceof FormData ? body : body && JSON.stringify(body),
  });
  const text = await res.text();
  assert.ok(res.ok, `${method} ${route} answered ${res.status}: ${text}`);
  return text ? JSON.parse(text) : null;
}

function serverLog() {
  const file = path.join(DATA_DIR, "server.log");
  return (output + (fs.existsSync(file) ? fs.readFileSync(file, "utf8") : "(no server.log)")).slice(-8000);
}

before(async () => {
  assert.ok(fs.existsSync(SETUP), `${SETUP} is missing: run scripts/package-windows (TARNWICK_SETUP names it)`);
  scratch = makeScratchDir();
  video = await makeTalkingVideo(scratch, SPEECH);
  service = await startHighlightService(HIGHLIGHTS);
  // A prefix of this test's own, made once and reused; earlier installs and data go.
  if (!fs.existsSync(path.join(PREFIX, "system.reg"))) wine(["wineboot", "--init"]);
  fs.rmSync(unix(`${LOCAL_APP_DATA}`), { recursive: true, force: true });
  lock = await lockPort8000();
  await waitFor("port 8000 on 127.0.0.1 to be free", () => portIsFree(8000), 30_000, 500);
});

after(async () => {
  if (program && program.exitCode === null && program.signalCode === null) program.kill("SIGKILL");
  try {
    execFileSync(WINESERVER, ["-k"], { env: wineEnv });
  } catch {
    // no server left to end
  }
  await lock?.release();
  await service?.close();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

test("the installer puts the program into the user's folder, named beyond ASCII, without asking", () => {
  wine([SETUP, "/S"]);
  for (const file of ["tarnwick.exe", "tarnwick.packaged", "ffmpeg\\ffmpeg.exe", "ffmpeg\\ffprobe.exe",
    "frontend_dist\\index.html", "assets\\quack.mp3", "Uninstall Tarnwick.exe"])
    assert.ok(fs.existsSync(unix(`${INSTALL_DIR}\\${file}`)), `${file} is not installed`);
  const startMenu = unix(`C:\\users\\${USER}\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Tarnwick.lnk`);
  assert.ok(fs.existsSync(startMenu), "no Start-menu entry");
  // The program opens no console window: its PE header names the GUI subsystem (2).
  const exe = fs.readFileSync(unix(`${INSTALL_DIR}\\tarnwick.exe`));
  const pe = exe.readUInt32LE(0x3c);
  assert.equal(exe.toString("latin1", pe, pe + 4), "PE\0\0");
  assert.equal(exe.readUInt16LE(pe + 24 + 68), 2, "tarnwick.exe is a console program");
});

test("the program serves the page with its data under LOCALAPPDATA\\Tarnwick", async () => {
  fs.mkdirSync(DATA_DIR, { recursive: true });
  fs.writeFileSync(path.join(DATA_DIR, ".env"), `highlight_service_url=${service.url}\nspeech_engine=pocketsphinx\n`);
  program = spawn(WINE, [`${INSTALL_DIR}\\tarnwick.exe`], {
    env: wineEnv,
    stdio: ["ignore", "pipe", "pipe"],
  });
  program.stdout.on("data", (d) => (output += d));
  program.stderr.on("data", (d) => (output += d));
  exited = new Promise((resolve) => program.once("exit", (code) => resolve(code)));
  await waitFor(
    "GET /api/health from the Windows program",
    async () => {
      if (program.exitCode !== null) throw new Error(`the program ended at start-up (${program.exitCode}):\n${serverLog()}`);
      try {
        return (await fetch(`${BASE_URL}/api/health`)).ok;
      } catch {
        return false;
      }
    },
    120_000,
    500,
  );
  const page = await fetch(`${BASE_URL}/`);
  assert.equal(page.status, 200);
  assert.match(await page.text(), /<html/i);
  assert.ok(fs.existsSync(path.join(DATA_DIR, "server.log")), "server.log is not in the data folder");
  assert.ok(fs.existsSync(path.join(DATA_DIR, "pellmoor.db")), "the store is not in the data folder");
});

let job;
test("an uploaded talking video becomes clips rendered by the bundled ffmpeg.exe", async () => {
  const form = new FormData();
  form.append("file", new Blob([fs.readFileSync(video)], { type: "video/mp4" }), "Mein Vortrag \u00fcber Holz.mp4");
  const { job_id } = await api("POST", "/api/uploads", form);
  job = await waitFor(
    "the job to finish",
    async () => {
      const j = await api("GET", `/api/jobs/${job_id}`);
      if (j.status === "failed") throw new Error(`the job failed: ${j.error_message}\n${serverLog()}`);
      return j.status === "completed" && j;
    },
    JOB_TIMEOUT_MS,
    1000,
  ).catch((err) => {
    err.message += `\n${serverLog()}`;
    throw err;
  });
  assert.equal(job.filename, "Mein Vortrag \u00fcber Holz.mp4");
  assert.equal(job.clips.length, 2);
  for (const clip of job.clips) {
    assert.equal(clip.status, "completed");
    const file = path.join(DATA_DIR, "outputs", `${clip.id}.mp4`);
    assert.ok(fs.statSync(file).size > 10_000, `${file} is missing or empty`);
    const res = await fetch(`${BASE_URL}/outputs/${clip.id}.mp4`);
    assert.equal(res.status, 200);
    assert.equal(res.headers.get("content-type"), "video/mp4");
    const size = probe(file);
    assert.deepEqual([size.width, size.height], [1080, 1920]);
    assert.ok(Math.abs(size.duration - (clip.end_time - clip.start_time)) < 0.2, `${clip.id}: ${size.duration} s`);
  }
  const transcript = fs.readFileSync(path.join(DATA_DIR, "work", job.id, "transcript.json"), "utf8");
  assert.match(transcript, /wooden|box|workshop/i, "pocketsphinx heard nothing of the speech");
});

function probe(file) {
  const doc = JSON.parse(
    execFileSync("ffprobe", ["-v", "error", "-show_entries", "stream=width,height:format=duration", "-of", "json", file], {
      encoding: "utf8",
    }),
  );
  const stream = doc.streams.find((s) => s.width);
  return { width: stream.width, height: stream.height, duration: Number(doc.format.duration) };
}

test("a trim renders the clip again", async () => {
  const clip = job.clips[0];
  await api("PATCH", `/api/clips/${clip.id}`, { start_time: 1.0, end_time: 2.5 });
  await waitFor(
    "the trimmed clip",
    async () => {
      const c = await api("GET", `/api/clips/${clip.id}`);
      if (c.status === "failed") throw new Error(`the re-render failed\n${serverLog()}`);
      return c.status === "completed" && Math.abs(probe(path.join(DATA_DIR, "outputs", `${clip.id}.mp4`)).duration - 1.5) < 0.2;
    },
    JOB_TIMEOUT_MS,
    1000,
  );
});

test("POST /api/shutdown ends the program and the render it has running", async () => {
  const clip = job.clips[1];
  await api("PATCH", `/api/clips/${clip.id}`, { start_time: 3.2, end_time: 6.0 });
  await waitFor("ffmpeg.exe to render", () => processesNamed("ffmpeg.exe").length > 0, 120_000, 100);
  await api("POST", "/api/shutdown");
  const code = await Promise.race([exited, new Promise((r) => setTimeout(() => r("still running"), 60_000))]);
  assert.equal(code, 0, `the program did not end: ${code}\n${serverLog()}`);
  await waitFor("its ffmpeg.exe to end too", () => processesNamed("ffmpeg.exe").length === 0, 20_000, 200).catch((err) => {
    err.message += `: ${processesNamed("ffmpeg.exe").join("; ")}`;
    throw err;
  });
});

test("the uninstaller removes the program and keeps the user's data", () => {
  wine([`${INSTALL_DIR}\\Uninstall Tarnwick.exe`, "/S"]);
  // The uninstaller copies itself away and finishes in the background.
  execFileSync(WINESERVER, ["-w"], { env: wineEnv, timeout: 120_000 });
  assert.ok(!fs.existsSync(unix(`${INSTALL_DIR}\\tarnwick.exe`)), "the program is still installed");
  assert.ok(fs.existsSync(path.join(DATA_DIR, "pellmoor.db")), "the user's data went with the program");
  assert.ok(fs.readdirSync(path.join(DATA_DIR, "outputs")).length >= 2, "the clips went with the program");
});
