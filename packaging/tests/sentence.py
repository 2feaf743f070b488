"""The spoken sentence of the black-box tests, as a 16 kHz WAV file made with espeak-ng and sox."""
import subprocess

SENTENCE = "please send the budget report before friday"


def write_sentence_wav(path):
    speech = subprocess.run(["espeak-ng", "-v", "en-us", "-s", "160", "--stdout", SENTENCE],
                            capture_output=True, check=True).stdout
    subprocess.run(["sox", "-q", "-t", "wav", "-", "-r", "16000", "-b", "16", path], input=speech, check=True)
