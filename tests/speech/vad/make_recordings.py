#!/usr/bin/python3
"""Writes the voice-activity test recordings (16 kHz mono 16-bit WAV) into a directory.

  make_recordings.py DIR            speech, silence, white_noise, pink_noise, tone, chords
  make_recordings.py --gapped DIR   gapped.wav: four spoken phrases separated by 0.5, 2.5 and
                                    6 s of silence, and gapped.json with each phrase's samples

Everything is deterministic: fixed seeds, and espeak-ng resampled by sox without dither.
"""
import json
import os
import subprocess
import sys
import tempfile
import wave

import numpy as np

RATE = 16000
SECONDS = 4


def speak(text):
    with tempfile.TemporaryDirectory() as tmp:
        raw = os.path.join(tmp, "raw.wav")
        out = os.path.join(tmp, "out.wav")
        subprocess.run(["espeak-ng", "-v", "en-us", "-s", "160", "-w", raw, text], check=True)
        subprocess.run(["sox", "-D", raw, "-r", str(RATE), "-b", "16", "-c", "1", out], check=True)
        with wave.open(out, "rb") as w:
            return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64) / 32768


def write(path, x):
    pcm = np.clip(np.round(np.asarray(x) * 32767), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(pcm.tobytes())


def pink(n, rng):
    # Paul Kellet's filter over white noise: about -3 dB per octave.
    white = rng.standard_normal(n)
    b = np.zeros(7)
    out = np.empty(n)
    for i, w in enumerate(white):
        b[0] = 0.99886 * b[0] + w * 0.0555179
        b[1] = 0.99332 * b[1] + w * 0.0750759
        b[2] = 0.96900 * b[2] + w * 0.1538520
        b[3] = 0.86650 * b[3] + w * 0.3104856
        b[4] = 0.55000 * b[4] + w * 0.5329522
        b[5] = -0.7616 * b[5] - w * 0.0168980
        out[i] = b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + w * 0.5362
        b[6] = w * 0.115926
    return out / np.max(np.abs(out)) * 0.3


def chords(n):
    t = np.arange(n) / RATE
    x = np.zeros(n)
    progression = [(261.63, 329.63, 392.00), (349.23, 440.00, 523.25), (392.00, 493.88, 587.33),
                   (261.63, 329.63, 392.00)]
    span = n // len(progression)
    for k, notes in enumerate(progression):
        seg = slice(k * span, (k + 1) * span)
        local = t[seg] - t[seg][0]
        envelope = np.exp(-1.5 * local)
        for f in notes:
            for h, a in ((1, 1.0), (2, 0.5), (3, 0.25)):
                x[seg] += a * envelope * np.sin(2 * np.pi * f * h * t[seg])
    return x / np.max(np.abs(x)) * 0.4


def recordings(out):
    n = RATE * SECONDS
    speech = speak("The quick brown fox jumps over the lazy dog. Then it runs away.")
    write(os.path.join(out, "speech.wav"), speech[:n])
    write(os.path.join(out, "silence.wav"), np.zeros(n))
    write(os.path.join(out, "white_noise.wav"), np.random.default_rng(1).standard_normal(n) * 0.1)
    write(os.path.join(out, "pink_noise.wav"), pink(n, np.random.default_rng(2)))
    write(os.path.join(out, "tone.wav"), 0.3 * np.sin(2 * np.pi * 440 * np.arange(n) / RATE))
    write(os.path.join(out, "chords.wav"), chords(n))


def gapped(out):
    phrases = ["Welcome to the show about mountain rivers.",
               "Today we travel north along the valley.",
               "The water here is cold and very clear.",
               "Thank you all for listening to us tonight."]
    gaps = [0.5, 2.5, 6.0]
    parts, spans, pos = [np.zeros(RATE)], [], RATE
    for i, text in enumerate(phrases):
        x = speak(text)
        loud = np.nonzero(np.abs(x) > 0.01)[0]
        spans.append({"text": text, "start": pos + int(loud[0]), "end": pos + int(loud[-1]) + 1})
        parts.append(x)
        pos += len(x)
        if i < len(gaps):
            parts.append(np.zeros(int(gaps[i] * RATE)))
            pos += int(gaps[i] * RATE)
    parts.append(np.zeros(RATE))
    write(os.path.join(out, "gapped.wav"), np.concatenate(parts))
    with open(os.path.join(out, "gapped.json"), "w") as f:
        json.dump({"phrases": spans, "gaps_seconds": gaps}, f, indent=1)


if __name__ == "__main__":
    if sys.argv[1] == "--gapped":
        gapped(sys.argv[2])
    else:
        recordings(sys.argv[1])
