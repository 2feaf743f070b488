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
    u = labels.shape[1]
    lab = token_log_probs[:, :, :u, :].gather(3, labels[:, None, :, None].expand(-1, token_log_probs.shape[1], -1, 1).long())
    label_arcs = lab + duration_log_probs[:, :, :u, :]
    blank_arcs = token_log_probs[..., blank:blank + 1] + duration_log_probs
    no_move = torch.tensor([d == 0 for d in durations], device=blank_arcs.device)
    blank_arcs = blank_arcs.masked_fill(no_move, NEG)
    return label_arcs, blank_arcs


def tdt_loss(token_log_probs, duration_log_probs, labels, frame_lengths, label_lengths, blank, durations,
             reduction="mean_label"):
    """Minus the log-probability of the labels under the TDT lattice.

    reduction: "none" (B,), "sum", or "mean_label" (the sum divided by the number of labels, at least
    one per utterance)."""
    label_arcs, blank_arcs = tdt_arcs(token_log_probs, duration_log_probs, labels, blank, durations)
    nll = -lattice_log_likelihood(label_arcs, blank_arcs, durations, frame_lengths, label_lengths)
    if reduction == "none":
        return nll
    if reduction == "sum":
        return nll.sum()
    return nll.sum() / label_lengths.clamp(min=1).sum()
