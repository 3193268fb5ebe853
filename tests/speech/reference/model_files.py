"""Writes small random-weight Whisper model directories in the CTranslate2 layout.

Test-only. Independent of the engine's C++ code: it follows the published file layout
(model.bin header, variable records, aliases; config.json; vocabulary.txt / vocabulary.json).
"""

import json
import math
import struct

import numpy as np

DTYPE_IDS = {"float32": 0, "int8": 1, "int16": 2, "int32": 3, "float16": 4, "bfloat16": 5}
ITEM_SIZES = {"float32": 4, "int8": 1, "int16": 2, "int32": 4, "float16": 2, "bfloat16": 2}


class Tensor:
    """A variable as stored: a dtype name and the raw array (bfloat16 as uint16 bits)."""

    def __init__(self, dtype, array):
        self.dtype = dtype
        array = np.asarray(array)  # (ascontiguousarray would turn scalars into 1-element arrays)
        self.array = array if array.flags.c_contiguous else array.copy(order="C")

    def raw(self):
        return self.array.tobytes()


def to_bfloat16_bits(x):
    bits = np.asarray(x, dtype=np.float32).view(np.uint32).astype(np.uint64)
    # round to nearest even on the dropped 16 bits
    rounded = (bits + 0x7FFF + ((bits >> 16) & 1)) >> 16
    return rounded.astype(np.uint16)


def store(x, dtype):
    if dtype == "float32":
        return Tensor(dtype, np.asarray(x, np.float32))
    if dtype == "float16":
        return Tensor(dtype, np.asarray(x, np.float16))
    if dtype == "bfloat16":
        return Tensor(dtype, to_bfloat16_bits(x))
    raise ValueError(dtype)


def quantize_int8(w):
    """Per output row: scale = 127 / max|row| (1 for a zero row), q = rint(w * scale)."""
    w32 = np.asarray(w, np.float32).reshape(w.shape[0], -1)
    amax = np.abs(w32).max(axis=1)
    scale = np.where(amax > 0, np.float32(127) / np.where(amax > 0, amax, 1), np.float32(1)).astype(np.float32)
    q = np.clip(np.rint(w32 * scale[:, None]), -127, 127).astype(np.int8)
    return q.reshape(w.shape), scale


def quantize_int16(w):
    """One scale for the whole tensor: 2^10 / max|w|."""
    w32 = np.asarray(w, np.float32)
    scale = np.float32(1024.0) / np.float32(np.abs(w32).max())
    q = np.clip(np.rint(w32 * scale), -32767, 32767).astype(np.int16)
    return q, scale


def write_string(out, s):
    data = s.encode("utf-8") + b"\0"
    out += struct.pack("<H", len(data))
    out += data


def write_model_bin(path, variables, aliases, version=6, spec_name="WhisperSpec", revision=3,
                    bad_payload=None):
    """variables: name -> Tensor; aliases: alias -> target. Names are written sorted.

    bad_payload names a variable whose byte count is written one too large (a size mismatch)."""
    out = bytearray()
    out += struct.pack("<I", version)
    if version >= 2:
        write_string(out, spec_name)
        out += struct.pack("<I", revision)
    out += struct.pack("<I", len(variables))
    for name in sorted(variables):
        t = variables[name]
        write_string(out, name)
        out += struct.pack("<B", t.array.ndim)
        for d in t.array.shape:
            out += struct.pack("<I", d)
        raw = t.raw()
        if version >= 4:
            count = len(raw) + (1 if name == bad_payload else 0)
            out += struct.pack("<BI", DTYPE_IDS[t.dtype], count)
        else:
            if t.dtype not in ("float32", "int16", "int8"):
                raise ValueError("binary version %d cannot store %s" % (version, t.dtype))
            out += struct.pack("<BI", ITEM_SIZES[t.dtype], t.array.size)
        out += raw
    if version >= 3:
        out += struct.pack("<I", len(aliases))
        for alias in sorted(aliases):
            write_string(out, alias)
            write_string(out, aliases[alias])
    with open(path, "wb") as f:
        f.write(out)


# ---- vocabulary ---------------------------------------------------------------------------------

def byte_alphabet():
    """The printable character byte-level BPE uses for each byte value 0..255."""
    printable = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAC + 1)) + list(range(0xAE, 0xFF + 1))
    chars = {}
    n = 0
    for b in range(256):
        if b in printable:
            chars[b] = chr(b)
        else:
            chars[b] = chr(256 + n)
            n += 1
    return [chars[b] for b in range(256)]


def encode_bytes(data):
    alphabet = byte_alphabet()
    return "".join(alphabet[b] for b in data)


LANGUAGES = ["en", "de", "fr"]
MERGED_WORDS = [" hello", " world", " the", " straße", " 日本", "ing"]


def make_vocabulary(timestamps, multilingual=True, no_speech="<|nospeech|>"):
    tokens = list(byte_alphabet())
    tokens += [encode_bytes(w.encode("utf-8")) for w in MERGED_WORDS]
    if multilingual:
        tokens.append("")
    tokens.append("<|endoftext|>")
    tokens.append("<|startoftranscript|>")
    tokens += ["<|%s|>" % code for code in LANGUAGES]
    tokens += ["<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", no_speech,
               "<|notimestamps|>"]
    tokens += ["<|%.2f|>" % (i * 0.02) for i in range(timestamps)]
    return tokens


def write_vocabulary(directory, tokens, form):
    if form == "json":
        with open(directory + "/vocabulary.json", "w", encoding="utf-8") as f:
            json.dump(tokens, f, ensure_ascii=False)
    elif form == "txt":
        with open(directory + "/vocabulary.txt", "w", encoding="utf-8", newline="") as f:
            f.write("".join(t + "\n" for t in tokens))
    elif form == "txt-crlf":
        with open(directory + "/vocabulary.txt", "w", encoding="utf-8", newline="") as f:
            f.write("".join(t + "\r\n" for t in tokens))
    else:
        raise ValueError(form)


# ---- weights ------------------------------------------------------------------------------------

def sinusoids(length, channels):
    half = channels // 2
    step = math.log(10000) / (half - 1)
    inv = np.exp(-step * np.arange(half))
    t = np.arange(length)[:, None] * inv[None, :]
    return np.concatenate([np.sin(t), np.cos(t)], axis=1)


def random_weights(dims, seed):
    """Float64 master weights under CTranslate2's Whisper names (no scalars)."""
    rng = np.random.default_rng(seed)
    d, f, n_mels = dims["d_model"], dims["ffn"], dims["n_mels"]

    def mat(rows, cols, gain=1.0):
        return rng.normal(0.0, gain / math.sqrt(cols), size=(rows, cols))

    def vec(n, s=0.1):
        return rng.normal(0.0, s, size=n)

    def norm(prefix, w):
        w[prefix + "/gamma"] = 1.0 + vec(d)
        w[prefix + "/beta"] = vec(d)

    w = {}
    w["encoder/conv1/weight"] = rng.normal(0, 1 / math.sqrt(n_mels * 3), size=(d, n_mels, 3))
    w["encoder/conv1/bias"] = vec(d)
    w["encoder/conv2/weight"] = rng.normal(0, 1 / math.sqrt(d * 3), size=(d, d, 3))
    w["encoder/conv2/bias"] = vec(d)
    w["encoder/position_encodings/encodings"] = sinusoids(dims["audio_ctx"], d)
    for l in range(dims["encoder_layers"]):
        s = "encoder/layer_%d" % l
        norm(s + "/self_attention/layer_norm", w)
        w[s + "/self_attention/linear_0/weight"] = mat(3 * d, d)
        b = vec(3 * d)
        b[d:2 * d] = 0.0  # Whisper's key projection has no bias
        w[s + "/self_attention/linear_0/bias"] = b
        w[s + "/self_attention/linear_1/weight"] = mat(d, d)
        w[s + "/self_attention/linear_1/bias"] = vec(d)
        norm(s + "/ffn/layer_norm", w)
        w[s + "/ffn/linear_0/weight"] = mat(f, d)
        w[s + "/ffn/linear_0/bias"] = vec(f)
        w[s + "/ffn/linear_1/weight"] = mat(d, f)
        w[s + "/ffn/linear_1/bias"] = vec(d)
    norm("encoder/layer_norm", w)
    w["decoder/embeddings/weight"] = rng.normal(0, 0.5, size=(dims["vocab"], d))
    w["decoder/position_encodings/encodings"] = rng.normal(0, 0.1, size=(dims["text_ctx"], d))
    for l in range(dims["decoder_layers"]):
        s = "decoder/layer_%d" % l
        norm(s + "/self_attention/layer_norm", w)
        w[s + "/self_attention/linear_0/weight"] = mat(3 * d, d)
        b = vec(3 * d)
        b[d:2 * d] = 0.0
        w[s + "/self_attention/linear_0/bias"] = b
        w[s + "/self_attention/linear_1/weight"] = mat(d, d)
        w[s + "/self_attention/linear_1/bias"] = vec(d)
        norm(s + "/attention/layer_norm", w)
        w[s + "/attention/linear_0/weight"] = mat(d, d)
        w[s + "/attention/linear_0/bias"] = vec(d)
        w[s + "/attention/linear_1/weight"] = mat(2 * d, d)
        b = vec(2 * d)
        b[:d] = 0.0
        w[s + "/attention/linear_1/bias"] = b
        w[s + "/attention/linear_2/weight"] = mat(d, d)
        w[s + "/attention/linear_2/bias"] = vec(d)
        norm(s + "/ffn/layer_norm", w)
        w[s + "/ffn/linear_0/weight"] = mat(f, d)
        w[s + "/ffn/linear_0/bias"] = vec(f)
        w[s + "/ffn/linear_1/weight"] = mat(d, f)
        w[s + "/ffn/linear_1/bias"] = vec(d)
    norm("decoder/layer_norm", w)
    return w


def scalars(dims, revision=3):
    return {
        "encoder/num_heads": Tensor("int16", np.array(dims["heads"], np.int16)),
        "decoder/num_heads": Tensor("int16", np.array(dims["heads"], np.int16)),
        "decoder/pre_norm": Tensor("int8", np.array(1, np.int8)),
        "decoder/activation": Tensor("int8", np.array(3 if revision >= 3 else 1, np.int8)),
        "decoder/alignment_layer": Tensor("int16", np.array(-1, np.int16)),
        "decoder/alignment_heads": Tensor("int16", np.array(1, np.int16)),
        "decoder/scale_embeddings": Tensor("int8", np.array(0, np.int8)),
        "decoder/alibi": Tensor("int8", np.array(0, np.int8)),
        "decoder/start_from_zero_embedding": Tensor("int8", np.array(0, np.int8)),
    }


def is_matrix_weight(name):
    return name.endswith("weight")


def stored_variables(master, weights, others):
    """Converts master weights for storage. weights: float32|float16|bfloat16|int8|int16 for
    names ending in "weight"; others: the float type of every other tensor."""
    out = {}
    for name, x in master.items():
        if not is_matrix_weight(name):
            out[name] = store(x, others)
        elif weights == "int8":
            q, scale = quantize_int8(x)
            out[name] = Tensor("int8", q)
            out[name + "_scale"] = Tensor("float32", scale)
        elif weights == "int16":
            q, scale = quantize_int16(x)
            out[name] = Tensor("int16", q)
            out[name + "_scale"] = Tensor("float32", np.array(scale, np.float32))
        else:
            out[name] = store(x, weights)
    return out


def dedupe(variables):
    """As the converter does: a variable identical (dtype, shape, bytes) to an alphabetically
    earlier one becomes an alias of it."""
    aliases = {}
    seen = {}
    for name in sorted(variables):
        t = variables[name]
        if name.endswith("_scale"):
            continue
        key = (t.dtype, t.array.shape, t.raw())
        if key in seen:
            aliases[name] = seen[key]
        else:
            seen[key] = name
    for alias, target in aliases.items():
        del variables[alias]
        # scales follow their weight's alias
        if alias + "_scale" in variables and target + "_scale" in variables:
            del variables[alias + "_scale"]
    return aliases


def write_model(directory, dims, seed=1, weights="float16", others=None, version=6, revision=3,
                tied=True, extra_alias=False, vocabulary_form="json", omit=(), bad_payload=None,
                spec_name="WhisperSpec", multilingual=True, config=True, transpose=()):
    """Writes model.bin, config.json and the vocabulary into `directory`. Returns the dims
    with the vocabulary size filled in."""
    dims = dict(dims)
    tokens = make_vocabulary(dims["timestamps"], multilingual=multilingual)
    dims["vocab"] = len(tokens)
    master = random_weights(dims, seed)
    if not tied:
        rng = np.random.default_rng(seed + 1000)
        master["decoder/projection/weight"] = rng.normal(0, 0.5, size=(dims["vocab"], dims["d_model"]))
    if extra_alias:
        # Equal tensors in different places: the writer turns the later ones into aliases,
        # a bias and a whole int8-able weight (whose scale must follow the alias).
        master["encoder/layer_1/ffn/linear_1/bias"] = master["encoder/layer_0/ffn/linear_1/bias"].copy()
        master["decoder/layer_1/self_attention/linear_1/weight"] = \
            master["decoder/layer_0/self_attention/linear_1/weight"].copy()
    variables = stored_variables(master, weights, others or ("float32" if weights in ("float32", "int16") else "float16"))
    variables.update(scalars(dims, revision))
    aliases = dedupe(variables) if version >= 3 else {}  # older files have no alias section
    if tied:
        aliases["decoder/projection/weight"] = "decoder/embeddings/weight"
    for name in omit:
        variables.pop(name, None)
    for name in transpose:  # a shape that disagrees with the others
        variables[name] = Tensor(variables[name].dtype, variables[name].array.T)
    write_model_bin(directory + "/model.bin", variables, aliases, version=version, spec_name=spec_name,
                    revision=revision, bad_payload=bad_payload)
    write_vocabulary(directory, tokens, vocabulary_form)
    if config:
        sot = tokens.index("<|startoftranscript|>")
        cfg = {
            "alignment_heads": [[dims["decoder_layers"] - 1, 0], [0, dims["heads"] - 1]],
            "lang_ids": [sot + 1 + i for i in range(len(LANGUAGES))],
            "suppress_ids": [1, 2, 7],
            "suppress_ids_begin": [220, tokens.index("<|endoftext|>")],
        }
        with open(directory + "/config.json", "w") as f:
            json.dump(cfg, f, indent=2, sort_keys=True)
    return dims
