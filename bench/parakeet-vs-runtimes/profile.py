#!/usr/bin/python3
"""Where the engine's encoder time goes: every node of one warm encoder graph timed on its own
(bench_parakeet_engine --profile), summed by kind of work, with the GFLOP/s of the products.

Run alone, each node pays one back-end call more than inside the whole graph (threads are started and
joined for it); that fixed cost, the median time of the nodes that do nothing (views), is taken off
every node, and the report gives it with the sum, next to the encoder time of an unprofiled run.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import compare  # noqa: E402
import parakeet_standard  # noqa: E402  (on compare's path)

NO_OPS = {"VIEW", "RESHAPE", "PERMUTE", "TRANSPOSE", "NONE"}
GROUPS = [
    ({"NORM"}, "layer norm"),
    ({"SOFT_MAX"}, "softmax"),
    ({"SSM_CONV"}, "depthwise time convolution"),
    ({"ADD", "MUL", "SUB", "DIV", "SCALE", "SQRT"}, "add, mul, sub, div, scale, sqrt"),
    ({"SILU", "SIGMOID", "RELU"}, "activations"),
    ({"CONT", "CPY", "DUP"}, "copies (cont, cpy)"),
    ({"PAD", "ROLL", "CONCAT", "PAD_REFLECT_1D"}, "pad, roll, concat"),
    ({"SIN", "COS", "REPEAT"}, "positional embedding"),
    (NO_OPS, "views (no work)"),
]


def is_layer_norm(node):
    """Our layer norm: a custom node whose second source is one row (the norm's weights)."""
    b = node.get("b_ne")
    return node["op"] == "CUSTOM" and bool(b) and all(n == 1 for n in b[1:])


def kind(node, in_pre_encode):
    op = node["op"]
    if in_pre_encode:
        return "pre-encode: " + op.lower()
    if op == "CUSTOM" and "_conv_dw" in node["node"]:
        return "depthwise time convolution and its batch norm"
    if op == "CUSTOM" and "_attn_probs" in node["node"]:
        return "softmax (with the sum of the scores)"
    if is_layer_norm(node):
        return "layer norm"
    if op == "CUSTOM":
        # Our packed kernels: the activations quantized for q8_0 weights or rounded for bf16 ones,
        # products of two activations per head (the first a view of heads), and weight products (the
        # packed weight is not a graph source; a second source is the residual).
        if node.get("type") == "i8":
            return "packed: activations quantized for q8_0"
        if node.get("type") == "bf16":
            return "packed: activations rounded for bf16"
        return "packed: attention products" if node["a_ne"][2] > 1 else "packed: weight products"
    if op == "MUL_MAT":
        if node.get("a_weight"):
            return "weight products (%s)" % node["a_type"]
        strided = not (node.get("a_cont") and node.get("b_cont"))
        return "attention products, %s" % ("strided operand" if strided else "contiguous")
    for ops, name in GROUPS:
        if op in ops:
            return name
    return op.lower()


def q8_bytes_per_input(kernels):
    """Bytes per input of a token's activations as the q8_0 kernel that ran quantized them: AVX2 keeps
    16-bit values and a scale per 32, AVX-512 VNNI bytes and 8 bytes per 32."""
    return 2 + 4 / 32 if "avx2 q8_0" in (kernels or {}).get("kernels", {}) else 1 + 8 / 32


def flop(node, q8_bytes):
    ne = node["ne"]
    if node["op"] == "CUSTOM" and node.get("type") not in ("i8", "bf16") and not is_layer_norm(node) and not any(
            n in node["node"] for n in ("_conv_dw", "_attn_probs")):
        if node["a_type"] == "i8":
            return 2.0 * node["a_ne"][0] / ne[1] / q8_bytes * ne[0] * ne[1]
        return 2.0 * node["a_ne"][0] * ne[0] * ne[1] * ne[2] * ne[3]
    if node["op"] != "MUL_MAT":
        return 0
    return 2.0 * node["a_ne"][0] * ne[0] * ne[1] * ne[2] * ne[3]


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True)
    ap.add_argument("--types", nargs="+", default=["f32"], help="weight types (f32, f16, bf16, q8_0)")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--seconds", type=int, default=40)
    ap.add_argument("--top", type=int, default=8, help="also list the N slowest nodes")
    args = ap.parse_args(argv)
    exe = os.path.join(args.build, "bench", "parakeet-vs-runtimes", "bench_parakeet_engine")
    env = dict(os.environ, OMP_NUM_THREADS=str(args.threads))
    print("machine: %s" % compare.uptime())
    with tempfile.TemporaryDirectory() as tmp:
        audio = compare.write_audio(tmp, [args.seconds])[args.seconds]
        for wtype in args.types:
            model = parakeet_standard.ensure_model(wtype)
            plain = subprocess.run([exe, model, str(args.threads), "1", audio], check=True, capture_output=True,
                                   text=True, env=env).stdout
            lines = [json.loads(line) for line in plain.splitlines() if line.startswith("{")]
            plain = next(x for x in lines if "audio" in x)
            q8_bytes = q8_bytes_per_input(next((x for x in lines if "kernels" in x), None))
            out = subprocess.run([exe, "--profile", model, str(args.threads), "1", audio], check=True,
                                 capture_output=True, text=True, env=env).stdout
            nodes = [json.loads(line) for line in out.splitlines()]
            overhead = statistics.median(n["us"] for n in nodes if n["op"] in NO_OPS)
            sums, counts, flops = {}, {}, {}
            in_pre = True
            for n in nodes:
                k = kind(n, in_pre)
                if n["node"] == "pre_enc_out":
                    in_pre = False
                us = max(0.0, n["us"] - overhead)
                n["net_us"] = us
                sums[k] = sums.get(k, 0.0) + us
                counts[k] = counts.get(k, 0) + 1
                flops[k] = flops.get(k, 0.0) + flop(n, q8_bytes)
            total = sum(sums.values())
            raw = sum(n["us"] for n in nodes)
            print("\n%s weights, %d threads, %d s of audio: %d nodes; unprofiled encoder %.0f ms; profiled sum %.0f ms,"
                  " less %.0f us per node = %.0f ms" % (wtype, args.threads, args.seconds, len(nodes),
                                                        1000 * plain["encoder_s"], raw / 1000, overhead, total / 1000))
            print("| kind of work | nodes | ms | share | GFLOP | GFLOP/s |")
            print("|---|---|---|---|---|---|")
            for k in sorted(sums, key=lambda k: -sums[k]):
                g = flops[k] / 1e9
                rate = "%.0f" % (g / (sums[k] / 1e6)) if g and sums[k] else "-"
                print("| %s | %d | %.1f | %.1f%% | %s | %s |" % (k, counts[k], sums[k] / 1000, 100 * sums[k] / total,
                                                                  "%.1f" % g if g else "-", rate))
            print("slowest nodes:")
            for n in sorted(nodes, key=lambda n: -n["net_us"])[:args.top]:
                print("  %-34s %-9s %8.2f ms  %s <- %s %s, %s" % (
                    n["node"] or "(unnamed)", n["op"], n["net_us"] / 1000, n["ne"], n.get("a_type", ""),
                    n.get("a_ne", ""), n.get("b_ne", "")))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
