// Writes probabilities.json: the speech probability of every 512-sample window of the
// recordings make_recordings.py makes, computed by onnxruntime-web running
// assets/silero_vad_v6.onnx the way faster-whisper feeds it (zero padding to whole windows,
// 64 samples of context, state carried). The C++ network is checked against this file.
//
//   node tests/speech/vad/reference_probabilities.mjs     (after scripts/setup)
import { execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "../../..");
const require = createRequire(path.join(root, "assets-src/package.json"));
const ort = require("onnxruntime-web");

const NAMES = ["speech", "silence", "white_noise", "pink_noise", "tone", "chords"];
const WINDOW = 512;
const CONTEXT = 64;

function readWav(file) {
  const buf = fs.readFileSync(file);
  let pos = 12;
  while (pos + 8 <= buf.length) {
    const id = buf.toString("ascii", pos, pos + 4);
    const size = buf.readUInt32LE(pos + 4);
    if (id === "data") {
      const pcm = new Int16Array(size / 2);
      for (let i = 0; i < pcm.length; i++) pcm[i] = buf.readInt16LE(pos + 8 + 2 * i);
      return pcm;
    }
    pos += 8 + size + (size & 1);
  }
  throw new Error(`${file}: no data chunk`);
}

// FNV-1a over the 16-bit samples: tells a test that its recording is the one measured here.
function fnv1a(pcm) {
  let h = 0x811c9dc5;
  const bytes = new Uint8Array(pcm.buffer, pcm.byteOffset, pcm.byteLength);
  for (const b of bytes) h = Math.imul(h ^ b, 0x01000193) >>> 0;
  return h;
}

async function main() {
  ort.env.wasm.numThreads = 1;
  const session = await ort.InferenceSession.create(
    fs.readFileSync(path.join(root, "assets/silero_vad_v6.onnx")));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "vad-ref-"));
  execFileSync("/usr/bin/python3", [path.join(here, "make_recordings.py"), dir]);
  const out = { onnxruntime_web: ort.env.versions?.web ?? "", recordings: {} };
  for (const name of NAMES) {
    const pcm = readWav(path.join(dir, `${name}.wav`));
    const padded = new Float32Array(pcm.length + WINDOW - (pcm.length % WINDOW));
    for (let i = 0; i < pcm.length; i++) padded[i] = pcm[i] / 32768;
    let state = new ort.Tensor("float32", new Float32Array(2 * 128), [2, 1, 128]);
    const sr = new ort.Tensor("int64", BigInt64Array.from([16000n]), []);
    const probs = [];
    for (let w = 0; w < padded.length / WINDOW; w++) {
      const input = new Float32Array(CONTEXT + WINDOW);
      if (w > 0) input.set(padded.subarray(w * WINDOW - CONTEXT, w * WINDOW), 0);
      input.set(padded.subarray(w * WINDOW, (w + 1) * WINDOW), CONTEXT);
      const r = await session.run({
        input: new ort.Tensor("float32", input, [1, CONTEXT + WINDOW]), state, sr });
      probs.push(Number(r.output.data[0].toFixed(7)));
      state = r.stateN;
    }
    out.recordings[name] = { samples: pcm.length, fnv1a: fnv1a(pcm), probabilities: probs };
    console.log(`${name}: ${probs.length} windows, max ${Math.max(...probs).toFixed(3)}`);
  }
  fs.rmSync(dir, { recursive: true });
  fs.writeFileSync(path.join(here, "probabilities.json"), JSON.stringify(out) + "\n");
}

main().catch((e) => { console.error(e); process.exit(1); });
