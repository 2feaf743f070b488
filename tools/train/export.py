#!/usr/bin/python3
"""Writes a training checkpoint as engine model files:

  export.py RUN/last.pt OUT_PREFIX                  ->  OUT_PREFIX-f32.bin and OUT_PREFIX-f16.bin
  export.py CKPT1 CKPT2 [CKPT...] OUT_PREFIX        ->  the same of their averaged weights

Averaging checkpoints saved along the end of one run (the same network, learning rate decaying)
smooths the last steps' noise out of the weights; the running statistics of batch norm are
averaged too, and the rest (step counts, arguments) are the last checkpoint's.
"""

import argparse
import sys

import train  # first: its thread and allocator settings must precede torch's start
import torch  # noqa: E402


def averaged(states):
    """The element-wise mean of same-shaped state dicts; integer entries are the last one's (one dict
    comes back as it is: float32 survives the float64 sum exactly)."""
    keys = states[-1].keys()
    for s in states:
        if s.keys() != keys or any(s[k].shape != states[-1][k].shape for k in keys):
            raise ValueError("checkpoints of different networks cannot be averaged")
    out = {}
    for k in keys:
        last = states[-1][k]
        if last.is_floating_point():
            out[k] = (sum(s[k].double() for s in states) / len(states)).to(last.dtype)
        else:
            out[k] = last.clone()
    return out


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("checkpoints", nargs="+", metavar="CKPT")
    ap.add_argument("out_prefix")
    a = ap.parse_args(argv)
    cks = [torch.load(p) for p in a.checkpoints]
    ck = cks[-1]
    args = argparse.Namespace(**ck["args"])
    m = train.build_model(args, train.make_vocab(args))
    try:
        m.load_state_dict(averaged([c["model"] for c in cks]))
    except (ValueError, RuntimeError) as e:
        print("export: %s" % e, file=sys.stderr)
        return 1
    m.eval()
    for ftype, suffix in ((0, "-f32.bin"), (1, "-f16.bin")):
        m.write(a.out_prefix + suffix, ftype)
    steps = ", ".join(str(c["step"]) for c in cks)
    print("export: step%s %s written to %s-f32.bin and -f16.bin" %
          ("s" if len(cks) > 1 else "", steps, a.out_prefix))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
