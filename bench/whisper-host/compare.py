#!/usr/bin/python3
"""Times the host round trip and the direct call alternately and prints their ratio."""
import statistics
import struct
import subprocess
import sys
import time

build, model, audio, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
pcm = open(audio, "rb").read()
n = len(pcm) // 4
header = ('{"id":%%d,"samples":%d,"language":"en"}' % n)

host = subprocess.Popen([build + "/app/native/whisper-host/holvarn-whisper", model],
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
host.stderr.readline()  # the ready line


def host_once(i):
    h = (header % i).encode()
    t0 = time.perf_counter()
    host.stdin.write(struct.pack("<I", len(h)) + h + pcm[:n * 4])
    host.stdin.flush()
    line = host.stdout.readline()
    t1 = time.perf_counter()
    if b'"ok":true' not in line:
        sys.exit("host failed: %r" % line)
    return (t1 - t0) * 1000.0


direct = subprocess.Popen([build + "/bench/whisper-host/bench_whisper_direct", model, audio],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def direct_once():
    direct.stdin.write("run\n")
    direct.stdin.flush()
    line = direct.stdout.readline()
    if not line:
        sys.exit("direct run failed")
    return float(line)


# Warm both up, then interleave the runs so that machine noise hits both alike.
host_once(0)
direct_once()
direct_ms, host_ms = [], []
for i in range(runs):
    direct_ms.append(direct_once())
    host_ms.append(host_once(i + 1))
for p in (host, direct):
    p.stdin.close()
    p.wait()

d, h = statistics.median(direct_ms), statistics.median(host_ms)
print("audio %.2f s, %d runs, model %s" % (n / 16000.0, runs, model))
print("direct whisper_full_with_state  median %8.2f ms" % d)
print("through holvarn-whisper         median %8.2f ms" % h)
print("ratio host / direct             %8.3f" % (h / d))
