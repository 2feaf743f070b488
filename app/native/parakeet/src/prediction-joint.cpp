/*
 * Builds and runs the decoder's two ggml graphs on the state's decode scheduler. parakeet_predict
 * feeds a token through the LSTM layers and overwrites the hidden and cell states and
 * state.pred_out in place; parakeet_joint adds pred_out to one projected encoder frame and turns
 * the sum into log-probabilities in state.logits. The joint step therefore needs an encoder output
 * and scores against whatever the last prediction left. It does not change the LSTM state, so
 * several frames can be scored against one prediction.
 */
#include "prediction-joint.h"

#include <algorithm>

ggml_cgraph * parakeet_build_graph_prediction(parakeet_context & ctx, parakeet_state & state,
                                              const parakeet_batch & batch) {
    const auto & model = ctx.model;
    const int64_t P = model.hparams.n_pred_dim;
    // At least one token, so that a graph can also be built from an empty batch; parakeet_predict
    // itself refuses one.
    const int64_t n = std::max<int32_t>(batch.n_tokens, 1);

    parakeet_unset_scratch_weights(ctx);

    ggml_context_ptr graph_ctx = parakeet_graph_ctx(state.sched_decode);
    ggml_context * ctx0 = graph_ctx.get();
    ggml_cgraph * gf = ggml_new_graph_custom(ctx0, PARAKEET_MAX_NODES, false);

    ggml_tensor * token_inp = ggml_new_tensor_1d(ctx0, GGML_TYPE_I32, n);
    ggml_set_name(token_inp, "token_inp");
    ggml_set_input(token_inp);

    ggml_tensor * x = ggml_get_rows(ctx0, model.pred_embed_w, token_inp);
    const size_t fs = sizeof(float);

    for (size_t il = 0; il < model.layers_pred.size(); ++il) {
        const auto & layer = model.layers_pred[il];
        ggml_tensor * h = state.lstm_state[il].h_state;
        ggml_tensor * c = state.lstm_state[il].c_state;
        const int l = (int) il;

        ggml_format_name(x, "lstm_layer_%d_x_t", l);
        ggml_format_name(h, "lstm_layer_%d_h_state", l);
        ggml_format_name(c, "lstm_layer_%d_c_state", l);

        // Each product yields 4P values, so one sum of input and recurrent parts holds all four
        // gates of the layer.
        ggml_tensor * rec = ggml_add(ctx0, ggml_mul_mat(ctx0, layer.weight_hh, h), layer.bias_h);
        ggml_tensor * gates = ggml_add(ctx0, ggml_mul_mat(ctx0, layer.weight_ih, x), rec);
        ggml_format_name(gates, "lstm_layer_%d_gates", l);

        // Gate rows: input, forget, output, cell candidate.
        ggml_tensor * ifo = ggml_sigmoid(ctx0, ggml_view_1d(ctx0, gates, 3 * P, 0));
        ggml_format_name(ifo, "lstm_layer_%d_ifo", l);
        // Offsets are in bytes: with P = 640 the input gate starts at 0, the forget gate at 2560,
        // the output gate at 5120 and the candidate, taken from gates, at 7680.
        ggml_tensor * i_t = ggml_view_1d(ctx0, ifo, P, 0);
        ggml_tensor * f_t = ggml_view_1d(ctx0, ifo, P, P * fs);
        ggml_tensor * o_t = ggml_view_1d(ctx0, ifo, P, 2 * P * fs);
        ggml_format_name(i_t, "lstm_layer_%d_i_t", l);
        ggml_format_name(f_t, "lstm_layer_%d_f_t", l);
        ggml_format_name(o_t, "lstm_layer_%d_o_t", l);
        ggml_tensor * g_t = ggml_tanh(ctx0, ggml_view_1d(ctx0, gates, P, 3 * P * fs));
        ggml_format_name(g_t, "lstm_layer_%d_c_t", l);

        // The forget gate scales the old cell and the input gate the candidate: f = 0.5, c = 2, i
        // = 1, g = 0.25 give 0.5 x 2 + 1 x 0.25 = 1.25.
        ggml_tensor * c_new = ggml_add(ctx0, ggml_mul(ctx0, f_t, c), ggml_mul(ctx0, i_t, g_t));
        ggml_tensor * h_new = ggml_mul(ctx0, o_t, ggml_tanh(ctx0, c_new));
        ggml_format_name(h_new, "lstm_layer_%d_h_new", l);
        ggml_set_output(h_new);

        // Nodes run in the order they are added. This first copy pulls in every read of the old h
        // and c ahead of itself, and h_new uses c_new rather than c, so neither state is
        // overwritten before its last use.
        ggml_build_forward_expand(gf, ggml_cpy(ctx0, c_new, c));
        ggml_build_forward_expand(gf, ggml_cpy(ctx0, h_new, h));

        x = h_new;
    }

    ggml_set_name(x, "lstm_pred_out");
    ggml_tensor * h_pred = ggml_add(ctx0, ggml_mul_mat(ctx0, model.joint_pred_w, x), model.joint_pred_b);
    ggml_set_name(h_pred, "h_pred");
    // Kept in the state because the graph's own tensors do not last until parakeet_joint reads the
    // result.
    ggml_build_forward_expand(gf, ggml_cpy(ctx0, ggml_view_1d(ctx0, h_pred, P, 0), state.pred_out));
    return gf;
}

bool parakeet_predict(parakeet_context & ctx, parakeet_state & state, const parakeet_batch & batch,
                      ggml_abort_callback abort_callback, void * abort_callback_data) {
    const int64_t t_start_us = ggml_time_us();
    ggml_backend_sched_t sched = state.sched_decode.sched.get();
    if (!sched || batch.n_tokens < 1) {
        return false;
    }

    ggml_cgraph * gf = parakeet_build_graph_prediction(ctx, state, batch);
    const int64_t t_built_us = ggml_time_us();
    state.t_predict_build_us += t_built_us - t_start_us;

    const bool allocated = ggml_backend_sched_alloc_graph(sched, gf);
    const int64_t t_alloc_us = ggml_time_us();
    state.t_predict_alloc_us += t_alloc_us - t_built_us;
    if (!allocated) {
        return false;
    }

    ggml_tensor * token_inp = ggml_graph_get_tensor(gf, "token_inp");
    // Only possible after the allocation, which gives the input tensor its memory.
    ggml_backend_tensor_set(token_inp, batch.token.data(), 0, (size_t) batch.n_tokens * sizeof(parakeet_token));

    const bool computed = parakeet_graph_compute(sched, gf, 1);
    const int64_t t_end_us = ggml_time_us();
    state.t_predict_compute_us += t_end_us - t_alloc_us;
    if (!computed) {
        return false;
    }

    state.t_predict_us += t_end_us - t_start_us;
    state.n_predict++;

    // Asked only after the graph has run: an abort returns false although the LSTM state and
    // pred_out have already advanced.
    if (abort_callback && abort_callback(abort_callback_data)) {
        return false;
    }
    return true;
}

bool parakeet_joint(parakeet_context & ctx, parakeet_state & state, int t, ggml_abort_callback abort_callback,
                    void * abort_callback_data) {
    const int64_t t_start_us = ggml_time_us();
    const auto & model = ctx.model;
    const int64_t D = model.hparams.n_audio_state;
    ggml_backend_sched_t sched = state.sched_decode.sched.get();
    if (!sched || !state.enc_out || t < 0 || t >= state.enc_out->ne[1]) {
        return false;
    }

    parakeet_unset_scratch_weights(ctx);

    ggml_context_ptr graph_ctx = parakeet_graph_ctx(state.sched_decode);
    ggml_context * ctx0 = graph_ctx.get();
    ggml_cgraph * gf = ggml_new_graph_custom(ctx0, PARAKEET_MAX_NODES, false);

    // Frame t as a view, without a copy: nb[1] is the byte stride, so with 1024 packed floats per
    // frame t = 3 starts at byte 12288.
    ggml_tensor * enc_out_view = ggml_view_1d(ctx0, state.enc_out, D, (size_t) t * state.enc_out->nb[1]);
    ggml_set_name(enc_out_view, "enc_out_view");

    ggml_tensor * enc = ggml_add(ctx0, ggml_mul_mat(ctx0, model.joint_enc_w, enc_out_view), model.joint_enc_b);
    ggml_set_name(enc, "enc");
    ggml_tensor * joint = ggml_relu(ctx0, ggml_add(ctx0, enc, state.pred_out));
    ggml_set_name(joint, "joint");
    ggml_tensor * logits = ggml_add(ctx0, ggml_mul_mat(ctx0, model.joint_net_w, joint), model.joint_net_b);
    ggml_set_name(logits, "logits");
    ggml_set_output(logits);
    // One softmax spans the whole output, so token and duration entries sum to 1 together, not
    // each group by itself. The ranking within a group stays that of the logits.
    ggml_tensor * log_probs = ggml_log(ctx0, ggml_soft_max(ctx0, logits));
    ggml_set_name(log_probs, "log_probs");
    ggml_set_output(log_probs);
    ggml_build_forward_expand(gf, log_probs);

    if (!ggml_backend_sched_alloc_graph(sched, gf)) {
        return false;
    }
    if (!parakeet_graph_compute(sched, gf, 1, false)) {
        ggml_backend_sched_reset(sched);
        return false;
    }
    state.logits.resize((size_t) ggml_nelements(log_probs));
    // Read before the reset below, which releases the graph's allocation.
    ggml_backend_tensor_get(log_probs, state.logits.data(), 0, state.logits.size() * sizeof(float));
    ggml_backend_sched_reset(sched);

    state.t_decode_us += ggml_time_us() - t_start_us;
    state.n_decode++;

    // On an abort state.logits is already filled and the run counted, yet the result is false.
    if (abort_callback && abort_callback(abort_callback_data)) {
        return false;
    }
    return true;
}
