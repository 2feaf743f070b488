#!/usr/bin/python3
"""Writes the loader and front-end fixtures of the Parakeet tests: make_fixtures.py TOOLS_DIR OUT_DIR."""

import os
import struct
import sys

import numpy as np

sys.path.insert(0, sys.argv[1])
import parakeet_format as pf  # noqa: E402

OUT = sys.argv[2]
os.makedirs(OUT, exist_ok=True)

# ftype 7 (q8_0, blocks of 32) needs weight rows of a multiple of 32.
Q8 = {"ftype": 7, "n_audio_state": 32, "n_subsampling_channels": 16, "n_pred_dim": 8}


def save(name, data):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)


def model(hp=None, **kw):
    return pf.make_model(hp, **kw)


def replace_vocab(pieces):
    v = pf.make_vocab(len(pieces))
    return [p if p is not None else v[i] for i, p in enumerate(pieces)]


save("good.bin", model().to_bytes())
save("f16.bin", model({"ftype": 1}).to_bytes())
save("ftype1001.bin", model({"ftype": 1001}).to_bytes())
save("q8.bin", model(Q8).to_bytes())
save("mels128.bin", model({"n_mels": 128}).to_bytes())
save("window0.bin", model(window_length=0).to_bytes())
save("nonstd_vocab.bin", model({"n_vocab": 1025}).to_bytes())
save("vocab1024.bin", model({"n_vocab": 1024}).to_bytes())

m = model()
good_bias = m.record("joint.joint_net.2.bias").data
save("good_joint_net_bias.f32", good_bias)

std = model({"n_audio_layer": 24, "n_pred_layers": 2})
save("std_count.bin", std.to_bytes())
std.records = [r for r in std.records if r.name != "encoder.layers.3.conv.batch_norm.num_batches_tracked"]
save("missing_tensor.bin", std.to_bytes())

ones = model(window_length=400)
ones.window = np.ones(400, dtype=np.float32)
save("win400_ones.bin", ones.to_bytes())
padded = model(window_length=400)
padded.window = np.concatenate([np.zeros(56), np.ones(400), np.zeros(56)]).astype(np.float32)
save("win512_padded.bin", padded.to_bytes())

nounk = [None] * 40
nounk[0] = "x0"
nounk[5] = "<|startoftranscript|>"
nounk[6] = "<|endoftext|>"
save("vocab_nounk.bin", model(vocab=replace_vocab(nounk)).to_bytes())
both = [None] * 40
both[5] = "<|startoftranscript|>"
both[7] = "<s>"
both[8] = "</s>"
save("vocab_both.bin", model(vocab=replace_vocab(both)).to_bytes())

M = pf.MARKER
tok_vocab = ["<unk>", M, M + "the", M + "a", "a", "b", "c", "t", "h", "e", M + "c", "at", "<s>", "<", "s", ">",
             M + M, "</s>", "[BLANK]", "\u00e9t"]
tok_vocab += ["z%d" % i for i in range(40 - len(tok_vocab))]
save("vocab_tok.bin", model(vocab=tok_vocab).to_bytes())

empty_pieces = list(pf.make_vocab(40))
empty_pieces[3] = ""
save("vocab_empty_piece.bin", model(vocab=empty_pieces).to_bytes())

nt = model()
nt.records = []
save("no_tensors.bin", nt.to_bytes())

big = model({k: v for k, v in pf.HPARAM_LIMITS.items()} | {"ftype": 0}, window_length=400)
big.records = []
save("max_no_tensors.bin", big.to_bytes())
save("max_short.bin", big.to_bytes() + struct.pack("<iii", 1, 4, 0) + b"junk" + b"\0" * 64)

save("bad_magic.bin", b"GGML" + model().to_bytes()[4:])

for i, key in enumerate(pf.HPARAM_NAMES):
    if key == "ftype":
        continue
    save("missing_%s.bin" % key, pf.header_only(n_ints=i))
    for label, value in (("zero", 0), ("large", pf.HPARAM_LIMITS[key] + 1)):
        mm = model()
        mm.header[i] = value
        save("%s_%s.bin" % (label, key), mm.to_bytes())

for name, ftype in (("bad_ftype.bin", 5), ("bad_ftype1004.bin", 1004), ("bad_ftype_negative.bin", -3)):
    mm = model()
    mm.header[pf.HPARAM_NAMES.index("ftype")] = ftype
    save(name, mm.to_bytes())

mm = model()
mm.records.append(pf.Record("encoder.bogus.weight", [4], pf.GGML_F32, b"\0" * 16))
save("unknown_tensor.bin", mm.to_bytes())

mm = model()
r = mm.record("joint.pred.bias")
r.dims = [9]
r.data = b"\0" * 36
save("wrong_size.bin", mm.to_bytes())

mm = model()
r = mm.record("joint.enc.weight")
r.dims = [r.dims[1], r.dims[0]]
save("wrong_shape.bin", mm.to_bytes())

mm = model({"ftype": 1})
r = mm.record("joint.enc.weight")
r.ttype = pf.GGML_F32
r.data = r.data + r.data
save("wrong_type.bin", mm.to_bytes())

mm = model()
r = mm.record("joint.enc.weight")
r.ttype = 77
save("unknown_type.bin", mm.to_bytes())

mm = model()
r = mm.record("joint.pred.bias")
r.dims = [8, 1, 1, 1, 1]
save("dims5.bin", mm.to_bytes())

good = model().to_bytes()
off = model().section_offsets()
save("truncated_data.bin", pf.truncated(good, 10))
save("truncated_filters.bin", good[:off["filters"] + 20])
save("truncated_window.bin", good[:off["window"] + 40])
save("truncated_durations.bin", good[:off["durations"] + 6])
save("truncated_vocab.bin", good[:off["vocab"] + 22])
save("truncated_record.bin", good[:off["tensors"] + 6])
save("truncated_name.bin", good[:off["tensors"] + 12 + 8 + 5])
save("truncated_header.bin", good[:4 + 4 * 6 + 2])

for name, hp in (("subsampling4.bin", {"subsampling_factor": 4}), ("mels12.bin", {"n_mels": 12}),
                 ("kernel4.bin", {"n_conv_kernel": 4}), ("state_odd.bin", {"n_audio_state": 15, "n_audio_head": 5}),
                 ("state_heads.bin", {"n_audio_state": 18, "n_audio_head": 4})):
    mm = model()
    for k, v in hp.items():
        mm.header[pf.HPARAM_NAMES.index(k)] = v
    save(name, mm.to_bytes())

mm = model()
mm.filters = mm.filters[:8]
save("filters_nmel.bin", mm.to_bytes())
mm = model()
mm.filters = np.zeros((16, 300), dtype=np.float32)
save("filters_bins.bin", mm.to_bytes())
save("window_long.bin", model(window_length=513).to_bytes())
save("duration_big.bin", model(durations=[0, 1, 2, 2 ** 31, 4]).to_bytes())
mm = model()
mm.vocab = mm.vocab[:39]
save("vocab_count.bin", mm.to_bytes())

mm = model()
mm.records = [r for r in mm.records if r.name != "joint.pred.bias"] + [mm.record("joint.enc.bias")]
save("duplicate_tensor.bin", mm.to_bytes())

save("q8_rows.bin", model({"ftype": 7}).to_bytes())

save("hostile_name.bin", good[:off["tensors"]] + struct.pack("<iii", 1, 0x7FFFFFF0, 0) + struct.pack("<i", 4) + b"abc")
hostile = model()
hostile_bytes = hostile.to_bytes()
hoff = hostile.section_offsets()
save("hostile_piece.bin", hostile_bytes[:hoff["vocab"]] + struct.pack("<ii", 40, 0x7FFFFFF0) + b"abc")

# The Python writer's side of the writer tests: its header table, and models whose weights the
# engine's writer converts to the same bytes.
with open(os.path.join(OUT, "hparams.txt"), "w") as f:
    for name, limit, _ in pf.HPARAMS:
        f.write("%s %d\n" % (name, 0 if limit is None else limit))
save("bf16.bin", model({"ftype": 24}).to_bytes())
save("q8_src.bin", model(dict(Q8, ftype=0)).to_bytes())
save("q8_versioned.bin", model(dict(Q8, ftype=2007)).to_bytes())
