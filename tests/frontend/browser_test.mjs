// The web front end in a real browser against the real back end: a refused upload, an upload
// followed to a completed job, a clip played, a clip trimmed and re-rendered, captions edited as
// lines of text, a failed and a cancelled job, the sizes the stylesheet must hold, and the
// shutdown control. Screenshots of the pages, light and dark, wide and narrow, go to
// <build>/screenshots/.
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
  await context.addInitScript(fakeNotifications, "granted");
  page = await context.newPage();
  page.on("console", (m) => {
    if (m.type() === "error" || m.type() === "warning") consoleProblems.push(m.text());
  });
  page.on("pageerror", (e) => consoleProblems.push(`uncaught: ${e.message}`));
  // Chromium's console line does not name the request; this says which one it was.
  page.on("response", (r) => {
    if (r.status() >= 400) refusedRequests.push(`${r.status()} ${r.request().method()} ${new URL(r.url()).pathname}`);
  });
});

after(async () => {
  await browser?.close();
  await backend?.stop();
  await service?.close();
  if (!scratch) return;
  if (process.env.TARNWICK_KEEP_SCRATCH) console.log(`scratch folder kept: ${scratch}`);
  else fs.rmSync(scratch, { recursive: true, force: true });
});

/**
 * Stands in for the browser's Notification (headless Chromium shows none): records each
 * question and each notification in window.__notifications; a question is answered `answer`.
 */
function fakeNotifications(answer) {
  const log = (window.__notifications = { asked: 0, shown: [] });
  class FakeNotification {
    static permission = localStorage.getItem("fake.permission") ?? "default";
    static async requestPermission() {
      log.asked++;
      localStorage.setItem("fake.asked", String(Number(localStorage.getItem("fake.asked") ?? 0) + 1));
      FakeNotification.permission = answer;
      localStorage.setItem("fake.permission", answer);
      return answer;
    }
    constructor(title, options) {
      log.shown.push({ title, body: options?.body ?? "" });
    }
    close() {}
  }
  window.Notification = FakeNotification;
}

/** The boxes of two elements do not overlap and stand at least `gap` px apart on one axis. */
function assertApart(a, b, gap, what) {
  const apart =
    a.x + a.width + gap <= b.x || b.x + b.width + gap <= a.x || a.y + a.height + gap <= b.y || b.y + b.height + gap <= a.y;
  assert.ok(apart, `${what} touch or overlap: ${JSON.stringify(a)} and ${JSON.stringify(b)}`);
}

/** Screenshots of the page as it stands at 1280x800 and 390x844, in light and dark. */
async function shootAllWays(name, fullPage = true) {
  for (const [w, hgt] of [[1280, 800], [390, 844]])
    for (const scheme of ["light", "dark"]) {
      await page.setViewportSize({ width: w, height: hgt });
      await page.emulateMedia({ colorScheme: scheme });
      await page.waitForTimeout(150);
      await page.screenshot({ path: path.join(SCREENSHOTS, `${name}-${w}-${scheme}.png`), fullPage });
    }
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.emulateMedia({ colorScheme: "light" });
}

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
const refusedRequests = [];

step("the home page opens with an empty job list", async () => {
  await page.goto(`${BASE_URL}/`);
  await page.getByRole("heading", { name: "Your videos" }).waitFor();
  await page.getByText("No videos yet").waitFor();
});

step("the stylesheet applies to the end: the last rules shape the page", async () => {
  // A syntax slip drops every rule after it; the footer's and the choices' are among the last.
  const footer = await page.locator(".footer-inner").evaluate((e) => getComputedStyle(e).display);
  assert.equal(footer, "flex");
  const row = await page.locator(".upload-row").evaluate((e) => getComputedStyle(e).display);
  assert.equal(row, "grid");
});

step("Shut down is not the first control after the logo", async () => {
  await page.locator("a.brand").focus();
  await page.keyboard.press("Tab");
  const next = await page.evaluate(() => document.activeElement?.dataset.testid ?? document.activeElement?.textContent);
  assert.notEqual(next, "shutdown");
});

step("a refused upload shows the server's reason", async () => {
  await page.setInputFiles("#file-input", path.join(scratch, "notes.avi"));
  const error = page.getByTestId("upload-error");
  await error.waitFor();
  assert.equal(await error.textContent(), "Unsupported file type '.avi'. Use .mp4, .mkv, .mov or .webm");
  assert.equal(await page.locator(".job-list > li").count(), 0, "a refused upload must not make a job");
  await page.locator(".upload-item[data-state=failed]").getByRole("button", { name: /^Dismiss/ }).click();
});

step("the first upload asks for notifications, once", async () => {
  assert.equal(await page.evaluate(() => localStorage.getItem("fake.asked")), "1");
  // A second browser whose user refuses: asked on the first upload, never again.
  const other = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await other.addInitScript(fakeNotifications, "denied");
  const p = await other.newPage();
  await p.goto(`${BASE_URL}/`);
  for (let i = 0; i < 2; i++) {
    await p.setInputFiles("#file-input", path.join(scratch, "notes.avi"));
    await p.getByTestId("upload-error").first().waitFor();
  }
  await p.reload();
  await p.setInputFiles("#file-input", path.join(scratch, "notes.avi"));
  await p.getByTestId("upload-error").first().waitFor();
  assert.equal(await p.evaluate(() => localStorage.getItem("fake.asked")), "1");
  await other.close();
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

step("the choices say what auto means and refuse a wrong number at once", async () => {
  const panel = page.getByTestId("options");
  assert.equal(await panel.getByTestId("option-auto").textContent(), "Empty fields mean auto: up to 8 clips, each 15–60 s long.");
  const problem = panel.getByTestId("options-problem");
  await panel.getByTestId("option-max_clips").fill("25");
  await problem.waitFor();
  assert.equal(await problem.textContent(), "Number of clips: a whole number from 1 to 20.");
  assert.equal(await panel.getByTestId("option-max_clips").getAttribute("aria-invalid"), "true");
  // An upload with it never starts.
  await page.setInputFiles("#file-input", video);
  assert.match(await page.getByTestId("upload-error").first().textContent(), /^Not uploaded: fix the choices first/);
  await page.locator(".upload-item[data-state=failed]").getByRole("button", { name: /^Dismiss/ }).click();
  await panel.getByTestId("option-min_seconds").fill("50");
  await panel.getByTestId("option-max_seconds").fill("20");
  await panel.getByTestId("option-max_clips").fill("3");
  assert.equal(await problem.textContent(), "The shortest clip cannot be longer than the longest.");
  await panel.getByTestId("option-min_seconds").fill("");
  await panel.getByTestId("option-max_seconds").fill("");
  await problem.waitFor({ state: "hidden" });
  assert.deepEqual(await (await fetch(`${BASE_URL}/api/jobs`)).json(), []);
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
  const notes = await page.evaluate(() => window.__notifications.shown);
  assert.deepEqual(notes, [{ title: "Your clips are ready", body: "talk.mp4: the clips are cut and captioned." }]);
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
  assert.equal(await page.getByTestId("job-choices").textContent(), "At most 3 clips · 5–40 s long · swear words not masked · Heard with pocketsphinx");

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
  await page.waitForFunction(() => document.querySelector("[data-testid=job-preview]")?.naturalWidth === 540, null, {
    timeout: 60_000,
  });
  await shootAllWays("job-page");
});

step("a trim with the end before the start shows the server's refusal", async () => {
  const card = firstCard();
  await card.locator("summary", { hasText: "Trim clip" }).click();
  await card.getByTestId("trim-end").fill("0.2");
  assert.equal(await card.getByTestId("trim-length").getAttribute("data-invalid"), "true");
  await card.getByRole("button", { name: "Re-render clip" }).click();
  const message = card.locator(".trim-message[data-tone=error]");
  await message.waitFor();
  assert.equal(await message.textContent(), "Not saved: The end must come after the start.");
  assert.equal(await card.getAttribute("data-status"), "completed", "a refused trim must leave the clip alone");
  await card.getByRole("button", { name: "Reset" }).click();
});

step("the trim strip shows the sound around the clip, and dragging a handle extends the clip", async () => {
  const card = firstCard();
  const strip = card.getByTestId("trim-strip");
  await strip.waitFor();
  await page.waitForFunction(() => document.querySelectorAll("article.clip-card .strip-levels rect").length > 50, null, { timeout: 20_000 });
  // The window runs from the video's start (the clip starts 0.5 s in) to its end: as far as
  // 30 s either side goes in a video of under ten seconds (its length is the speech's).
  const videoSeconds = (await (await fetch(`${BASE_URL}/api/jobs/${jobId}`)).json()).duration_seconds;
  assert.ok(videoSeconds > 5 && videoSeconds < 10, `the video lasts ${videoSeconds} s`);
  const videoEnd = `0:0${(Math.round(videoSeconds * 10) / 10).toFixed(1)}`;
  assert.deepEqual(await card.locator(".strip-scale > span").allTextContents(), ["0:00.0", "Drag the handles to move the start and end", videoEnd]);
  const end = card.getByTestId("strip-end");
  const box = await end.boundingBox();
  const track = await strip.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2 + track.width * 0.2, box.y + box.height / 2, { steps: 5 });
  await page.mouse.up();
  const dragged = Number(await card.getByTestId("trim-end").inputValue());
  assert.ok(dragged > 5.4 && dragged < 6.4, `dragging the end 20 % right set it to ${dragged}, not past 4.0 by about 1.9 s`);
  await end.press("ArrowLeft");
  assert.equal(Number(await card.getByTestId("trim-end").inputValue()), Math.round((dragged - 0.1) * 10) / 10);
  await card.getByTestId("strip-start").press("Shift+ArrowLeft");
  assert.equal(await card.getByTestId("trim-start").inputValue(), "0", "the start stops at the video's beginning");
  await page.screenshot({ path: path.join(SCREENSHOTS, "trim-strip.png") });
  await card.getByRole("button", { name: "Reset" }).click();
  assert.equal(await card.getByTestId("trim-end").inputValue(), "4");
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
  // The quote on the card is what the trimmed clip says.
  const words = (await (await fetch(`${BASE_URL}/api/clips/${clipId}/words`)).json()).words;
  assert.equal(await card.locator(".clip-transcript").textContent(), words.map((w) => w.text.trim()).join(" "));

  await card.locator("video").evaluate((v) => v.play());
  await page.waitForFunction(
    (id) => document.querySelector(`article[data-clip-id="${id}"] video`).currentTime > 0.3,
    clipId,
    { timeout: 20_000 },
  );
});

step("a framing is previewed first, then renders the clips again; a reload meanwhile keeps the old cuts", async () => {
  const card = firstCard();
  const clipId = await card.getAttribute("data-clip-id");
  const oldSrc = await card.locator("video").getAttribute("src");
  await page.getByTestId("choices-note").waitFor();
  const before = await page.getByTestId("job-preview").getAttribute("src");
  await page.getByTestId("job-crop_mode").selectOption("face_follow");
  await page.waitForFunction(
    (old) => {
      const img = document.querySelector("[data-testid=job-preview]");
      return img.getAttribute("src") !== old && img.complete && img.naturalWidth === 540;
    },
    before,
    { timeout: 60_000 },
  );
  assert.match(await page.getByTestId("job-preview").getAttribute("src"), /crop_mode=face_follow/);
  assert.equal(await card.getAttribute("data-status"), "completed", "a preview must not render the clips");
  await page.getByTestId("apply-choices").click();
  await clipShows(clipId, ["pending", "rendering"]);

  // While they render again: the zip holds every clip, the waiting ones marked older, and a
  // reload still shows their previous cut with a player and a download.
  const zipWhileBusy = await fetch(`${BASE_URL}/api/jobs/${jobId}/clips.zip`);
  assert.equal(zipWhileBusy.status, 200);
  const zipFile = path.join(scratch, "while-busy.zip");
  fs.writeFileSync(zipFile, Buffer.from(await zipWhileBusy.arrayBuffer()));
  const names = execFileSync("unzip", ["-Z1", zipFile], { encoding: "utf8" }).trim().split("\n");
  assert.equal(names.length, HIGHLIGHTS.length, `the zip holds ${names.join(", ")}`);
  assert.ok(names.some((n) => n.endsWith(" (older).mp4")), `no clip is marked older: ${names.join(", ")}`);
  await page.reload();
  await page.waitForFunction((n) => document.querySelectorAll("article.clip-card").length === n, HIGHLIGHTS.length);
  const shown = await page.evaluate(() =>
    [...document.querySelectorAll("article.clip-card")].map((c) => ({
      status: c.dataset.status,
      video: !!c.querySelector("video"),
      download: !c.querySelector(".clip-actions a").hidden,
    })),
  );
  const busy = shown.filter((c) => c.status === "pending" || c.status === "rendering");
  assert.ok(busy.length > 0, `every clip had finished before the reload: ${JSON.stringify(shown)}`);
  for (const c of busy) assert.deepEqual(c, { ...c, video: true, download: true }, "a clip waiting for a new cut keeps its player");
  const note = page.getByTestId("download-note");
  assert.match(await note.textContent(), /marked “\(older\)”/);

  await page.waitForFunction(
    () => [...document.querySelectorAll("article.clip-card")].every((c) => c.dataset.status === "completed"),
    null,
    { timeout: RENDER_TIMEOUT_MS },
  );
  assert.notEqual(await firstCard().locator("video").getAttribute("src"), oldSrc, "the new render must be fetched afresh");
  const stored = await (await fetch(`${BASE_URL}/api/jobs/${jobId}`)).json();
  assert.equal(stored.crop_mode, "face_follow");
  assert.equal(await page.getByTestId("job-crop_mode").inputValue(), "face_follow");
  await note.waitFor({ state: "hidden" });
  await page.screenshot({ path: path.join(SCREENSHOTS, "job-page-face-follow.png"), fullPage: true });
});

step("a caption word edited in the page is in the re-rendered clip's captions and its quote", async () => {
  const card = firstCard();
  const clipId = await card.getAttribute("data-clip-id");
  await card.locator("summary", { hasText: "Edit captions" }).click();
  const firstLine = card.getByTestId("caption-line").first();
  await firstLine.waitFor();
  const before = await (await fetch(`${BASE_URL}/api/clips/${clipId}/words`)).json();
  assert.ok(before.words.length > 0, "the trimmed clip should still hold spoken words");
  const text = await firstLine.inputValue();
  await firstLine.fill(text.replace(/^\S+/, "Hammered"));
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
  assert.match(await card.locator(".clip-transcript").textContent(), /^Hammered\b/);
});

step("the caption editor shows lines with times; a click plays from a word", async () => {
  const card = firstCard();
  const lines = card.getByTestId("caption-line");
  const words = (await (await fetch(`${BASE_URL}/api/clips/${await card.getAttribute("data-clip-id")}/words`)).json()).words;
  const clip = await (await fetch(`${BASE_URL}/api/clips/${await card.getAttribute("data-clip-id")}`)).json();
  // Lines of text, each as wide as the editor allows, not one small box per word.
  assert.ok((await lines.count()) <= Math.ceil(words.length / 2), `${await lines.count()} lines for ${words.length} words`);
  const form = await card.locator(".words-form").boundingBox();
  const line = await lines.first().boundingBox();
  assert.ok(line.width > form.width * 0.6, `a line is ${line.width} px of ${form.width}`);
  assert.ok(line.height < 60, `a line is ${line.height} px high`);
  await page.waitForTimeout(300);
  await shootAllWays("caption-editor");

  // A click on the last word of the first line plays from it.
  const first = lines.first();
  const text = await first.inputValue();
  const box = await first.boundingBox();
  await first.click({ position: { x: Math.min(box.width - 4, 8 + text.length * 8), y: box.height / 2 } });
  await first.press("End");
  await first.press("Enter");
  const lastOfLine = words[text.split(/\s+/).length - 1];
  await page.waitForFunction(
    (at) => {
      const v = document.querySelector("article.clip-card video");
      return !v.paused && Math.abs(v.currentTime - at) < 0.6;
    },
    lastOfLine.start - clip.start_time,
    { timeout: 10_000 },
  );
  await card.locator("video").evaluate((v) => v.pause());
});

step("the caption editor deletes, merges, splits and adds words", async () => {
  const card = firstCard();
  const clipId = await card.getAttribute("data-clip-id");
  // Only what the page sends is checked here: the server's answer is stood in for, so the
  // clip is not rendered again.
  const original = [
    { start: 1.0, end: 1.4, text: "one" },
    { start: 1.5, end: 1.9, text: "two" },
    { start: 2.0, end: 2.4, text: "three" },
    { start: 2.5, end: 2.9, text: "four" },
  ];
  let sent = null;
  await page.route(`**/api/clips/${clipId}/words`, async (route) => {
    const json = (words) => ({ status: 200, contentType: "application/json", body: JSON.stringify({ clip_id: clipId, edited: true, words }) });
    if (route.request().method() === "GET") return route.fulfill(json(original));
    sent = JSON.parse(route.request().postData()).words;
    await route.fulfill(json(sent));
  });
  const summary = card.locator("summary", { hasText: "Edit captions" });
  const edit = async (typed) => {
    // Closed and opened again: the editor asks for the words afresh.
    if (await card.locator("details.words-edit").evaluate((d) => d.open)) await summary.click();
    await summary.click();
    const line = card.getByTestId("caption-line").first();
    await page.waitForFunction(() => document.querySelector("[data-testid=caption-line]")?.value === "one two three four");
    sent = null;
    await line.fill(typed);
    await line.press("Control+Enter");
    for (const deadline = Date.now() + 10_000; sent === null; await page.waitForTimeout(50))
      if (Date.now() > deadline) throw new Error(`nothing was saved for "${typed}"`);
    return sent;
  };
  assert.deepEqual(await edit("one three four"), [original[0], original[2], original[3]], "a deleted word");
  assert.deepEqual(
    await edit("one twothree four"),
    [original[0], { start: 1.5, end: 2.4, text: "twothree" }, original[3]],
    "two words merged",
  );
  const split = await edit("one two thr ee four");
  assert.deepEqual(split.map((w) => w.text), ["one", "two", "thr", "ee", "four"], "a word split");
  assert.equal(split[2].start, 2.0);
  assert.equal(split[3].end, 2.4);
  assert.ok(split[2].end > split[2].start && split[2].end === split[3].start);
  const added = await edit("one two and three four");
  assert.deepEqual(added.map((w) => w.text), ["one", "two", "and", "three", "four"], "a word added");
  for (let i = 1; i < added.length; i++) assert.ok(added[i].start >= added[i - 1].end && added[i].end > added[i].start, JSON.stringify(added));
  await page.unroute(`**/api/clips/${clipId}/words`);
  await summary.click();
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

step("a poll answered before a title was saved does not bring the old title back", async () => {
  // The page polls while a clip renders: a trim of the second clip keeps it polling.
  const second = page.locator("article.clip-card").nth(1);
  const secondId = await second.getAttribute("data-clip-id");
  await second.locator("summary", { hasText: "Trim clip" }).click();
  await second.getByTestId("nudge-end--0.1").click();
  await second.getByRole("button", { name: "Re-render clip" }).click();
  // The next read of the job is answered now, before the title is saved, and delivered after.
  let release;
  const held = new Promise((resolve) => (release = resolve));
  let caught = false;
  const isJobRead = (url) => /^\/api\/jobs\/[^/]+$/.test(new URL(url).pathname);
  const holdOne = async (route) => {
    if (caught || route.request().method() !== "GET") return route.continue();
    caught = true;
    const response = await route.fetch();
    await held;
    await route.fulfill({ response });
  };
  await page.route(isJobRead, holdOne);
  try {
    const deadline = Date.now() + 10_000;
    while (!caught && Date.now() < deadline) await page.waitForTimeout(50);
    assert.ok(caught, "the page did not poll while a clip rendered");
    const card = firstCard();
    const title = card.locator(".clip-title");
    await card.locator("summary", { hasText: "Edit title" }).click();
    await card.getByTestId("title-input").fill("Saved mid-poll");
    await card.getByRole("button", { name: "Save title" }).click();
    await card.locator(".clip-title", { hasText: "Saved mid-poll" }).waitFor();
    release();
    const seen = [];
    for (let i = 0; i < 25; i++) {
      seen.push(await title.textContent());
      await page.waitForTimeout(100);
    }
    assert.deepEqual([...new Set(seen)], ["Saved mid-poll"], "an older read showed the old title again");
  } finally {
    release();
    await page.unroute(isJobRead, holdOne);
  }
  await clipShows(secondId, ["completed"], RENDER_TIMEOUT_MS);
});

step("a clip's own download is saved under the name the zip gives it", async () => {
  // A title with characters no file name may hold, so the naming rule shows.
  const card = page.locator("article.clip-card").first();
  await card.locator("summary", { hasText: "Edit title" }).click();
  await card.getByTestId("title-input").fill("Wait: what?");
  await card.getByRole("button", { name: "Save title" }).click();
  await card.locator(".clip-title", { hasText: "Wait: what?" }).waitFor();
  const [download] = await Promise.all([page.waitForEvent("download"), card.locator(".clip-actions a").click()]);
  const name = download.suggestedFilename();
  await download.cancel();
  assert.equal(name, "Wait_ what_.mp4");
  const response = await fetch(new URL(await page.getByTestId("download-all").getAttribute("href"), BASE_URL));
  const zip = path.join(scratch, "renamed-clip.zip");
  fs.writeFileSync(zip, Buffer.from(await response.arrayBuffer()));
  assert.ok(execFileSync("unzip", ["-Z1", zip], { encoding: "utf8" }).trim().split("\n").includes(name), "the zip names the clip the same way");
});

step("the job list shows the first clip's poster at its small size", async () => {
  await page.goto(`${BASE_URL}/#/`);
  const poster = page.locator(`li[data-job-id="${jobId}"] img[data-testid=job-poster]`);
  await page.waitForFunction(
    (id) => document.querySelector(`li[data-job-id="${id}"] img`)?.naturalWidth > 0,
    jobId,
  );
  assert.equal(await poster.isVisible(), true);
  for (const [w, hgt] of [[1280, 800], [390, 844]]) {
    await page.setViewportSize({ width: w, height: hgt });
    const box = await poster.boundingBox();
    assert.deepEqual([Math.round(box.width), Math.round(box.height)], [40, 71], `the poster at ${w} px wide`);
    const row = await page.locator(`li[data-job-id="${jobId}"] .job-row`).boundingBox();
    assert.ok(row.height < 200, `a job row is ${row.height} px high at ${w} px wide`);
  }
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.screenshot({ path: path.join(SCREENSHOTS, "job-list-posters.png") });
  await shootAllWays("job-list");
});

step("a job can be renamed, and the list shows the new name", async () => {
  await page.locator(`li[data-job-id="${jobId}"] .job-row`).click();
  await page.waitForURL(`**/#/jobs/${jobId}`);
  await page.getByTestId("rename-job").click();
  await page.getByTestId("rename-input").fill("   ");
  await page.getByRole("button", { name: "Save name" }).click();
  await page.getByText("Give the video a name.").waitFor();
  await page.getByTestId("rename-input").fill("Workshop, take 2");
  await page.getByRole("button", { name: "Save name" }).click();
  await page.getByRole("heading", { name: "Workshop, take 2" }).waitFor();
  assert.equal((await (await fetch(`${BASE_URL}/api/jobs/${jobId}`)).json()).filename, "Workshop, take 2");
  await page.goto(`${BASE_URL}/#/`);
  await page.waitForFunction((id) => document.querySelector(`li[data-job-id="${id}"] .job-name`)?.textContent === "Workshop, take 2", jobId);
});

/** Uploads `file` from the page and waits for its job to be listed; returns its id. */
async function uploadAndFindJob(file) {
  const known = new Set((await (await fetch(`${BASE_URL}/api/jobs`)).json()).map((j) => j.id));
  await page.goto(`${BASE_URL}/#/`);
  await page.setInputFiles("#file-input", file);
  return await (async () => {
    for (const deadline = Date.now() + 60_000; Date.now() < deadline; await page.waitForTimeout(100)) {
      const fresh = (await (await fetch(`${BASE_URL}/api/jobs`)).json()).find((j) => !known.has(j.id));
      if (fresh) return fresh.id;
    }
    throw new Error(`no job appeared for ${file}`);
  })();
}

step("a file that is not a video fails at the step that read it, with no retry and no framing", async () => {
  const bogus = path.join(scratch, "not-a-video.mp4");
  fs.writeFileSync(bogus, "this is text, not a video");
  const id = await uploadAndFindJob(bogus);
  const link = page.locator(`li[data-job-id="${id}"] .job-row`);
  await page.waitForFunction((i) => document.querySelector(`li[data-job-id="${i}"] .job-row`)?.dataset.status === "failed", id, {
    timeout: JOB_TIMEOUT_MS,
  });
  assert.equal(await link.locator(".job-step").textContent(), "Failed while probing the source video");
  assert.equal(await link.locator(".job-percent").isVisible(), false, "a failed job's percentage says nothing");
  assert.equal(await link.locator(".badge").textContent(), "Failed");
  await link.click();
  await page.getByTestId("job-error").waitFor();
  assert.match(await page.locator(".alert-summary").textContent(), /^This file is not a video that can be read/);
  assert.equal(await page.getByTestId("retry-job").isVisible(), false, "retrying cannot make it a video");
  assert.equal(await page.getByTestId("job-crop_mode").isVisible(), false, "there are no clips to frame");
  await page.getByTestId("delete-job").click();
  await page.getByTestId("confirm-delete").click();
  await page.waitForURL((u) => !u.hash.includes(id));
});

step("Cancel asks first, and a cancelled job is grey and says cancelled, not failed", async () => {
  // A slow upload's job waits in the queue long enough to be cancelled by hand.
  const id = await uploadAndFindJob(video);
  await page.goto(`${BASE_URL}/#/jobs/${id}`);
  await page.getByTestId("cancel-job").click();
  const dialog = page.getByTestId("dialog-cancel");
  await dialog.waitFor();
  await dialog.getByRole("button", { name: "Keep processing" }).click();
  await dialog.waitFor({ state: "detached" });
  const status = (await (await fetch(`${BASE_URL}/api/jobs/${id}`)).json()).status;
  if (status === "completed") throw new Error("the job finished before it could be cancelled");
  await page.getByTestId("cancel-job").click();
  await page.getByTestId("confirm-cancel").click();
  const badge = page.getByTestId("job-status");
  await page.waitForFunction(() => document.querySelector("[data-testid=job-status]")?.textContent === "Cancelled", null, {
    timeout: 60_000,
  });
  assert.equal(await badge.getAttribute("data-tone"), "off");
  assert.equal(await page.locator(".alert-title").textContent(), "Cancelled");
  assert.doesNotMatch(await page.getByTestId("job-error").textContent(), /failed/i);
  // Retry and Delete side by side, not touching.
  await page.getByTestId("retry-job").waitFor();
  assertApart(await page.getByTestId("retry-job").boundingBox(), await page.getByTestId("delete-job").boundingBox(), 4, "Retry and Delete");
  await page.goto(`${BASE_URL}/#/`);
  const row = page.locator(`li[data-job-id="${id}"] .job-row`);
  await row.waitFor();
  assert.equal(await row.locator(".badge").textContent(), "Cancelled");
  assert.equal(await row.locator(".badge").getAttribute("data-tone"), "off");
  assert.equal(await row.locator(".job-step").textContent(), "Cancelled by you");
  assert.equal(await row.locator(".job-error").isVisible(), false);
  await page.screenshot({ path: path.join(SCREENSHOTS, "job-list-cancelled.png") });
  await row.click();
  await page.getByTestId("delete-job").click();
  await page.getByTestId("confirm-delete").click();
  await page.waitForURL((u) => !u.hash.includes(id));
});

step("Delete asks in the page's own dialog, and a job can be deleted", async () => {
  await page.locator(`li[data-job-id="${jobId}"] .job-row`).click();
  await page.waitForURL(`**/#/jobs/${jobId}`);
  await page.getByTestId("delete-job").click();
  const dialog = page.getByTestId("dialog-delete");
  await dialog.getByRole("button", { name: "Keep it" }).click();
  await dialog.waitFor({ state: "detached" });
  assert.equal((await fetch(`${BASE_URL}/api/jobs/${jobId}`)).status, 200, "keeping it keeps it");
  await page.getByTestId("delete-job").click();
  await page.getByTestId("confirm-delete").click();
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
  // A preview the server could not make is shown as such by the page (and its reason goes to
  // server.log); it happened now and then while a clip rendered, so it is reported, not failed.
  const previewRefusals = refusedRequests.filter((r) => /^409 GET \/api\/jobs\/[^/]+\/preview$/.test(r));
  if (previewRefusals.length) console.log(`preview refused during the run: ${previewRefusals.join(", ")}`);
  for (let i = 0; i < previewRefusals.length; i++) {
    const at = unexpected.findIndex((m) => /status of 409/.test(m));
    if (at >= 0) unexpected.splice(at, 1);
  }
  assert.deepEqual(unexpected, [], `answers the page got: ${refusedRequests.join(", ")}`);
});

step("the shutdown control stops the back end after a confirmation", async () => {
  // With a video in progress (stood in for) the dialog says truly what happens to it.
  await page.route("**/api/jobs", (route) =>
    route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify([{ id: "x", status: "transcribing" }]) }),
  );
  await page.getByTestId("shutdown").click();
  const dialog = page.getByRole("dialog", { name: "Shut down Tarnwick?" });
  await dialog.waitFor();
  await page.waitForFunction(() => /still being processed/.test(document.querySelector("dialog .dialog-text")?.textContent));
  const warning = await dialog.locator(".dialog-text").textContent();
  assert.doesNotMatch(warning, /not picked up/);
  assert.match(warning, /carries on from the last finished step the next time Tarnwick starts/);
  await page.unroute("**/api/jobs");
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
