#!/usr/bin/python3
"""Writes a training checkpoint as engine model files:

  export.py RUN/last.pt OUT_PREFIX     ->  OUT_PREFIX-f32.bin and OUT_PREFIX-f16.bin
"""

import argparse
import sys

import train  # first: its thread and allocator settings must precede torch's start
import torch  # noqa: E402


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("checkpoint")
    ap.add_argument("out_prefix")
    a = ap.parse_args(argv)
    ck = torch.load(a.checkpoint)
    args = argparse.Namespace(**ck["args"])
    m = train.build_model(args, train.make_vocab(args))
    m.load_state_dict(ck["model"])
    m.eval()
    for ftype, suffix in ((0, "-f32.bin"), (1, "-f16.bin")):
        m.write(a.out_prefix + suffix, ftype)
    print("export: step %d written to %s-f32.bin and -f16.bin" % (ck["step"], a.out_prefix))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
