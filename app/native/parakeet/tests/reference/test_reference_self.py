#!/usr/bin/python3
"""Checks of the numpy Parakeet reference on its own: the two descriptions of each attention form
agree, the windowed form equals full attention where its window covers every key, masked keys have
no influence, the chunk and one-shot paths agree, and the decoding, refinement and rendering rules
hold on chosen scores."""

import os
import sys
import unittest

import numpy as np

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))

import parakeet_decisive as dc  # noqa: E402
import parakeet_format as pf  # noqa: E402
import parakeet_reference as pr  # noqa: E402

M = pr.MARKER


def tiny_model(seed=0, **hp):
    return pr.from_model_file(pf.make_model(hp, seed=seed))


def random_heads(rng, n_head, t, d, r):
    q, k, v = (rng.standard_normal((n_head, t, d)) for _ in range(3))
    u, vb = rng.standard_normal((2, n_head, d))
    p = rng.standard_normal((n_head, r, d))
    return q, k, v, p, u, vb


class Attention(unittest.TestCase):
    def test_rel_shift_recipe_gives_distance_q_minus_k(self):
        rng = np.random.default_rng(1)
        for t in (1, 2, 5, 64):
            b = rng.standard_normal((t, 2 * t - 1))
            qi, ki = np.arange(t)[:, None], np.arange(t)[None, :]
            np.testing.assert_array_equal(pr.rel_shift(b), b[qi, t - 1 - qi + ki])

    def test_blocked_windowed_layout_equals_band_formula(self):
        rng = np.random.default_rng(2)
        for t, m in ((1, 1), (7, 7), (256, 256), (257, 200), (700, 650), (1000, 1000)):
            with self.subTest(t=t, m=m):
                args = random_heads(rng, 2, t, 4, pr.WINDOW_POSITIONS)
                np.testing.assert_allclose(pr.attention_windowed_blocked(*args, m),
                                           pr.attention_windowed(*args, m, block=97), atol=1e-12)

    def test_windowed_equals_full_when_window_covers_all_keys(self):
        model = tiny_model(n_audio_layer=2)
        mel = dc.probe_features(model.hp["n_mels"], 1032)
        for n_frames, n_len_org in ((8, 8), (100, 100), (1032, 1032), (1032, 700)):
            with self.subTest(n_frames=n_frames, n_len_org=n_len_org):
                full = pr.encode(model, mel, n_frames, n_len_org, attention="full")
                windowed = pr.encode(model, mel, n_frames, n_len_org, attention="windowed")
                self.assertEqual(full.shape[0], pr.encoder_frames(n_frames))
                np.testing.assert_allclose(windowed, full, atol=1e-10)

    def test_windowed_differs_from_full_beyond_the_window(self):
        model = tiny_model(n_audio_layer=1)
        mel = dc.probe_features(model.hp["n_mels"], 8 * 300)
        full = pr.encode(model, mel, mel.shape[0], attention="full")
        windowed = pr.encode(model, mel, mel.shape[0], attention="windowed")
        self.assertGreater(np.abs(full - windowed).max(), 1e-6)

    def test_masked_keys_have_no_influence(self):
        rng = np.random.default_rng(3)
        for t, m, windowed in ((10, 6, False), (10, 10, False), (300, 170, True), (300, 1, True)):
            with self.subTest(t=t, m=m, windowed=windowed):
                r = pr.WINDOW_POSITIONS if windowed else 2 * t - 1
                q, k, v, p, u, vb = random_heads(rng, 2, t, 4, r)
                fn = pr.attention_windowed if windowed else pr.attention_full
                k2, v2 = k.copy(), v.copy()
                k2[:, m:] += 100.0
                v2[:, m:] -= 50.0
                # A band row whose keys are all masked is uniform over them; every other row must
                # ignore the masked keys.
                seen = m + pr.WINDOW_HALF if windowed else t
                np.testing.assert_allclose(fn(q, k2, v2, p, u, vb, m)[:, :seen], fn(q, k, v, p, u, vb, m)[:, :seen],
                                           atol=1e-12)

    def test_fully_masked_band_row_is_uniform(self):
        rng = np.random.default_rng(4)
        q, k, v, p, u, vb = random_heads(rng, 1, 400, 4, pr.WINDOW_POSITIONS)
        out = pr.attention_windowed(q, k, v, p, u, vb, 10)
        # Query 300 sees keys 172 ... 428, all masked: the mean over the band's real and zero keys.
        expected = v[0, 172:400].sum(axis=0) / pr.WINDOW_POSITIONS
        np.testing.assert_allclose(out[0, 300], expected, atol=1e-12)


class Shapes(unittest.TestCase):
    def test_encoder_frames(self):
        for n, t in ((1, 1), (8, 1), (9, 2), (16, 2), (17, 3), (1000, 125), (65537, 8193)):
            self.assertEqual(pr.encoder_frames(n), t)

    def test_rel_positions(self):
        np.testing.assert_array_equal(pr.rel_positions(5), [2, 1, 0, -1, -2])
        r = pr.rel_positions(pr.WINDOW_POSITIONS)
        self.assertEqual((r[0], r[128], r[-1]), (128, 0, -128))

    def test_pos_emb_interleaves_sin_and_cos(self):
        pe = pr.pos_emb(8, 3)
        np.testing.assert_allclose(pe[0, 0::2], np.sin(pr.pos_freqs(8).astype(np.float64)), rtol=1e-6)
        np.testing.assert_allclose(pe[1], [0, 1, 0, 1, 0, 1, 0, 1])

    def test_joint_log_probabilities_normalise_over_all_outputs(self):
        model = tiny_model()
        dec = pr.DecoderState(model)
        pr.predict(model, dec, model.blank)
        lp = pr.joint(model, np.ones(model.hp["n_audio_state"]), dec.pred)
        self.assertEqual(lp.size, model.blank + 1 + model.hp["n_tdt_durations"])
        self.assertAlmostEqual(np.exp(lp).sum(), 1.0, places=12)

    def test_prediction_state_carries_over(self):
        for layers in (1, 2):
            model = tiny_model(n_pred_layers=layers)
            dec = pr.DecoderState(model)
            pr.predict(model, dec, 3)
            first = dec.pred.copy()
            pr.predict(model, dec, 3)
            self.assertGreater(np.abs(dec.pred - first).max(), 1e-6)


def scripted_joint(model, script):
    """A joint network that returns, at its n-th call, token script[n][0] and duration index
    script[n][1] as the winners (other scores far below); beyond the script, blank with duration 4."""
    calls = []
    nt = model.blank + 1

    def fn(m, t, enc_frame, pred):
        n = len(calls)
        calls.append(t)
        tok, dur = script[n] if n < len(script) else (model.blank, len(model.durations) - 1)
        lp = np.full(nt + len(model.durations), -20.0)
        lp[tok] = -1.0
        lp[nt + dur] = -2.0
        return lp
    return fn, calls


class Decoding(unittest.TestCase):
    def setUp(self):
        self.model = tiny_model()
        self.b = self.model.blank

    def decode(self, script, n_frames):
        fn, calls = scripted_joint(self.model, script)
        history, data = [], []
        pr.decode(self.model, np.zeros((n_frames, self.model.hp["n_audio_state"])), pr.DecoderState(self.model),
                  history, data, joint_fn=fn)
        return calls, history, data

    def test_blank_advances_by_duration_at_least_one(self):
        for dur_idx, step in ((0, 1), (1, 1), (2, 2), (4, 4)):
            with self.subTest(dur_idx=dur_idx):
                calls, _, _ = self.decode([(self.b, dur_idx)] * 3, 20)
                self.assertEqual(calls[:3], [0, step, 2 * step])

    def test_token_durations_and_times(self):
        calls, history, data = self.decode([(self.b, 4), (self.b, 4), (self.b, 4), (7, 2), (8, 0)], 20)
        self.assertEqual(history[:2], [7, 8])
        self.assertEqual(calls[:6], [0, 4, 8, 12, 14, 14])
        self.assertEqual((data[0]["t0"], data[0]["t1"], data[0]["frame"], data[0]["duration"]), (96, 112, 12, 2))
        self.assertEqual((data[1]["t0"], data[1]["t1"]), (112, 112))

    def test_at_most_n_max_tokens_per_frame(self):
        n_max = self.model.hp["n_max_tokens"]
        calls, history, _ = self.decode([(5, 0)] * (n_max + 3), 3)
        self.assertEqual(calls[:n_max + 1], [0] * n_max + [1])
        self.assertEqual(len(history), n_max + 3)

    def test_ties_choose_the_lower_index(self):
        lp = np.array([-1.0, -0.5, -0.5, -3.0])
        self.assertEqual(pr.pick(lp), 1)
        self.assertEqual(pr.pick(np.full(4, -np.inf)), 0)

    def test_probability_is_renormalised_over_tokens(self):
        _, _, data = self.decode([(3, 1)], 1)
        nt = self.b + 1
        expected = np.exp(-1.0) / (np.exp(-1.0) + (nt - 1) * np.exp(-20.0))
        self.assertAlmostEqual(data[0]["p"], expected, places=12)
        self.assertEqual(data[0]["plog"], -1.0)

    def test_word_start(self):
        for piece, expected in ((M + "the", True), ("_x", True), ("a" + M, False), ("abc", False), ("", False)):
            self.assertEqual(pr.word_start(piece), expected, piece)


class Text(unittest.TestCase):
    def test_piece_to_text(self):
        cases = [
            (M + "hello", False, " hello"), (M + "hello", True, "hello"),
            (M + M + "a", False, "  a"), (M + M + "a", True, " a"),
            (M, True, ""), (M, False, " "), ("a" + M + "b", True, "a b"),
            ("abc", False, "abc"), ("_x", True, "_x"),
            ("<s>", False, ""), ("</s>", True, ""), ("<unk>", False, ""), ("[BLANK]", False, ""),
        ]
        for piece, first, text in cases:
            self.assertEqual(pr.piece_to_text(piece, first), text.encode(), (piece, first))

    def refined(self, pieces, times):
        model = pr.Model(pf.SMALL_HPARAMS, {}, None, None, [0], pieces)
        toks = [{"id": i, "t0": a, "t1": b} for i, (a, b) in enumerate(times)]
        pr.refine_timestamps_tdt(model, toks)
        return [(t["t0"], t["t1"]) for t in toks]

    def test_refinement(self):
        cases = [
            ([M + "hi", ",", M + "you"], [(0, 8), (16, 24), (24, 40)], [(0, 8), (8, 8), (24, 40)]),
            ([".", M + "a"], [(8, 16), (16, 24)], [(8, 16), (16, 24)]),
            ([M + "a", M + "?", "_!", "ab"], [(0, 8), (8, 16), (16, 24), (24, 32)],
             [(0, 8), (8, 8), (8, 8), (24, 32)]),
            ([M + "a", "", ","], [(0, 8), (8, 16), (16, 24)], [(0, 8), (8, 16), (16, 16)]),
            ([M + "a", ",,", M], [(0, 8), (8, 16), (16, 24)], [(0, 8), (8, 16), (16, 24)]),
        ]
        for pieces, times, expected in cases:
            self.assertEqual(self.refined(pieces, times), expected, pieces)


def decisive(hp, n_frames, seed=7):
    mel = dc.probe_features(hp.get("n_mels", pf.SMALL_HPARAMS["n_mels"]), n_frames, seed=seed)

    def run(model, st):
        st.set_mel(mel)
        pr.full(model, st, pr.default_params())
    mf, _, _ = dc.decisive_model(hp, dc.run_scenario(run))
    return mf, mel


class Decisive(unittest.TestCase):
    def test_gains_keep_the_greedy_path_and_widen_the_margins(self):
        mel = dc.probe_features(pf.SMALL_HPARAMS["n_mels"], 500, seed=3)

        def scenario(model):
            st = pr.State(model)
            st.set_mel(mel)
            pr.full(model, st, pr.default_params())
            return st.steps
        mf, seed, info = dc.decisive_model({}, scenario, want_margin=0.3, probe_mel=mel)
        plain = pf.make_model({}, seed=seed)
        dc.condition(plain, mel)
        before = scenario(pr.from_model_file(plain))
        after = scenario(pr.from_model_file(mf))
        path = lambda steps: [(s["frame"], s["id"], s["duration_idx"]) for s in steps]
        self.assertEqual(path(after), path(before))
        self.assertGreater(len(set(s["id"] for s in after)), 2)
        self.assertGreaterEqual(min(pr.min_margins(after)), 0.3)
        self.assertGreaterEqual(min(min(s["lp_token"], s["lp_duration"]) for s in after), dc.LOWEST_CHOSEN_LOGPROB)
        self.assertLess(min(pr.min_margins(before)), 0.3)


class Runs(unittest.TestCase):
    def test_one_shot_and_chunk_paths_agree(self):
        mf, mel = decisive({"n_audio_ctx": 1000}, 300)
        chunked = pr.from_model_file(mf)
        mf.header[pf.HPARAM_NAMES.index("n_audio_ctx")] = 100
        one_shot = pr.from_model_file(mf)
        results = []
        for model in (chunked, one_shot):
            st = pr.State(model)
            st.set_mel(mel)
            pr.full(model, st, pr.default_params())
            results.append(st)
        a, b = results
        self.assertTrue(a.segments)
        self.assertEqual(a.segments[0]["text"], b.segments[0]["text"])
        self.assertEqual(a.segments[0]["tokens"], b.segments[0]["tokens"])
        self.assertEqual((a.segments[0]["t1"], b.segments[0]["t1"]), (300, pr.encoder_frames(300)))

    def test_chunk_writes_back_its_frame_count_and_full_does_not(self):
        model = tiny_model()
        st = pr.State(model)
        st.set_mel(dc.probe_features(model.hp["n_mels"], 50))
        params = pr.default_params()
        pr.full(model, st, params)
        self.assertEqual(params["n_chunk_frames"], 0)
        pr.chunk(model, st, params)
        self.assertEqual(params["n_chunk_frames"], 50)

    def test_second_chunk_without_reset_continues(self):
        mf, mel = decisive({}, 400)
        model = pr.from_model_file(mf)
        st = pr.State(model)
        params = pr.default_params()
        params["reset_state"] = False
        st.set_mel(mel[:200])
        pr.chunk(model, st, params)
        h0 = len(st.history)
        self.assertGreater(h0, 0)
        st.set_mel(mel[200:])
        pr.chunk(model, st, params)
        self.assertEqual(len(st.segments), 2)
        seg = st.segments[1]
        self.assertEqual([t["id"] for t in seg["tokens"]], st.history[h0:])
        first = model.piece(st.history[h0])
        if first.startswith(M):
            self.assertTrue(seg["text"].startswith(" "))


if __name__ == "__main__":
    unittest.main()
