# The peer of the decoder benchmark: the same snapshot's F32 weights run by PyTorch on the CPU,
# greedy, with a key-value cache, as its users run it well: the weights read into memory once,
# then warm rounds in this one process. Threads come from torch.set_num_threads and the
# OPENBLAS_NUM_THREADS / OMP_NUM_THREADS the benchmark sets.
# Usage: torch_peer.py folder threads
# Prints "ready" once the weights are in memory, then answers each line "steps id id ..." on
# standard input with "prefill_seconds decode_seconds_per_token token token ...".
import json
import math
import struct
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

folder, threads = sys.argv[1], int(sys.argv[2])
torch.set_num_threads(threads)
cfg = json.load(open(f"{folder}/config.json"))
index = json.load(open(f"{folder}/model.safetensors.index.json"))
weights = {}
for shard in sorted(set(index["weight_map"].values())):
    path = f"{folder}/{shard}"
    with open(path, "rb") as f:
        length = struct.unpack("<Q", f.read(8))[0]
        header = json.loads(f.read(length))
        body = bytearray(f.read())
    data = np.frombuffer(body, dtype=np.uint8)
    for name, entry in header.items():
        if name == "__metadata__":
            continue
        assert entry["dtype"] == "F32", "the peer reads F32 snapshots"
        begin, end = entry["data_offsets"]
        weights[name] = torch.from_numpy(data[begin:end].view(np.float32).reshape(entry["shape"]))

H, L = cfg["hidden_size"], cfg["num_hidden_layers"]
nH, kvH = cfg["num_attention_heads"], cfg["num_key_value_heads"]
d = cfg.get("head_dim") or H // nH
eps, theta = cfg["rms_norm_eps"], cfg.get("rope_theta", 10000.0)
inv = 1.0 / theta ** (torch.arange(0, d, 2, dtype=torch.float64) / d)
emb = weights["model.embed_tokens.weight"]
head = weights.get("lm_head.weight", emb)


def w(name):
    return weights[name]


def linear(x, weight):
    # One row (decoding) takes torch.mv, BLAS's matrix-vector product: F.linear would run it as a
    # one-row sgemm, which packs the whole weight matrix first.
    return torch.mv(weight, x[0])[None] if x.shape[0] == 1 else F.linear(x, weight)


def rms(x, weight):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * weight


def rope(x, cos, sin):
    a, b = x[..., : d // 2], x[..., d // 2 :]
    return torch.cat((a * cos - b * sin, b * cos + a * sin), -1)


def forward(ids, cache, start):
    T = len(ids)
    x = emb[torch.tensor(ids)]
    angles = torch.arange(start, start + T, dtype=torch.float64)[:, None] * inv[None, :]
    cos, sin = angles.cos().float()[:, None, :], angles.sin().float()[:, None, :]
    mask = torch.full((T, start + T), float("-inf")).triu(start + 1)
    for l in range(L):
        p = f"model.layers.{l}."
        h = rms(x, w(p + "input_layernorm.weight"))
        q = rope(linear(h, w(p + "self_attn.q_proj.weight")).view(T, nH, d), cos, sin)
        k = rope(linear(h, w(p + "self_attn.k_proj.weight")).view(T, kvH, d), cos, sin)
        v = linear(h, w(p + "self_attn.v_proj.weight")).view(T, kvH, d)
        cache[l] = (k, v) if cache[l] is None else (torch.cat((cache[l][0], k)), torch.cat((cache[l][1], v)))
        K = cache[l][0].repeat_interleave(nH // kvH, dim=1).transpose(0, 1)
        V = cache[l][1].repeat_interleave(nH // kvH, dim=1).transpose(0, 1)
        scores = torch.matmul(q.transpose(0, 1), K.transpose(1, 2)) / math.sqrt(d) + mask
        out = torch.matmul(scores.softmax(-1), V).transpose(0, 1).reshape(T, nH * d)
        x = x + linear(out, w(p + "self_attn.o_proj.weight"))
        h = rms(x, w(p + "post_attention_layernorm.weight"))
        gate = F.silu(linear(h, w(p + "mlp.gate_proj.weight")))
        x = x + linear(gate * linear(h, w(p + "mlp.up_proj.weight")), w(p + "mlp.down_proj.weight"))
    return linear(rms(x[-1:], w("model.norm.weight")), head)[0]


def generate(prompt, steps):
    cache = [None] * L
    start = time.perf_counter()
    logits = forward(prompt, cache, 0)
    tokens = [int(logits.argmax())]
    prefill = time.perf_counter() - start
    start = time.perf_counter()
    for i in range(steps):
        logits = forward(tokens[-1:], cache, len(prompt) + i)
        tokens.append(int(logits.argmax()))
    decode = (time.perf_counter() - start) / max(1, steps)
    return prefill, decode, tokens


print("ready", flush=True)
with torch.inference_mode():
    for line in sys.stdin:
        numbers = [int(n) for n in line.split()]
        if not numbers:
            break
        prefill, decode, tokens = generate(numbers[1:], numbers[0])
        print(prefill, decode, " ".join(str(t) for t in tokens), flush=True)
