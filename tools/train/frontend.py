"""The front end the trained model carries in its file: 80 mel bands over a 512-point FFT with a
400-sample (25 ms) Hann window. Features for training come from the engine itself, through a model
file holding exactly these constants."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import parakeet_format  # noqa: E402

N_MELS = 80
N_FFT = 512
WINDOW = 400
SUBSAMPLING = 8
HOP = 160


def filters():
    return parakeet_format.mel_filter_bank(N_MELS, N_FFT)


def window():
    return parakeet_format.hann_window(WINDOW)


def write_frontend_model(path):
    """A tiny random model with this front end: the feature program loads it for its constants only."""
    m = parakeet_format.make_model({"n_mels": N_MELS, "n_fft": N_FFT}, seed=0, window_length=WINDOW,
                                   filters=filters())
    m.write(path)
