"""The token-and-duration transducer loss, from its definition.

The lattice has nodes (t, u): t encoder frames consumed (0 ... T), u labels emitted (0 ... U). From a
node with t < T the model emits either label u+1 or blank, together with a duration d from the
duration table, and moves to (t + d, u + 1) or (t + d, u). Blank never takes duration 0 (it would
not move). A path ends when it reaches t = T exactly, with all U labels emitted: the probability of
the labels is the sum over paths of the product of their arc probabilities, each arc's being
P(token | t, u) * P(d | t, u). The loss is minus its logarithm.

The forward recursion runs over frames; within a frame, label arcs of duration 0 form a chain over u,
which is summed at once with a cumulative log-sum-exp. Everything is vectorised over the batch and
the labels, and autograd gives the gradient.
"""

import torch
import torch.utils.checkpoint

NEG = -1e4  # log of a probability that is zero in practice, finite so that gradients stay finite


def lattice_log_likelihood(label_arcs, blank_arcs, durations, frame_lengths, label_lengths):
    """Log of the sum over paths, for arc log-weights given per node and duration.

    label_arcs (B, T, U, n_durations): log-weight of emitting label u+1 at node (t, u) with the
    duration of index j; blank_arcs (B, T, U+1, n_durations): the same for blank. durations: the
    table (non-negative ints). frame_lengths (B,), label_lengths (B,). Returns (B,) log-likelihoods.
    """
    bsz, t_max, u1 = blank_arcs.shape[:3]
    dev, dt = blank_arcs.device, blank_arcs.dtype
    j0 = [j for j, d in enumerate(durations) if d == 0]
    moving = [(j, d) for j, d in enumerate(durations) if d > 0]
    start = torch.full((bsz, u1), NEG, dtype=dt, device=dev)
    start[:, 0] = 0.0
    alphas = []   # alpha[t] for t < T: every path prefix ending at (t, u)
    arrivals = []  # arrivals[t]: paths arriving at frame t from earlier frames (before the duration-0 chain)
    pad = torch.full((bsz, 1), NEG, dtype=dt, device=dev)
    for t in range(t_max + 1):
        terms = [start] if t == 0 else []
        for j, d in moving:
            if t - d < 0:
                continue
            prev = alphas[t - d]
            terms.append(prev + blank_arcs[:, t - d, :, j])
            terms.append(torch.cat([pad, prev[:, :-1] + label_arcs[:, t - d, :, j]], dim=1))
        a = torch.logsumexp(torch.stack(terms), dim=0) if terms else torch.full((bsz, u1), NEG, dtype=dt, device=dev)
        arrivals.append(a)
        if t == t_max:
            break
        if j0:
            # alpha(t, u) = logsumexp over u' <= u of a(t, u') + sum of the chain's label arcs u' ... u-1
            chain = torch.cat([torch.zeros((bsz, 1), dtype=dt, device=dev),
                               torch.cumsum(label_arcs[:, t, :, j0[0]], dim=1)], dim=1)
            a = chain + torch.logcumsumexp(a - chain, dim=1)
        alphas.append(a)
    final = torch.stack(arrivals, dim=1)  # (B, T+1, U+1)
    idx = torch.arange(bsz, device=dev)
    return final[idx, frame_lengths.long(), label_lengths.long()]


def tdt_arcs(token_log_probs, duration_log_probs, labels, blank, durations):
    """Arc log-weights of the TDT lattice.

    token_log_probs (B, T, U+1, V+1) over tokens with blank among them; duration_log_probs
    (B, T, U+1, n_durations); labels (B, U) (values past a label length are ignored).
    """
    return arcs(label_token_log_probs(token_log_probs, labels), token_log_probs[..., blank:blank + 1],
                duration_log_probs, durations)


def label_token_log_probs(token_scores, labels):
    """(B, T, U, 1): the score of label u+1 at each node (t, u) of (B, T, U+1, V+1) scores."""
    u = labels.shape[1]
    return token_scores[:, :, :u, :].gather(3, labels[:, None, :, None].expand(-1, token_scores.shape[1], -1, 1).long())


def arcs(label_lp, blank_lp, duration_log_probs, durations):
    """Arc log-weights from the label's and blank's log-probabilities at each node ((B, T, U, 1) and
    (B, T, U+1, 1)) and the durations' ((B, T, U+1, n_durations))."""
    label_arcs = label_lp + duration_log_probs[:, :, :label_lp.shape[2], :]
    blank_arcs = blank_lp + duration_log_probs
    no_move = torch.tensor([d == 0 for d in durations], device=blank_arcs.device)
    blank_arcs = blank_arcs.masked_fill(no_move, NEG)
    return label_arcs, blank_arcs


def tdt_loss(token_log_probs, duration_log_probs, labels, frame_lengths, label_lengths, blank, durations,
             reduction="mean_label"):
    """Minus the log-probability of the labels under the TDT lattice.

    reduction: "none" (B,), "sum", or "mean_label" (the sum divided by the number of labels, at least
    one per utterance)."""
    label_arcs, blank_arcs = tdt_arcs(token_log_probs, duration_log_probs, labels, blank, durations)
    return reduce(-lattice_log_likelihood(label_arcs, blank_arcs, durations, frame_lengths, label_lengths),
                  label_lengths, reduction)


def chunked_arcs(joint, enc, pred, labels, blank, durations, max_cells=40000):
    """Arc log-weights of the lattice without keeping the joint network's output for all nodes at
    once: joint(enc_part, pred) -> logits (B, t, U+1, V+1+n_durations) runs over stretches of
    frames holding at most max_cells nodes, each recomputed in the backward pass (checkpointing),
    and only the label's, blank's and durations' log-probabilities of each node are kept (the
    token log-probabilities as logit minus the log-sum-exp of the token logits). The whole joint
    output of a batch of long sentences took gigabytes."""
    b, t_max, u1 = enc.shape[0], enc.shape[1], pred.shape[1]
    step = max(1, max_cells // max(1, b * u1))

    def part(e, p):
        logits = joint(e, p)
        tok = logits[..., :blank + 1]
        lse = torch.logsumexp(tok, dim=-1, keepdim=True)
        return (label_token_log_probs(tok, labels) - lse[:, :, :labels.shape[1]], tok[..., blank:blank + 1] - lse,
                torch.log_softmax(logits[..., blank + 1:], dim=-1))
    outs = [torch.utils.checkpoint.checkpoint(part, enc[:, s:s + step], pred, use_reentrant=False)
            for s in range(0, t_max, step)]
    lab, blank_lp, dur = (torch.cat([o[i] for o in outs], dim=1) for i in range(3))
    return arcs(lab, blank_lp, dur, durations)


def reduce(nll, label_lengths, reduction):
    if reduction == "none":
        return nll
    if reduction == "sum":
        return nll.sum()
    return nll.sum() / label_lengths.clamp(min=1).sum()
