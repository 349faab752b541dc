// Runs one graph of Benchmarks/MLRuntime/peers/graphs.py in onnxruntime-node at its best: the
// session made once with every graph optimisation, inputs in memory, warm rounds.
//
//   node onnxruntime-peer.mjs <node_modules folder> <graph folder> <name> <threads> <calls> <out>
//
// The first line read runs the graph once (the decoder step: once, then its whole loop) and writes
// the outputs, as float32 in the order of the manifest's references, to <out>. Each further line
// is a round: <calls> calls (the decoder step: <calls> loops of its steps with the state fed back),
// answered with the seconds of the fastest, then the onnxruntime version.
import {readFileSync, writeFileSync} from 'node:fs';
import {createRequire} from 'node:module';
import path from 'node:path';
import readline from 'node:readline';

const [modules, folder, name, threads, calls, out] = process.argv.slice(2);
const ort = createRequire(path.join(path.resolve(modules), 'noop.js'))('onnxruntime-node');
const manifest = JSON.parse(readFileSync(path.join(folder, name + '.json'), 'utf8'));
const data = readFileSync(path.join(folder, name + '.inputs'));

const feeds = {};
for (const input of manifest.inputs) {
  const count = input.shape.reduce((a, b) => a * b, 1);
  const bytes = data.buffer.slice(data.byteOffset + input.offset * 4,
                                  data.byteOffset + (input.offset + count) * 4);
  feeds[input.name] = input.dtype === 'int32'
      ? new ort.Tensor('int32', new Int32Array(bytes), input.shape)
      : new ort.Tensor('float32', new Float32Array(bytes), input.shape);
}

const session = await ort.InferenceSession.create(path.join(folder, name + '.onnx'), {
  executionProviders: ['cpu'],
  graphOptimizationLevel: 'all',
  executionMode: 'sequential',
  intraOpNumThreads: Number(threads),
  interOpNumThreads: 1,
});

// The decoder's loop: the state fed back, the tokens of the manifest in turn.
const decoderLoop = async () => {
  let h = feeds.h, c = feeds.c, result;
  for (const token of manifest.tokens) {
    result = await session.run(
        {token: new ort.Tensor('int32', Int32Array.of(token), [1, 1]), h, c, frame: feeds.frame});
    h = result.h_out;
    c = result.c_out;
  }
  return result;
};
const call = manifest.tokens ? decoderLoop : () => session.run(feeds);

const check = async () => {
  const first = await session.run(feeds);
  const parts = manifest.outputs.map((o) => first[o].data);
  if (manifest.tokens) {
    const last = await decoderLoop();
    parts.push(...manifest.outputs.map((o) => last[o].data));
  }
  writeFileSync(out, Buffer.concat(parts.map((p) => Buffer.from(p.buffer, p.byteOffset,
                                                                 p.byteLength))));
};

let checked = false;
for await (const _ of readline.createInterface({input: process.stdin})) {
  const started = process.hrtime.bigint();
  if (!checked) {
    await check();
    checked = true;
    console.log(`${Number(process.hrtime.bigint() - started) / 1e9} checked`);
    continue;
  }
  let best = Infinity;
  for (let k = 0; k < Number(calls); ++k) {
    const start = process.hrtime.bigint();
    await call();
    best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e9);
  }
  console.log(`${best} onnxruntime ${ort.env.versions.common}`);
}
