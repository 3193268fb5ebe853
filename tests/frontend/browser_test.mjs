// The web front end in a real browser against the real back end: a refused upload, an upload
// followed to a completed job, a clip played, a clip trimmed and re-rendered, and the shutdown
// control. Screenshots of the pages go to <build>/screenshots/.
//
// Run by CTest (label "browser"); by hand: node --test tests/frontend/browser_test.mjs

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import {
  BASE_URL,
  BINARY_DIR,
  checkPrerequisites,
  launchBrowser,
  makeScratchDir,
  makeTalkingVideo,
  startBackend,
  startHighlightService,
} from "./harness.mjs";

const SPEECH =
  "Welcome back to the workshop. Today we build a small wooden box. " +
  "First we measure the boards twice. Then we cut them once.";
const HIGHLIGHTS = [
  { start_time: 0.5, end_time: 4.0, title: "The opening line", reason: "Chosen by the test service", virality_score: 77 },
  { start_time: 3.0, end_time: 6.0, title: "Measure twice", reason: "A second moment for the grid", virality_score: 88 },
];
const SCREENSHOTS = path.join(BINARY_DIR, "screenshots");
/** Processing runs speech recognition and renders 1080x1920 clips on a shared 2-core machine. */
const JOB_TIMEOUT_MS = 6 * 60_000;
const RENDER_TIMEOUT_MS = 3 * 60_000;

let scratch;
let video;
let service;
let backend;
let browser;
let page;
const consoleProblems = [];

before(async () => {
  checkPrerequisites();
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  scratch = makeScratchDir();
  fs.writeFileSync(path.join(scratch, "notes.avi"), "not a video");
  video = await makeTalkingVideo(scratch, SPEECH);
  service = await startHighlightService(HIGHLIGHTS);
  backend = await startBackend(scratch, {
    highlight_service_url: service.url,
    speech_engine: "pocketsphinx",
  });
  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  context.setDefaultTimeout(30_000);
  page = await context.newPage();
  page.on("console", (m) => {
    if (m.type() === "error" || m.type() === "warning") consoleProblems.push(m.text());
  });
  page.on("pageerror", (e) => consoleProblems.push(`uncaught: ${e.message}`));
});

after(async () => {
  await browser?.close();
  await backend?.stop();
  await service?.close();
  if (!scratch) return;
  if (process.env.TARNWICK_KEEP_SCRATCH) console.log(`scratch folder kept: ${scratch}`);
  else fs.rmSync(scratch, { recursive: true, force: true });
});

// Later steps build on earlier ones; after a failure they are skipped, not failed again.
let broken = false;
function step(name, fn) {
  test(name, async (t) => {
    if (broken) return t.skip("an earlier step failed");
    try {
      await fn(t);
    } catch (err) {
      broken = true;
      if (backend) err.message += `\n--- back end output ---\n${backend.log()}`;
      throw err;
    }
  });
}

/** Samples `probe` in the page every 100 ms until `done(sample)`; returns every sample seen. */
async function sampleUntil(probe, done, timeoutMs, what) {
  const samples = [];
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const s = await page.evaluate(probe);
    samples.push(s);
    if (done(s)) return samples;
    if (Date.now() > deadline)
      throw new Error(`Timed out waiting for ${what}; last seen: ${JSON.stringify(samples.slice(-3))}`);
    await page.waitForTimeout(100);
  }
}

const firstCard = () => page.locator("article.clip-card").first();

/** Waits until the clip's card shows one of `statuses`. */
async function clipShows(clipId, statuses, timeoutMs) {
  await page.waitForFunction(
    ([id, wanted]) => wanted.includes(document.querySelector(`article[data-clip-id="${id}"]`).dataset.status),
    [clipId, statuses],
    timeoutMs === undefined ? {} : { timeout: timeoutMs },
  );
}

let jobId;

step("the home page opens with an empty job list", async () => {
  await page.goto(`${BASE_URL}/`);
  await page.getByRole("heading", { name: "Your videos" }).waitFor();
  await page.getByText("No videos yet").waitFor();
});

step("a refused upload shows the server's reason", async () => {
  await page.setInputFiles("#file-input", path.join(scratch, "notes.avi"));
  const error = page.getByTestId("upload-error");
  await error.waitFor();
  assert.equal(await error.textContent(), "Unsupported file type '.avi'. Use .mp4 or .mkv");
  assert.equal(await page.locator(".job-list > li").count(), 0, "a refused upload must not make a job");
});

/** Loopback is too fast to watch an upload: this slows uploads to `bytesPerSecond`, or lifts the limit. */
async function throttleUploads(bytesPerSecond) {
  // One session for the page: the emulation lasts only as long as the session that set it.
  cdp ??= await page.context().newCDPSession(page);
  await cdp.send("Network.enable");
  await cdp.send("Network.emulateNetworkConditions", {
    offline: false,
    latency: 0,
    downloadThroughput: -1,
    uploadThroughput: bytesPerSecond ?? -1,
  });
}
let cdp;

step("a cancelled upload stops and makes no job", async () => {
  await throttleUploads(Math.ceil(fs.statSync(video).size / 30));
  await page.setInputFiles("#file-input", video);
  const row = page.locator(".upload-item").first();
  await page.waitForFunction(() => {
    const bar = document.querySelector(".upload-item [role=progressbar]");
    return Number(bar?.getAttribute("aria-valuenow")) >= 5;
  });
  await row.getByRole("button", { name: "Cancel" }).click();
  await page.waitForFunction(() => document.querySelector(".upload-item")?.dataset.state === "cancelled");
  await row.getByText("Upload cancelled.").waitFor();
  await throttleUploads(null);
  await page.waitForTimeout(1500);
  const jobs = await (await fetch(`${BASE_URL}/api/jobs`)).json();
  assert.deepEqual(jobs, [], "a cancelled upload must not make a job");
  const cancelled = page.locator(".upload-item[data-state=cancelled]");
  await cancelled.getByRole("button", { name: /^Dismiss/ }).click();
  await cancelled.waitFor({ state: "detached" });
});

step("the choices beside the drop zone are remembered between visits", async () => {
  const panel = page.getByTestId("options");
  await panel.locator("label", { has: page.getByTestId("crop-center_crop") }).click();
  await panel.getByTestId("option-max_clips").fill("3");
  await panel.getByTestId("option-min_seconds").fill("5");
  await panel.getByTestId("option-max_seconds").fill("40");
  await panel.getByTestId("option-caption_style").selectOption("pop");
  await panel.getByTestId("option-censor").uncheck();
  await page.screenshot({ path: path.join(SCREENSHOTS, "upload-choices.png") });
  await page.reload();
  await page.getByTestId("options").waitFor();
  assert.equal(await page.getByTestId("crop-center_crop").isChecked(), true);
  assert.equal(await page.getByTestId("option-max_clips").inputValue(), "3");
  assert.equal(await page.getByTestId("option-max_seconds").inputValue(), "40");
  assert.equal(await page.getByTestId("option-caption_style").inputValue(), "pop");
  assert.equal(await page.getByTestId("option-censor").isChecked(), false);
});

step("an upload shows its bytes and speed, then its job moves to completed", async () => {
  await throttleUploads(Math.max(32 * 1024, Math.ceil(fs.statSync(video).size / 3)));
  await page.setInputFiles("#file-input", video);
  const uploadSamples = await sampleUntil(
    () => {
      const row = document.querySelector(".upload-item:not([data-state=failed])");
      return {
        state: row?.dataset.state ?? null,
        stats: row?.querySelector("[data-testid=upload-stats]")?.textContent ?? null,
        percent: Number(row?.querySelector("[role=progressbar]")?.getAttribute("aria-valuenow") ?? NaN),
      };
    },
    (s) => s.state === "done" || s.state === "failed",
    60_000,
    "the upload to finish",
  );
  await throttleUploads(null);
  assert.equal(uploadSamples.at(-1).state, "done");
  assert.ok(
    uploadSamples.some((s) => /^[\d.]+ [KM]?B of [\d.]+ [KM]?B · [\d.]+ [KM]?B\/s/.test(s.stats ?? "")),
    `the upload showed no bytes and speed: ${JSON.stringify(uploadSamples.map((s) => s.stats))}`,
  );
  const midway = uploadSamples.filter((s) => s.percent > 0 && s.percent < 100);
  assert.ok(midway.length > 0, "the upload bar never stood between 0 and 100");

  const row = page.locator(".job-list > li").first();
  await row.waitFor();
  jobId = await row.getAttribute("data-job-id");
  assert.match(jobId, /^[0-9a-f-]{36}$/);
  assert.equal(await row.locator(".job-name").textContent(), "talk.mp4");

  let shotWhileBusy = false;
  const jobSamples = [];
  const deadline = Date.now() + JOB_TIMEOUT_MS;
  for (;;) {
    const s = await page.evaluate((id) => {
      const link = document.querySelector(`li[data-job-id="${id}"] .job-row`);
      return {
        status: link?.dataset.status,
        label: link?.querySelector(".job-step")?.textContent,
        progress: Number(link?.querySelector("[role=progressbar]")?.getAttribute("aria-valuenow")),
        error: link?.querySelector(".job-error")?.textContent,
      };
    }, jobId);
    jobSamples.push(s);
    if (!shotWhileBusy && s.status !== "pending" && s.status !== "completed" && s.status !== "failed") {
      shotWhileBusy = true;
      await page.screenshot({ path: path.join(SCREENSHOTS, "job-list-processing.png") });
    }
    if (s.status === "completed") break;
    if (s.status === "failed") throw new Error(`the job failed: ${s.error}`);
    if (Date.now() > deadline) throw new Error(`the job did not complete in time; last seen ${JSON.stringify(s)}`);
    await page.waitForTimeout(200);
  }
  const progressSeen = [...new Set(jobSamples.map((s) => s.progress))];
  assert.ok(
    progressSeen.some((p) => p > 0 && p < 100),
    `progress never stood between 0 and 100: ${progressSeen.join(", ")}`,
  );
  assert.equal(jobSamples.at(-1).progress, 100);
  assert.equal(jobSamples.at(-1).label, "Done");
  assert.equal(service.requests.length, 1, "the highlight service should have been asked once");
  const asked = JSON.parse(service.requests[0].body);
  assert.deepEqual([asked.max_clips, asked.min_seconds, asked.max_seconds], [3, 5, 40], "the choices reach the service");

  // With nothing left to process, the list stops asking.
  let listRequests = 0;
  const count = (req) => {
    if (req.url().endsWith("/api/jobs")) listRequests++;
  };
  page.on("request", count);
  await page.waitForTimeout(2500);
  page.off("request", count);
  assert.equal(listRequests, 0, "the job list kept polling with no job active");

  await page.screenshot({ path: path.join(SCREENSHOTS, "job-list.png") });
});

step("the job page shows the clips, and a clip plays", async () => {
  await page.locator(`li[data-job-id="${jobId}"] .job-row`).click();
  await page.waitForURL(`**/#/jobs/${jobId}`);
  await page.getByRole("heading", { name: "talk.mp4" }).waitFor();
  const cards = page.locator("article.clip-card");
  await page.waitForFunction(
    (n) => {
      const all = [...document.querySelectorAll("article.clip-card")];
      return all.length === n && all.every((c) => c.dataset.status === "completed");
    },
    HIGHLIGHTS.length,
    { timeout: RENDER_TIMEOUT_MS },
  );
  for (const [i, h] of HIGHLIGHTS.entries()) {
    const card = cards.nth(i);
    assert.equal(await card.locator(".clip-title").textContent(), h.title);
    assert.equal(await card.locator(".clip-reason").textContent(), h.reason);
    assert.equal(await card.locator(".score").textContent(), `${h.virality_score} / 100`);
    assert.equal(await card.locator(".badge").textContent(), "Ready");
  }
  await page.getByTestId("job-error").waitFor({ state: "hidden" });
  assert.equal(await page.getByTestId("job-crop_mode").inputValue(), "center_crop");
  assert.equal(await page.getByTestId("job-caption_style").inputValue(), "pop");
  assert.equal(await page.getByTestId("job-choices").textContent(), "At most 3 clips · 5–40 s long · swear words not masked");

  const player = firstCard().locator("video");
  assert.match(await player.getAttribute("src"), new RegExp(`/outputs/[0-9a-f-]{36}\\.mp4\\?v=`));
  await player.evaluate((v) => v.play());
  await page.waitForFunction(() => document.querySelector("article.clip-card video").currentTime > 0.5, null, {
    timeout: 20_000,
  });
  await player.evaluate((v) => {
    v.pause();
    v.currentTime = 0.3;
  });
  await page.screenshot({ path: path.join(SCREENSHOTS, "job-page.png"), fullPage: true });
  await page.setViewportSize({ width: 390, height: 844 });
  await page.screenshot({ path: path.join(SCREENSHOTS, "job-page-narrow.png"), fullPage: true });
  await page.setViewportSize({ width: 1280, height: 800 });
});

step("a trim with the end before the start shows the server's refusal", async () => {
  const card = firstCard();
  await card.locator("summary", { hasText: "Trim clip" }).click();
  await card.getByTestId("trim-end").fill("0.2");
  assert.equal(await card.getByTestId("trim-length").getAttribute("data-invalid"), "true");
  await card.getByRole("button", { name: "Re-render clip" }).click();
  const message = card.locator(".trim-message[data-tone=error]");
  await message.waitFor();
  assert.equal(await message.textContent(), "Not saved: end_time must be after start_time");
  assert.equal(await card.getAttribute("data-status"), "completed", "a refused trim must leave the clip alone");
  await card.getByRole("button", { name: "Reset" }).click();
});

step("a trimmed clip shows pending or rendering, then plays the new render at its new length", async () => {
  const card = firstCard();
  const clipId = await card.getAttribute("data-clip-id");
  const oldSrc = await card.locator("video").getAttribute("src");
  await card.getByTestId("nudge-end--1").click();
  await card.getByTestId("nudge-start-0.1").click();
  assert.equal(await card.getByTestId("trim-start").inputValue(), "0.6");
  assert.equal(await card.getByTestId("trim-end").inputValue(), "3");
  assert.equal(await card.getByTestId("trim-length").textContent(), "2.4 s");

  await card.getByRole("button", { name: "Re-render clip" }).click();
  await clipShows(clipId, ["pending", "rendering"]);
  await clipShows(clipId, ["completed"], RENDER_TIMEOUT_MS);
  const newSrc = await card.locator("video").getAttribute("src");
  assert.notEqual(newSrc, oldSrc, "the new render must be fetched afresh");
  await page.waitForFunction(
    (id) => {
      const v = document.querySelector(`article[data-clip-id="${id}"] video`);
      return v.readyState >= 1 && Number.isFinite(v.duration);
    },
    clipId,
    { timeout: 20_000 },
  );
  const duration = await card.locator("video").evaluate((v) => v.duration);
  assert.ok(Math.abs(duration - 2.4) < 0.3, `the new render lasts ${duration} s, not about 2.4 s`);
  assert.equal(await card.getByTestId("clip-length").textContent(), "2.4 s");
  assert.equal(await card.locator(".trim-message").textContent(), "The new cut is ready.");

  const stored = await (await fetch(`${BASE_URL}/api/clips/${clipId}`)).json();
  assert.equal(stored.start_time, 0.6);
  assert.equal(stored.end_time, 3);

  await card.locator("video").evaluate((v) => v.play());
  await page.waitForFunction(
    (id) => document.querySelector(`article[data-clip-id="${id}"] video`).currentTime > 0.3,
    clipId,
    { timeout: 20_000 },
  );
});

step("switching the framing renders the clips again", async () => {
  const card = firstCard();
  const clipId = await card.getAttribute("data-clip-id");
  const oldSrc = await card.locator("video").getAttribute("src");
  await page.getByTestId("choices-note").waitFor();
  await page.getByTestId("job-crop_mode").selectOption("face_follow");
  await clipShows(clipId, ["pending", "rendering"]);
  await page.waitForFunction(
    () => [...document.querySelectorAll("article.clip-card")].every((c) => c.dataset.status === "completed"),
    null,
    { timeout: RENDER_TIMEOUT_MS },
  );
  assert.notEqual(await card.locator("video").getAttribute("src"), oldSrc, "the new render must be fetched afresh");
  const stored = await (await fetch(`${BASE_URL}/api/jobs/${jobId}`)).json();
  assert.equal(stored.crop_mode, "face_follow");
  assert.equal(await page.getByTestId("job-crop_mode").inputValue(), "face_follow");
  await page.screenshot({ path: path.join(SCREENSHOTS, "job-page-face-follow.png"), fullPage: true });
});

step("a caption word edited in the page is in the re-rendered clip's captions", async () => {
  const card = firstCard();
  const clipId = await card.getAttribute("data-clip-id");
  await card.locator("summary", { hasText: "Edit captions" }).click();
  const firstWord = card.getByTestId("caption-word").first();
  await firstWord.waitFor();
  const before = await (await fetch(`${BASE_URL}/api/clips/${clipId}/words`)).json();
  assert.ok(before.words.length > 0, "the trimmed clip should still hold spoken words");
  await firstWord.fill("Hammered");
  await card.getByRole("button", { name: "Save captions" }).click();
  await clipShows(clipId, ["pending", "rendering"]);
  await clipShows(clipId, ["completed"], RENDER_TIMEOUT_MS);
  const after = await (await fetch(`${BASE_URL}/api/clips/${clipId}/words`)).json();
  assert.equal(after.edited, true);
  assert.equal(after.words[0].text, "Hammered");
  assert.deepEqual(
    after.words.map((w) => [w.start, w.end]),
    before.words.map((w) => [w.start, w.end]),
    "changing a word keeps its timing",
  );
  const ass = path.join(backend.dataDir, "work", jobId, `${clipId}.ass`);
  assert.match(fs.readFileSync(ass, "utf8"), /\}Hammered/);
});

step("the clips sort by score, and the order is remembered", async () => {
  const titles = () => page.locator("article.clip-card .clip-title").allTextContents();
  assert.deepEqual(await titles(), HIGHLIGHTS.map((h) => h.title));
  await page.getByTestId("clip-order").selectOption("score");
  const byScore = [...HIGHLIGHTS].sort((a, b) => b.virality_score - a.virality_score).map((h) => h.title);
  assert.deepEqual(await titles(), byScore);
  await page.reload();
  await page.waitForFunction((n) => document.querySelectorAll("article.clip-card").length === n, HIGHLIGHTS.length);
  assert.equal(await page.getByTestId("clip-order").inputValue(), "score");
  assert.deepEqual(await titles(), byScore);
  await page.getByTestId("clip-order").selectOption("time");
});

step("download all gives a zip of every clip", async () => {
  const link = page.getByTestId("download-all");
  await link.waitFor();
  const response = await fetch(new URL(await link.getAttribute("href"), BASE_URL));
  assert.equal(response.status, 200);
  assert.equal(response.headers.get("content-type"), "application/zip");
  const zip = path.join(scratch, "all-clips.zip");
  fs.writeFileSync(zip, Buffer.from(await response.arrayBuffer()));
  execFileSync("unzip", ["-tq", zip]);
  const listing = execFileSync("unzip", ["-Z1", zip], { encoding: "utf8" }).trim().split("\n").sort();
  assert.deepEqual(listing, HIGHLIGHTS.map((h) => `${h.title}.mp4`).sort());
});

step("the job list shows the first clip's poster, and a job can be deleted", async () => {
  await page.goto(`${BASE_URL}/#/`);
  const poster = page.locator(`li[data-job-id="${jobId}"] img[data-testid=job-poster]`);
  await page.waitForFunction(
    (id) => document.querySelector(`li[data-job-id="${id}"] img`)?.naturalWidth > 0,
    jobId,
  );
  assert.equal(await poster.isVisible(), true);
  await page.screenshot({ path: path.join(SCREENSHOTS, "job-list-posters.png") });

  await page.locator(`li[data-job-id="${jobId}"] .job-row`).click();
  await page.waitForURL(`**/#/jobs/${jobId}`);
  page.once("dialog", (d) => d.accept());
  await page.getByTestId("delete-job").click();
  await page.waitForURL((u) => !u.hash.includes(jobId));
  await page.getByText("No videos yet").waitFor();
  assert.equal((await fetch(`${BASE_URL}/api/jobs/${jobId}`)).status, 404);
});

step("the page logged no errors beyond the two refusals it was meant to get", async () => {
  // Chromium logs every 4xx answer to the console; the refused upload and trim are two such.
  const unexpected = [...consoleProblems];
  for (let i = 0; i < 2; i++) {
    const at = unexpected.findIndex((m) => /status of 400/.test(m));
    if (at >= 0) unexpected.splice(at, 1);
  }
  assert.deepEqual(unexpected, []);
});

step("the shutdown control stops the back end after a confirmation", async () => {
  await page.getByTestId("shutdown").click();
  const dialog = page.getByRole("dialog", { name: "Shut down Tarnwick?" });
  await dialog.waitFor();
  await dialog.getByRole("button", { name: "Keep running" }).click();
  await dialog.waitFor({ state: "hidden" });
  assert.ok(backend.running, "cancelling must not shut down");

  await page.getByTestId("shutdown").click();
  await page.getByTestId("confirm-shutdown").click();
  await page.getByTestId("stopped").waitFor();
  const exit = await Promise.race([
    backend.exited,
    new Promise((r) => setTimeout(() => r("still running"), 10_000)),
  ]);
  assert.deepEqual(exit, { code: 0, signal: null });
});
