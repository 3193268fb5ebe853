#!/usr/bin/python3
"""Builds test cases for the speech engine tests. Test-only.

  make_case.py model DIR [options]      a model directory only
  make_case.py forward DIR [options]    a model, a mel window, a decoding scenario and the
                                        reference logits / cross-attention scores of each step
  make_case.py features DIR             synthesised signals and their reference log-mel features

Arrays are raw little-endian float32 files; case.json describes them.
"""

import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import model_files  # noqa: E402
import reference  # noqa: E402

TINY = {"n_mels": 80, "d_model": 64, "heads": 4, "ffn": 128, "encoder_layers": 2, "decoder_layers": 2,
        "audio_ctx": 24, "text_ctx": 40, "timestamps": 51}


def model_args(p):
    p.add_argument("--d-model", type=int, default=TINY["d_model"])
    p.add_argument("--heads", type=int, default=TINY["heads"])
    p.add_argument("--ffn", type=int, default=TINY["ffn"])
    p.add_argument("--layers", type=int, default=2)
    p.add_argument("--decoder-layers", type=int)
    p.add_argument("--n-mels", type=int, default=80)
    p.add_argument("--audio-ctx", type=int, default=TINY["audio_ctx"])
    p.add_argument("--text-ctx", type=int, default=TINY["text_ctx"])
    p.add_argument("--weights", default="float16")
    p.add_argument("--others")
    p.add_argument("--version", type=int, default=6)
    p.add_argument("--revision", type=int, default=3)
    p.add_argument("--untied", action="store_true")
    p.add_argument("--extra-alias", action="store_true")
    p.add_argument("--vocabulary", default="json")
    p.add_argument("--omit", action="append", default=[])
    p.add_argument("--transpose", action="append", default=[])
    p.add_argument("--bad-payload")
    p.add_argument("--spec-name", default="WhisperSpec")
    p.add_argument("--no-config", action="store_true")
    p.add_argument("--seed", type=int, default=1)


def write_model(directory, a):
    os.makedirs(directory, exist_ok=True)
    dims = dict(TINY, n_mels=a.n_mels, d_model=a.d_model, heads=a.heads, ffn=a.ffn, encoder_layers=a.layers,
                decoder_layers=a.decoder_layers or a.layers, audio_ctx=a.audio_ctx, text_ctx=a.text_ctx)
    return model_files.write_model(directory, dims, seed=a.seed, weights=a.weights, others=a.others,
                                   version=a.version, revision=a.revision, tied=not a.untied,
                                   extra_alias=a.extra_alias, vocabulary_form=a.vocabulary, omit=a.omit,
                                   bad_payload=a.bad_payload, spec_name=a.spec_name, config=not a.no_config,
                                   transpose=a.transpose)


def save(directory, name, array):
    np.asarray(array, np.float32).tofile(os.path.join(directory, name))
    return name


def scenario(dims, rng):
    """A beam-like run: a prompt for one sequence, growth to three, reorders on and off block
    boundaries, a two-token step, and cross-attention capture."""
    vocab = dims["vocab"]
    heads = [[dims["decoder_layers"] - 1, dims["heads"] - 1], [0, 0], [0, 0]]
    tok = lambda n: [int(t) for t in rng.integers(0, vocab, size=n)]  # noqa: E731
    return [
        {"op": "start", "batch": 1},
        {"op": "step", "tokens": tok(15), "all_positions": True, "heads": heads},
        {"op": "reorder", "parents": [0, 0, 0]},
        {"op": "step", "tokens": tok(3), "all_positions": False, "heads": []},
        {"op": "reorder", "parents": [2, 0, 1]},  # at length 16: on a block boundary
        {"op": "step", "tokens": tok(3), "all_positions": False, "heads": heads[:1]},
        {"op": "reorder", "parents": [1, 1, 0, 2]},  # length 17: a shared partial block
        {"op": "step", "tokens": tok(8), "all_positions": True, "heads": heads[:2]},
        {"op": "reorder", "parents": [3]},
        {"op": "step", "tokens": tok(1), "all_positions": False, "heads": []},
    ]


def forward(directory, a):
    dims = write_model(directory, a)
    rng = np.random.default_rng(a.seed + 7)
    frames = 2 * dims["audio_ctx"]
    t = np.arange(frames * 160) / 16000.0
    audio = 0.3 * np.sin(2 * np.pi * (300 + 2000 * t) * t) + 0.05 * rng.standard_normal(t.size)
    window = reference.log_mel(audio, dims["n_mels"])[:, :frames]
    steps = scenario(dims, rng)
    case = {"window": save(directory, "window.f32", window), "n_mels": dims["n_mels"], "frames": frames,
            "vocab": dims["vocab"], "audio_ctx": dims["audio_ctx"], "steps": steps}

    for compute in ("float32", "int8"):
        model = reference.Model(directory, compute)
        encoded = model.encode(window)
        cache = {}

        def run(seq):
            key = tuple(seq)
            if key not in cache:
                cache[key] = model.decode(list(seq), encoded)
            return cache[key]

        sequences = []
        for i, step in enumerate(steps):
            if step["op"] == "start":
                sequences = [[] for _ in range(step["batch"])]
            elif step["op"] == "reorder":
                sequences = [list(sequences[p]) for p in step["parents"]]
            else:
                n = len(step["tokens"]) // len(sequences)
                logits, scores = [], []
                for b, seq in enumerate(sequences):
                    seq.extend(step["tokens"][b * n:(b + 1) * n])
                    lg, cross = run(seq)
                    new = slice(len(seq) - n, len(seq)) if step["all_positions"] else slice(len(seq) - 1, len(seq))
                    logits.append(lg[new])
                    scores.append([cross[(l, h)][len(seq) - n:] for l, h in step["heads"]])
                step.setdefault("expect", {})[compute] = save(directory, "step%d_%s.f32" % (i, compute),
                                                               np.stack(logits))
                if step["heads"]:
                    # [heads][batch][n][positions]
                    arr = np.stack([np.stack([scores[b][k] for b in range(len(sequences))])
                                    for k in range(len(step["heads"]))])
                    step["expect"]["attention_" + compute] = save(directory, "attn%d_%s.f32" % (i, compute), arr)
        # The gap between the int8 and float32 networks, for the test's sanity bound.
    with open(os.path.join(directory, "case.json"), "w") as f:
        json.dump(case, f, indent=1)


def features(directory):
    os.makedirs(directory, exist_ok=True)
    rng = np.random.default_rng(3)
    signals = {
        "tone": 0.5 * np.sin(2 * np.pi * 440 * np.arange(16000) / 16000),
        "noise": 0.1 * rng.standard_normal(24000),
        "silence": np.zeros(8000),
        "odd_length": 0.3 * np.sin(2 * np.pi * 1234.5 * np.arange(4321) / 16000) + 0.01 * rng.standard_normal(4321),
        "short": 0.2 * rng.standard_normal(37),
        "empty": np.zeros(0),
    }
    case = []
    for name, x in signals.items():
        x = np.asarray(x, np.float32)
        for n_mels in (80, 128):
            case.append({"name": name, "n_mels": n_mels, "samples": save(directory, name + ".pcm", x),
                         "expected": save(directory, "%s_%d.mel" % (name, n_mels), reference.log_mel(x, n_mels))})
    with open(os.path.join(directory, "case.json"), "w") as f:
        json.dump(case, f, indent=1)


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="command", required=True)
    for name in ("model", "forward"):
        s = sub.add_parser(name)
        s.add_argument("dir")
        model_args(s)
    s = sub.add_parser("features")
    s.add_argument("dir")
    a = p.parse_args()
    if a.command == "model":
        write_model(a.dir, a)
    elif a.command == "forward":
        forward(a.dir, a)
    else:
        features(a.dir)


if __name__ == "__main__":
    main()
