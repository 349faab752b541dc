#!/usr/bin/python3
"""Builds the graphs the runtime is compared on, once, in PyTorch with fixed random weights.

For each graph NAME it writes into FOLDER:
  NAME.onnx       the graph exported for onnxruntime (opset 17, float32)
  NAME.weights    every parameter and buffer as little-endian float32, at the manifest's offsets
  NAME.inputs     the inputs (float32, or int32 for token ids)
  NAME.reference  the outputs computed in float64 from the same weights and inputs
  NAME.json       the manifest: names, shapes and offsets (in elements) of all of the above

Usage: graphs.py FOLDER [NAME ...]   (every graph when no name is given)
"""
import json
import os
import sys
import warnings

import numpy as np
import torch
from torch import nn
from torch.nn import functional as F

OPSET = 17
SEED = 87


class Attention(nn.Module):
    def __init__(self, frames, width, heads):
        super().__init__()
        self.frames, self.width, self.heads = frames, width, heads
        self.head = width // heads
        self.q, self.k, self.v, self.o = (nn.Linear(width, width) for _ in range(4))

    def forward(self, x):
        def split(t):
            return t.reshape(self.frames, self.heads, self.head).transpose(0, 1)

        q, k, v = split(self.q(x)), split(self.k(x)), split(self.v(x))
        scores = torch.matmul(q, k.transpose(1, 2)) * (1.0 / self.head ** 0.5)
        mixed = torch.matmul(torch.softmax(scores, dim=-1), v)
        return self.o(mixed.transpose(0, 1).reshape(self.frames, self.width))


class TransformerBlock(nn.Module):
    """Pre-norm: attention and a GELU feed-forward, each with its residual."""

    def __init__(self, frames, width=512, hidden=2048, heads=8):
        super().__init__()
        self.norm1, self.norm2 = nn.LayerNorm(width), nn.LayerNorm(width)
        self.attention = Attention(frames, width, heads)
        self.up, self.down = nn.Linear(width, hidden), nn.Linear(hidden, width)

    def forward(self, x):
        x = x + self.attention(self.norm1(x))
        return x + self.down(F.gelu(self.up(self.norm2(x))))


class FeedForward(nn.Module):
    def __init__(self, width, hidden):
        super().__init__()
        self.norm = nn.LayerNorm(width)
        self.up, self.down = nn.Linear(width, hidden), nn.Linear(hidden, width)

    def forward(self, x):
        return self.down(F.silu(self.up(self.norm(x))))


class ConvolutionModule(nn.Module):
    """Pointwise conv to twice the width, GLU, depthwise conv, batch norm, SiLU, pointwise conv."""

    def __init__(self, width, kernel):
        super().__init__()
        self.norm = nn.LayerNorm(width)
        self.expand = nn.Conv1d(width, 2 * width, 1)
        self.depthwise = nn.Conv1d(width, width, kernel, padding=(kernel - 1) // 2, groups=width)
        self.batchNorm = nn.BatchNorm1d(width)
        self.project = nn.Conv1d(width, width, 1)

    def forward(self, x):
        y = self.norm(x).transpose(0, 1).unsqueeze(0)
        y = F.glu(self.expand(y), dim=1)
        y = F.silu(self.batchNorm(self.depthwise(y)))
        return self.project(y).squeeze(0).transpose(0, 1)


class ConformerBlock(nn.Module):
    def __init__(self, frames, width, hidden, heads, kernel):
        super().__init__()
        self.ff1, self.ff2 = FeedForward(width, hidden), FeedForward(width, hidden)
        self.attentionNorm = nn.LayerNorm(width)
        self.attention = Attention(frames, width, heads)
        self.convolution = ConvolutionModule(width, kernel)
        self.outNorm = nn.LayerNorm(width)

    def forward(self, x):
        x = x + 0.5 * self.ff1(x)
        x = x + self.attention(self.attentionNorm(x))
        x = x + self.convolution(x)
        x = x + 0.5 * self.ff2(x)
        return self.outNorm(x)


class Subsampling(nn.Module):
    """8x in time and frequency: a 3x3 stride-2 conv, then twice a depthwise 3x3 stride-2 conv and
    a pointwise conv, each followed by ReLU; the channels and remaining frequencies of each frame
    projected to the model width."""

    def __init__(self, frames, features, channels, width):
        super().__init__()
        self.frames, self.channels, self.features = frames // 8, channels, features // 8
        self.conv = nn.Conv2d(1, channels, 3, stride=2, padding=1)
        self.depthwise1 = nn.Conv2d(channels, channels, 3, stride=2, padding=1, groups=channels)
        self.pointwise1 = nn.Conv2d(channels, channels, 1)
        self.depthwise2 = nn.Conv2d(channels, channels, 3, stride=2, padding=1, groups=channels)
        self.pointwise2 = nn.Conv2d(channels, channels, 1)
        self.out = nn.Linear(channels * self.features, width)

    def forward(self, x):
        x = F.relu(self.conv(x))
        x = F.relu(self.pointwise1(self.depthwise1(x)))
        x = F.relu(self.pointwise2(self.depthwise2(x)))
        x = x.transpose(1, 2).reshape(self.frames, self.channels * self.features)
        return self.out(x)


class SpeechEncoder(nn.Module):
    def __init__(self, frames=2000, features=80, channels=256, width=1024, layers=4):
        super().__init__()
        self.subsampling = Subsampling(frames, features, channels, width)
        self.layers = nn.ModuleList(
            ConformerBlock(frames // 8, width, 4 * width, 8, 9) for _ in range(layers))

    def forward(self, x):
        x = self.subsampling(x)
        for layer in self.layers:
            x = layer(x)
        return x


class DecoderStep(nn.Module):
    """One prediction-network step and the joint: embedding, one LSTM step, the prediction's
    projection added to an encoder frame, ReLU and the logits."""

    def __init__(self, vocabulary=1025, width=640):
        super().__init__()
        self.embedding = nn.Embedding(vocabulary, width)
        self.lstm = nn.LSTM(width, width)
        self.prediction = nn.Linear(width, width)
        self.logits = nn.Linear(width, vocabulary)

    def forward(self, token, h, c, frame):
        y, (h, c) = self.lstm(self.embedding(token), (h.unsqueeze(0), c.unsqueeze(0)))
        return self.logits(F.relu(self.prediction(y[0]) + frame)), h[0], c[0]


DECODER_STEPS = 1000


def decoderTokens():
    return [(37 * step + 11) % 1024 for step in range(DECODER_STEPS)]


def randomize(module):
    """Norm parameters and batch statistics away from their identity defaults, so that a graph
    that skipped one would not match."""
    generator = torch.Generator().manual_seed(SEED + 1)
    for sub in module.modules():
        if isinstance(sub, (nn.LayerNorm, nn.BatchNorm1d)):
            n = sub.weight.shape[0]
            with torch.no_grad():
                sub.weight.copy_(1 + 0.1 * torch.randn(n, generator=generator))
                sub.bias.copy_(0.1 * torch.randn(n, generator=generator))
                if isinstance(sub, nn.BatchNorm1d):
                    sub.running_mean.copy_(0.1 * torch.randn(n, generator=generator))
                    sub.running_var.copy_(0.5 + torch.rand(n, generator=generator))


def graphs():
    """name -> (module builder, inputs builder)."""
    def transformer(frames):
        return (lambda: TransformerBlock(frames), lambda g: {"x": torch.randn(frames, 512, generator=g)})

    speech = lambda g: {"x": torch.randn(1, 1, 2000, 80, generator=g)}
    decoder = lambda g: {
        "token": torch.tensor([[11]], dtype=torch.int32),
        "h": 0.1 * torch.randn(1, 640, generator=g),
        "c": 0.1 * torch.randn(1, 640, generator=g),
        "frame": torch.randn(1, 640, generator=g),
    }
    return {
        "transformer-64": transformer(64),
        "transformer-256": transformer(256),
        "transformer-1024": transformer(1024),
        "conformer-250": (lambda: ConformerBlock(250, 512, 2048, 8, 31),
                          lambda g: {"x": torch.randn(250, 512, generator=g)}),
        "encoder": (SpeechEncoder, speech),
        "frontend": (lambda: Subsampling(2000, 80, 256, 1024), speech),
        "decoder-step": (DecoderStep, decoder),
    }


class Packer:
    """Arrays laid end to end in one file, with their names, shapes and offsets (in elements)."""

    def __init__(self, dtype):
        self.dtype, self.parts, self.entries, self.count = dtype, [], [], 0

    def add(self, name, array):
        array = np.ascontiguousarray(array)
        entry = {"name": name, "shape": list(array.shape), "offset": self.count}
        if array.dtype.kind == "i":
            array, entry["dtype"] = array.astype("<i4"), "int32"
        else:
            array = array.astype(self.dtype)
        self.parts.append(array)
        self.entries.append(entry)
        self.count += array.size

    def write(self, path):
        with open(path, "wb") as f:
            for part in self.parts:
                f.write(part.tobytes())


def references(name, module, inputs):
    """The float64 outputs: one call, or for the decoder step its first step and the last of
    DECODER_STEPS with the state fed back."""
    wide = {k: v if v.dtype == torch.int32 else v.double() for k, v in inputs.items()}
    module = module.double()
    with torch.no_grad():
        if name != "decoder-step":
            return [("y", module(**wide).numpy())]
        logits, h, c = module(**wide)
        first = [("logits", logits.numpy()), ("h_out", h.numpy()), ("c_out", c.numpy())]
        h, c = wide["h"], wide["c"]
        for token in decoderTokens():
            logits, h, c = module(torch.tensor([[token]], dtype=torch.int32), h, c, wide["frame"])
        return first + [("last_logits", logits.numpy()), ("last_h", h.numpy()),
                        ("last_c", c.numpy())]


def build(folder, name, makeModule, makeInputs):
    torch.manual_seed(SEED)
    module = makeModule()
    randomize(module)
    module.eval()
    inputs = makeInputs(torch.Generator().manual_seed(SEED + 2))
    outputNames = ["logits", "h_out", "c_out"] if name == "decoder-step" else ["y"]
    with torch.no_grad():
        torch.onnx.export(module, tuple(inputs.values()), os.path.join(folder, name + ".onnx"),
                          opset_version=OPSET, input_names=list(inputs),
                          output_names=outputNames, do_constant_folding=True)
    weights, data, expected = Packer("<f4"), Packer("<f4"), Packer("<f8")
    for key, value in module.state_dict().items():
        if value.dtype.is_floating_point:
            weights.add(key, value.numpy())
    for key, value in inputs.items():
        data.add(key, value.numpy())
    for key, value in references(name, module, inputs):
        expected.add(key, value)
    weights.write(os.path.join(folder, name + ".weights"))
    data.write(os.path.join(folder, name + ".inputs"))
    expected.write(os.path.join(folder, name + ".reference"))
    manifest = {"parameters": weights.entries, "inputs": data.entries,
                "references": expected.entries, "outputs": outputNames,
                "torch": torch.__version__, "opset": OPSET}
    if name == "decoder-step":
        manifest["steps"] = DECODER_STEPS
        manifest["tokens"] = decoderTokens()
    # The manifest last, and whole: its presence says the graph's files are complete.
    partial = os.path.join(folder, name + ".json.partial")
    with open(partial, "w") as f:
        json.dump(manifest, f, indent=1)
    os.replace(partial, os.path.join(folder, name + ".json"))


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    folder, wanted = sys.argv[1], sys.argv[2:]
    # The exporter's notes on tracing concern graphs with dynamic shapes; these have none.
    warnings.filterwarnings("ignore")
    os.makedirs(folder, exist_ok=True)
    known = graphs()
    for name in wanted or list(known):
        if name not in known:
            sys.exit(f"unknown graph '{name}'; known: {', '.join(known)}")
        build(folder, name, *known[name])


if __name__ == "__main__":
    main()
