#!/usr/bin/python3
"""Turns the marked-up transcripts (*.txt) into timed requests for the highlight service.

Each <name>.txt gives <name>.json, timed and segmented the way Whisper writes (punctuation,
capitals, segments that sometimes break mid-sentence), and <name>.sphinx.json, the way
pocketsphinx writes (lower case, no punctuation, no um/uh, a few misrecognised words,
segments that break at pauses). Both are request bodies with two added members: "marked"
(the moments an editor would post) and "filler" (stretches no one would post).

Markup, one line per sentence or sentence group:
  >>> marked: <why>   ...   <<<     a moment worth posting
  >>> filler          ...   <<<     greetings, sponsor reads, sign-offs, rambling
  ~                                  a long pause
  (laughter) / (applause)            a loud stretch with no words
  Q: / A:                            a change of speaker (a slightly longer pause)
  # ...                              a comment
Run it after editing a .txt; the output is committed.
"""
import json
import pathlib
import random
import re

HERE = pathlib.Path(__file__).resolve().parent
NOISE = ["the", "a", "and", "in", "it", "that"]


def word_seconds(rng, word):
    letters = len(re.sub(r"[^A-Za-z']", "", word))
    return 0.10 + 0.052 * letters * rng.uniform(0.85, 1.15)


def build(name, text, sphinx):
    rng = random.Random(sum(name.encode()) * (7 if sphinx else 3))
    t = 0.6
    words = []          # (start, end, text, gap_after_kind)
    spikes = []
    marked, filler = [], []
    open_region = None
    for raw in text.splitlines():
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith(">>>"):
            kind = line[3:].strip()
            open_region = (kind, t)
            continue
        if line == "<<<":
            kind, began = open_region
            start = next(w[0] for w in words if w[0] >= began - 1e-9)
            region = {"start": round(start, 3), "end": round(words[-1][1], 3)}
            if kind.startswith("marked"):
                region["what"] = kind.split(":", 1)[1].strip()
                marked.append(region)
            else:
                filler.append(region)
            open_region = None
            continue
        if line == "~":
            t += 1.4
            continue
        if line in ("(laughter)", "(applause)"):
            length = 2.0 if line == "(laughter)" else 3.5
            begin = t + 0.1
            spikes.append({"start_time": float(int(begin)), "end_time": float(int(begin + length) + 1),
                           "peak_db": -9.5, "z_score": 2.6 if line == "(laughter)" else 3.1})
            t = begin + length + 0.4
            continue
        if line[:2] in ("Q:", "A:"):
            line = line[2:].strip()
            t += 0.5
        for sentence in re.findall(r"[^.!?]+[.!?]*", line):
            tokens = sentence.split()
            for i, tok in enumerate(tokens):
                text_out = tok
                if sphinx:
                    text_out = re.sub(r"[^a-z']", "", tok.lower())
                    if text_out in ("um", "uh", ""):
                        t += 0.25
                        continue
                    if rng.random() < 0.04:
                        text_out = rng.choice(NOISE)
                start = t
                end = t + word_seconds(rng, tok)
                last = i + 1 == len(tokens)
                if last and tok[-1] in ".!?":
                    gap = rng.uniform(0.45, 0.85)
                elif tok[-1] in ",;:":
                    gap = rng.uniform(0.18, 0.32)
                else:
                    gap = rng.uniform(0.02, 0.11)
                words.append((start, end, text_out, gap))
                t = end + gap
    duration = round(t + 2.0, 3)

    segments = []
    current = []
    for k, w in enumerate(words):
        current.append(w)
        if sphinx:
            brk = w[3] >= 0.7 or len(current) >= 40
        else:
            brk = (w[2][-1] in ".!?" and len(current) >= 6) or len(current) >= 16
        if brk or k + 1 == len(words):
            seg_words = [{"start": round(s, 3), "end": round(e, 3),
                          "text": " " + x} for s, e, x, _ in current]
            segments.append({"start": seg_words[0]["start"], "end": seg_words[-1]["end"],
                             "text": "".join(x["text"] for x in seg_words), "words": seg_words})
            current = []
    return {"name": name + (".sphinx" if sphinx else ""),
            "engine": "pocketsphinx" if sphinx else "whisper",
            "video_duration": duration,
            "transcript_segments": segments,
            "energy_spikes": spikes,
            "marked": marked,
            "filler": filler}


for source in sorted(HERE.glob("*.txt")):
    text = source.read_text()
    for sphinx in (False, True):
        doc = build(source.stem, text, sphinx)
        out = HERE / (source.stem + (".sphinx.json" if sphinx else ".json"))
        out.write_text(json.dumps(doc, indent=1) + "\n")
        print(out.name, doc["video_duration"], "s,", len(doc["transcript_segments"]), "segments,",
              len(doc["marked"]), "marked")
