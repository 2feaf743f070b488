#!/usr/bin/python3
"""Makes random Parakeet models decisive, so that an engine and the numpy reference cannot pick
different tokens or durations because of rounding.

Greedy decoding takes the best token among the token outputs and the best duration among the
duration outputs of the joint network. Multiplying the token rows of the joint output layer (weight
and bias) by one positive gain, and the duration rows by another, leaves both choices unchanged at
every step, so the greedy path stays exactly the same while every gap between the best and the
second-best score grows by its gain. Adding a constant to the duration biases changes no choice
either; it balances the two parts of the shared log-softmax so that the chosen scores stay far from
float32 underflow in the engine's log(softmax).

So the path of a scenario is measured once with the reference, the gains are set to lift the
smallest gaps to a wanted margin, and the result is measured again on the model as written (f16
weights are re-rounded there).

Random encoders give frames that differ little from their mean, and a random joint network then
emits the same token at every frame; `condition` first centres and widens the encoder projection of
the joint network and biases blank, so that runs mix blanks and varied tokens.
"""

import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import parakeet_format as pf  # noqa: E402
import parakeet_reference as pr  # noqa: E402

NET_W = "joint.joint_net.2.weight"
NET_B = "joint.joint_net.2.bias"
ENC_W = "joint.enc.weight"
ENC_B = "joint.enc.bias"
# Chosen log-probabilities must stay above this (float32 exp underflows near -87).
LOWEST_CHOSEN_LOGPROB = -30.0


class NotDecisive(Exception):
    pass


def _get(model_file, name):
    r = model_file.record(name)
    return np.asarray(pf.decode_array(r.data, r.ttype, r.dims), dtype=np.float64), r


def _put(record, array):
    record.data = pf.encode_array(np.asarray(array, dtype=np.float32), record.ttype)


def _n_vocab(model_file):
    return len(model_file.vocab)


def reshape_joint_output(model_file, token_gain=1.0, duration_gain=1.0, blank_bias=0.0, duration_bias=0.0):
    """Adds blank_bias to the blank logit, scales the token rows by token_gain and the duration rows
    by duration_gain, then adds duration_bias to every duration logit."""
    w, rw = _get(model_file, NET_W)
    b, rb = _get(model_file, NET_B)
    nt = _n_vocab(model_file) + 1
    w, b = w.copy(), b.copy()
    b[nt - 1] += blank_bias
    w[:nt] *= token_gain
    b[:nt] *= token_gain
    w[nt:] *= duration_gain
    b[nt:] = b[nt:] * duration_gain + duration_bias
    _put(rw, w)
    _put(rb, b)


def condition(model_file, probe_mel, enc_spread=3.0, blank_share=0.4):
    """Centres the joint network's encoder projection on the probe's mean frame, scales its spread
    over frames to enc_spread, and biases blank to be the best token at about blank_share of the
    probe's frames."""
    model = pr.from_model_file(model_file)
    e = pr.encode(model, probe_mel, probe_mel.shape[0])
    mu = e.mean(axis=0)
    w, rw = _get(model_file, ENC_W)
    b, rb = _get(model_file, ENC_B)
    spread = (w @ (e - mu).T).std(axis=1).mean()
    g = enc_spread / max(spread, 1e-12)
    _put(rw, g * w)
    _put(rb, b - g * (w @ mu))
    model = pr.from_model_file(model_file)
    dec = pr.DecoderState(model)
    pr.predict(model, dec, model.blank)
    gaps = []
    for frame in e:
        lp = pr.joint(model, frame, dec.pred)
        gaps.append(lp[:model.blank].max() - lp[model.blank])
    reshape_joint_output(model_file, blank_bias=float(np.quantile(gaps, blank_share)))


def run_scenario(run):
    """A scenario from run(model, state), which drives the reference's runs on a fresh state; the
    scenario returns the joint-step records."""
    def scenario(model):
        st = pr.State(model)
        run(model, st)
        return st.steps
    return scenario


def measure(model_file, scenario):
    """(smallest token margin, smallest duration margin, lowest chosen log-probability, steps)."""
    steps = scenario(pr.from_model_file(model_file))
    if not steps:
        return math.inf, math.inf, 0.0, steps
    tm, dm = pr.min_margins(steps)
    low = min(min(s["lp_token"], s["lp_duration"]) for s in steps)
    return tm, dm, low, steps


def make_decisive(model_file, scenario, want_margin=0.1, max_gain=100.0, lowest_logprob=LOWEST_CHOSEN_LOGPROB):
    """Rewrites model_file in place so that all of scenario's joint steps have token and duration
    margins of at least want_margin. Returns a dict of the gains and the margins reached; raises
    NotDecisive when that needs a gain above max_gain or pushes a chosen log-probability below
    lowest_logprob."""
    tm, dm, _, steps = measure(model_file, scenario)
    if not steps:
        return {"steps": 0}
    if tm <= 0.0 or dm <= 0.0:
        raise NotDecisive("a joint step has a tie")
    gt = max(1.0, 1.25 * want_margin / tm)
    gd = max(1.0, 1.25 * want_margin / dm)
    if max(gt, gd) > max_gain:
        raise NotDecisive("gain %.3g needed (margins %.3g, %.3g)" % (max(gt, gd), tm, dm))
    reshape_joint_output(model_file, gt, gd)
    _, _, _, steps = measure(model_file, scenario)
    diff = np.median([s["lp_token"] - s["lp_duration"] for s in steps])
    reshape_joint_output(model_file, duration_bias=float(diff))
    tm2, dm2, low, steps = measure(model_file, scenario)
    if min(tm2, dm2) < want_margin or low < lowest_logprob:
        raise NotDecisive("margins %.3g, %.3g and lowest chosen log-probability %.3g after gains %.3g, %.3g"
                          % (tm2, dm2, low, gt, gd))
    return {"token_gain": gt, "duration_gain": gd, "token_margin": tm2, "duration_margin": dm2,
            "lowest_chosen_logprob": low, "steps": len(steps)}


def probe_features(n_mels, n_frames=400, seed=12345):
    """Smooth random features of the kind the front end produces (zero mean, unit deviation per band)."""
    rng = np.random.default_rng(seed)
    x = np.cumsum(rng.standard_normal((n_frames + 8, n_mels)), axis=0)
    x = x[8:] - x[:-8]
    x = (x - x.mean(axis=0)) / x.std(axis=0)
    return x.astype(np.float32)


def decisive_model(hparams, scenario, seeds=range(40), window_length=400, want_margin=0.1,
                   blank_share=0.4, enc_spread=3.0, probe_mel=None, durations=None,
                   lowest_logprob=LOWEST_CHOSEN_LOGPROB):
    """The first seed whose model can be made decisive for scenario: (ModelFile, seed, info).
    probe_mel (features like the scenario's) conditions the joint network; by default smooth noise."""
    last = None
    for seed in seeds:
        mf = pf.make_model(hparams, seed=seed, window_length=window_length, durations=durations)
        if probe_mel is None:
            probe_mel = probe_features(mf.header[pf.HPARAM_NAMES.index("n_mels")])
        condition(mf, probe_mel, enc_spread, blank_share)
        try:
            return mf, seed, make_decisive(mf, scenario, want_margin, lowest_logprob=lowest_logprob)
        except NotDecisive as e:
            last = e
    raise NotDecisive("no seed worked: %s" % last)
