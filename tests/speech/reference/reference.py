"""Reference Whisper forward pass and log-mel features in numpy (float64). Test-only.

It reads model.bin with its own parser and computes what the engine must compute, without any
of the engine's code: the encoder over a mel window, the decoder over whole token sequences
(no cache), the logits of every position and the cross-attention scores before the softmax.
With compute="int8" it reproduces the engine's quantisation: int8 weights with one scale per
output row, every input row of a dense layer quantised on the fly with its own scale, and the
decoder's attention keys and values held as IEEE half.
"""

import json
import math
import os
import struct

import numpy as np

DTYPES = {0: (np.float32, 4), 1: (np.int8, 1), 2: (np.int16, 2), 3: (np.int32, 4), 4: (np.float16, 2),
          5: ("bfloat16", 2)}


def read_model_bin(path):
    """Returns (version, spec, revision, variables name -> (dtype id, array), aliases)."""
    with open(path, "rb") as f:
        data = f.read()
    pos = 0

    def take(fmt):
        nonlocal pos
        vals = struct.unpack_from("<" + fmt, data, pos)
        pos += struct.calcsize("<" + fmt)
        return vals

    def string():
        nonlocal pos
        (n,) = take("H")
        s = data[pos:pos + n - 1].decode("utf-8")
        pos += n
        return s

    (version,) = take("I")
    spec, revision = "", 0
    if version >= 2:
        spec = string()
        (revision,) = take("I")
    (count,) = take("I")
    variables = {}
    for _ in range(count):
        name = string()
        (rank,) = take("B")
        shape = take("%dI" % rank) if rank else ()
        if version >= 4:
            dtype_id, nbytes = take("BI")
        else:
            item, n = take("BI")
            dtype_id = {4: 0, 2: 2, 1: 1}[item]
            nbytes = n * item
        raw = data[pos:pos + nbytes]
        pos += nbytes
        kind, _ = DTYPES[dtype_id]
        if kind == "bfloat16":
            bits = np.frombuffer(raw, np.uint16).astype(np.uint32) << 16
            arr = bits.view(np.float32)
        else:
            arr = np.frombuffer(raw, kind)
        variables[name] = (dtype_id, arr.reshape(shape))
    aliases = {}
    if version >= 3:
        (n,) = take("I")
        for _ in range(n):
            a = string()
            t = string()
            aliases[a] = t
    return version, spec, revision, variables, aliases


class Model:
    def __init__(self, directory, compute="float32"):
        version, spec, self.revision, self.vars, self.aliases = read_model_bin(os.path.join(directory, "model.bin"))
        self.int8 = compute == "int8"
        self.d_model = self.get("encoder/conv1/weight").shape[0]
        self.enc_heads = int(self.scalar("encoder/num_heads", 8))
        self.dec_heads = int(self.scalar("decoder/num_heads", 8))
        self.enc_layers = self.count("encoder")
        self.dec_layers = self.count("decoder")
        cfg_path = os.path.join(directory, "config.json")
        self.eps = 1e-5
        if os.path.exists(cfg_path):
            with open(cfg_path) as f:
                self.eps = json.load(f).get("layer_norm_epsilon") or 1e-5

    def resolve(self, name):
        if name in self.vars:
            return name
        if name in self.aliases:
            return self.aliases[name]
        for suffix in ("_scale",):
            if name.endswith(suffix) and name[:-len(suffix)] in self.aliases:
                return self.aliases[name[:-len(suffix)]] + suffix
        return name

    def has(self, name):
        return self.resolve(name) in self.vars

    def raw(self, name):
        return self.vars[self.resolve(name)]

    def get(self, name):
        """Dequantised float64 values."""
        dtype_id, arr = self.raw(name)
        x = arr.astype(np.float64)
        if dtype_id in (1, 2) and arr.ndim > 0:
            if self.has(name + "_scale"):
                scale = self.raw(name + "_scale")[1].astype(np.float64)
            else:
                scale = np.array(1000.0)
            if scale.ndim == 0 or scale.size == 1:
                x = x / scale.reshape(())
            else:
                x = x / scale.reshape((-1,) + (1,) * (arr.ndim - 1))
        return x

    def scalar(self, name, default):
        return float(self.get(name)) if self.has(name) else default

    def count(self, scope):
        n = 0
        while self.has("%s/layer_%d/self_attention/linear_0/weight" % (scope, n)):
            n += 1
        return n

    # ---- int8 emulation ----------------------------------------------------------------------

    def quantized(self, name):
        """(q as float64, per-row factor) of a matrix weight, as the engine prepares it."""
        dtype_id, arr = self.raw(name)
        if dtype_id == 1:
            scale = self.raw(name + "_scale")[1].astype(np.float32)
            scale = np.broadcast_to(scale.reshape(-1), (arr.shape[0],))
            return arr.astype(np.float64), (np.float32(1) / scale).astype(np.float64)
        w32 = self.get(name).astype(np.float32)
        amax = np.abs(w32).max(axis=1)
        scale = np.where(amax > 0, np.float32(127) / np.where(amax > 0, amax, 1), np.float32(1)).astype(np.float32)
        q = np.clip(np.rint(w32 * scale[:, None]), -127, 127)
        return q.astype(np.float64), (np.float32(1) / scale).astype(np.float64)

    def linear(self, scope, x, weight=None):
        name = weight or scope + "/weight"
        bias = self.get(scope + "/bias") if self.has(scope + "/bias") else 0.0
        if not self.int8:
            return x @ self.get(name).T + bias
        q, factor = self.quantized(name)
        x32 = x.astype(np.float32)
        amax = np.abs(x32).max(axis=1)
        scale = np.where(amax > 0, np.float32(127) / np.where(amax > 0, amax, 1), np.float32(1)).astype(np.float32)
        qx = np.clip(np.rint(x32 * scale[:, None]), -127, 127).astype(np.float64)
        row = (np.float32(1) / scale).astype(np.float64)
        return (qx @ q.T) * row[:, None] * factor[None, :] + bias

    def embedding(self, tokens):
        name = "decoder/embeddings/weight"
        if not self.int8:
            return self.get(name)[tokens]
        q, factor = self.quantized(name)
        return q[tokens] * factor[tokens][:, None]

    # ---- network -----------------------------------------------------------------------------

    def layer_norm(self, scope, x):
        gamma = self.get(scope + "/gamma")
        beta = self.get(scope + "/beta") if self.has(scope + "/beta") else 0.0
        mean = x.mean(axis=-1, keepdims=True)
        var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
        return (x - mean) / np.sqrt(var + self.eps) * gamma + beta

    @staticmethod
    def gelu(x):
        erf = np.vectorize(math.erf)
        return 0.5 * x * (1.0 + erf(x / math.sqrt(2.0)))

    def conv(self, scope, x, stride):
        """x: [channels][width] → [out][width'], kernel 3, padding 1."""
        w = self.get(scope + "/weight")
        b = self.get(scope + "/bias")
        padded = np.pad(x, ((0, 0), (1, 1)))
        width = (x.shape[1] + 2 - 3) // stride + 1
        cols = np.stack([padded[:, k + stride * np.arange(width)] for k in range(3)], axis=-1)  # [in][w'][3]
        return np.einsum("oik,iwk->ow", w, cols) + b[:, None]

    @staticmethod
    def softmax(x):
        e = np.exp(x - x.max(axis=-1, keepdims=True))
        return e / e.sum(axis=-1, keepdims=True)

    def attention(self, q, k, v, heads, causal, cached=False):
        n, d = q.shape
        if cached and self.int8:
            # With int8 compute the engine keeps the decoder's keys and values as IEEE half.
            k = k.astype(np.float32).astype(np.float16).astype(np.float64)
            v = v.astype(np.float32).astype(np.float16).astype(np.float64)
        dh = d // heads
        out = np.zeros((n, d))
        scores_all = []
        for h in range(heads):
            cols = slice(h * dh, (h + 1) * dh)
            scores = q[:, cols] @ k[:, cols].T
            scores_all.append(scores)
            if causal:
                scores = scores + np.triu(np.full((n, k.shape[0]), -np.inf), 1)
            out[:, cols] = self.softmax(scores) @ v[:, cols]
        return out, scores_all

    def encode(self, mel):
        d = self.d_model
        x = self.gelu(self.conv("encoder/conv1", mel, 1))
        x = self.gelu(self.conv("encoder/conv2", x, 2)).T
        x = x + self.get("encoder/position_encodings/encodings")[: x.shape[0]]
        dh = d // self.enc_heads
        for l in range(self.enc_layers):
            s = "encoder/layer_%d" % l
            h = self.layer_norm(s + "/self_attention/layer_norm", x)
            qkv = self.linear(s + "/self_attention/linear_0", h)
            q = qkv[:, :d] * self.scalar(s + "/self_attention/queries_scale", 1 / math.sqrt(dh))
            a, _ = self.attention(q, qkv[:, d:2 * d], qkv[:, 2 * d:], self.enc_heads, False)
            x = x + self.linear(s + "/self_attention/linear_1", a)
            h = self.layer_norm(s + "/ffn/layer_norm", x)
            x = x + self.linear(s + "/ffn/linear_1", self.gelu(self.linear(s + "/ffn/linear_0", h)))
        return self.layer_norm("encoder/layer_norm", x)

    def decode(self, tokens, encoded):
        """Logits [len(tokens)][vocab] and cross scores {(layer, head): [len][positions]}."""
        d = self.d_model
        dh = d // self.dec_heads
        n = len(tokens)
        x = self.embedding(np.array(tokens)) + self.get("decoder/position_encodings/encodings")[:n]
        cross = {}
        for l in range(self.dec_layers):
            s = "decoder/layer_%d" % l
            h = self.layer_norm(s + "/self_attention/layer_norm", x)
            qkv = self.linear(s + "/self_attention/linear_0", h)
            q = qkv[:, :d] / math.sqrt(dh)
            a, _ = self.attention(q, qkv[:, d:2 * d], qkv[:, 2 * d:], self.dec_heads, True, cached=True)
            x = x + self.linear(s + "/self_attention/linear_1", a)
            h = self.layer_norm(s + "/attention/layer_norm", x)
            q = self.linear(s + "/attention/linear_0", h) / math.sqrt(dh)
            kv = self.linear(s + "/attention/linear_1", encoded)
            a, scores = self.attention(q, kv[:, :d], kv[:, d:], self.dec_heads, False, cached=True)
            for head, sc in enumerate(scores):
                cross[(l, head)] = sc
            x = x + self.linear(s + "/attention/linear_2", a)
            h = self.layer_norm(s + "/ffn/layer_norm", x)
            x = x + self.linear(s + "/ffn/linear_1", self.gelu(self.linear(s + "/ffn/linear_0", h)))
        h = self.layer_norm("decoder/layer_norm", x)
        projection = "decoder/projection/weight"
        return self.linear("decoder/projection", h, weight=projection), cross


# ---- features -----------------------------------------------------------------------------------

def mel_filters(n_mels, sr=16000, n_fft=400):
    fftfreqs = np.fft.rfftfreq(n=n_fft, d=1.0 / sr)
    mels = np.linspace(0.0, 45.245640471924965, n_mels + 2)
    f_sp = 200.0 / 3
    freqs = f_sp * mels
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = np.log(6.4) / 27.0
    log_t = mels >= min_log_mel
    freqs[log_t] = min_log_hz * np.exp(logstep * (mels[log_t] - min_log_mel))
    fdiff = np.diff(freqs)
    ramps = np.subtract.outer(freqs, fftfreqs)
    lower = -ramps[:-2] / fdiff[:-1, None]
    upper = ramps[2:] / fdiff[1:, None]
    weights = np.maximum(0, np.minimum(lower, upper))
    enorm = 2.0 / (freqs[2:n_mels + 2] - freqs[:n_mels])
    return weights * enorm[:, None]


def log_mel(samples, n_mels):
    x = np.pad(np.asarray(samples, np.float64), (0, 160))
    x = np.pad(x, 200, mode="reflect")
    window = np.hanning(401)[:-1]
    frames = 1 + (len(x) - 400) // 160
    stft = np.stack([np.fft.rfft(x[i * 160:i * 160 + 400] * window) for i in range(frames)], axis=1)
    power = np.abs(stft[:, :-1]) ** 2
    mel = mel_filters(n_mels) @ power
    log_spec = np.log10(np.maximum(mel, 1e-10))
    log_spec = np.maximum(log_spec, log_spec.max() - 8.0)
    return (log_spec + 4.0) / 4.0
