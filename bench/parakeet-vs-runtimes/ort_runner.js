// ONNX Runtime's side of bench/parakeet-vs-runtimes, on the graphs torch_runner.py exports:
//   node ort_runner.js [--dump OUT] DIR THREADS WARMUP AUDIO.f32...
// One JSON line per audio file, as the engine's; --dump writes each encoder output to OUT/NAME.enc.
// Sessions: intra-op threads THREADS, inter-op 1, sequential execution, every graph optimisation. Decoding is the engine's greedy TDT loop, one
// prediction-network and one joint-network session call per step.
'use strict';

const fs = require('fs');
const path = require('path');
const ort = require('onnxruntime-node');

// The peak resident memory of a warm run: Linux restarts the high-water mark on "5" in clear_refs.
function resetPeak() {
  fs.writeFileSync('/proc/self/clear_refs', '5');
}

function peakKb() {
  const m = /VmHWM:\s*(\d+) kB/.exec(fs.readFileSync('/proc/self/status', 'utf8'));
  return m ? Number(m[1]) : null;
}

function argmax(a, from, to) {
  let best = -1e10;
  let k = 0;
  for (let i = from; i < to; i++) {
    if (a[i] > best) {
      best = a[i];
      k = i - from;
    }
  }
  return k;
}

async function decode(s, meta, enc, T) {
  const P = meta.n_pred_dim;
  const L = meta.n_pred_layers;
  const blank = meta.blank;
  const encProj = (await s.joint_enc.run({ enc })).enc_proj.data;
  let state = {
    h: new ort.Tensor('float32', new Float32Array(L * P), [L, 1, P]),
    c: new ort.Tensor('float32', new Float32Array(L * P), [L, 1, P]),
  };
  const predict = async (token) => {
    const out = await s.predict.run({
      token: new ort.Tensor('int64', BigInt64Array.from([BigInt(token)]), [1, 1]),
      h: state.h,
      c: state.c,
    });
    state = { h: out.h_out, c: out.c_out };
    return out.pred;
  };
  let pred = await predict(blank);
  const tokens = [];
  let t = 0;
  let sym = 0;
  while (t < T) {
    const row = new ort.Tensor('float32', encProj.subarray(t * P, (t + 1) * P), [P]);
    const logits = (await s.joint.run({ enc_proj: row, pred })).logits.data;
    const k = argmax(logits, 0, blank + 1);
    const d = meta.durations[argmax(logits, blank + 1, logits.length)];
    if (k === blank) {
      t += d >= 2 ? d : 1;
      sym = 0;
      continue;
    }
    tokens.push(k);
    pred = await predict(k);
    if (d > 0) {
      t += d;
      sym = 0;
    } else if (++sym >= meta.n_max_tokens) {
      t += 1;
      sym = 0;
    }
  }
  return tokens;
}

async function main() {
  const args = process.argv.slice(2);
  const dump = args[0] === '--dump' ? args.splice(0, 2)[1] : null;
  const [dir, threadsArg, warmupArg, ...audio] = args;
  const threads = Number(threadsArg);
  const warmup = Number(warmupArg);
  if (!dir || !(threads >= 1) || !(warmup >= 0) || audio.length === 0) {
    process.stderr.write('usage: node ort_runner.js [--dump OUT] DIR THREADS WARMUP AUDIO.f32...\n');
    process.exit(2);
  }
  const meta = JSON.parse(fs.readFileSync(path.join(dir, 'meta.json'), 'utf8'));
  const options = {
    intraOpNumThreads: threads,
    interOpNumThreads: 1,
    executionMode: 'sequential',
    graphOptimizationLevel: 'all',
  };
  const s = {};
  for (const name of ['frontend', 'encoder', 'joint_enc', 'joint', 'predict']) {
    s[name] = await ort.InferenceSession.create(path.join(dir, name + '.onnx'), options);
  }
  for (const file of audio) {
    const buf = fs.readFileSync(file);
    const samples = new Float32Array(buf.buffer, buf.byteOffset, buf.byteLength / 4);
    let rec = null;
    let enc = null;
    for (let i = 0; i <= warmup; i++) {
      if (i === warmup) resetPeak();
      const t0 = performance.now();
      const feats = (await s.frontend.run({ samples: new ort.Tensor('float32', samples, [samples.length]) })).feats;
      const t1 = performance.now();
      enc = (await s.encoder.run({ feats })).enc;
      const t2 = performance.now();
      const tokens = await decode(s, meta, enc, enc.dims[0]);
      const t3 = performance.now();
      rec = {
        audio: file,
        frontend_s: (t1 - t0) / 1e3,
        encoder_s: (t2 - t1) / 1e3,
        decode_s: (t3 - t2) / 1e3,
        total_s: (t3 - t0) / 1e3,
        enc_frames: enc.dims[0],
        tokens,
      };
    }
    rec.peak_kb = peakKb();
    if (dump) {
      const d = enc.data;
      fs.writeFileSync(path.join(dump, path.basename(file) + '.enc'), Buffer.from(d.buffer, d.byteOffset, d.byteLength));
    }
    process.stdout.write(JSON.stringify(rec) + '\n');
  }
}

main().catch((e) => {
  process.stderr.write(`ort_runner: ${e && e.stack ? e.stack : e}\n`);
  process.exit(1);
});
