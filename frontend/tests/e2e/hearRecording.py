#!/usr/bin/env python3
"""Prints what pocketsphinx hears in a recording: PCM WAV as it is, WebM/Opus (what
Chromium's MediaRecorder writes) unpacked here and decoded with the system's libopus.
Usage: hearRecording.py <file> <mime type>"""
import ctypes
import subprocess
import sys
import tempfile
import wave
from pathlib import Path

SEGMENT, CLUSTER, BLOCK_GROUP, TRACKS, TRACK_ENTRY = 0x18538067, 0x1F43B675, 0xA0, 0x1654AE6B, 0xAE
SIMPLE_BLOCK, BLOCK = 0xA3, 0xA1
MASTERS = {SEGMENT, CLUSTER, BLOCK_GROUP, TRACKS, TRACK_ENTRY}


def varint(data, pos, keep_marker):
    first = data[pos]
    length = 1
    while length <= 8 and not first & (0x80 >> (length - 1)):
        length += 1
    if length > 8:
        raise ValueError("bad EBML length")
    value = first if keep_marker else first & (0xFF >> length)
    for byte in data[pos + 1:pos + length]:
        value = (value << 8) | byte
    unknown = not keep_marker and value == (1 << (7 * length)) - 1
    return value, pos + length, unknown


def opus_packets(data):
    packets, pos = [], 0
    while pos < len(data):
        element, pos, _ = varint(data, pos, True)
        size, pos, unknown = varint(data, pos, False)
        if element in MASTERS:
            continue  # descend: live recordings leave segment and cluster sizes open
        end = len(data) if unknown else min(len(data), pos + size)
        if element in (SIMPLE_BLOCK, BLOCK):
            _, body, _ = varint(data, pos, False)
            flags = data[body + 2]
            if flags & 0x06:
                raise ValueError("laced blocks are not expected from MediaRecorder")
            packets.append(bytes(data[body + 3:end]))
        pos = end
    return packets


def decode_opus(packets, wav_path):
    opus = ctypes.CDLL("libopus.so.0")
    opus.opus_decoder_create.restype = ctypes.c_void_p
    error = ctypes.c_int()
    decoder = opus.opus_decoder_create(48000, 1, ctypes.byref(error))
    if error.value != 0:
        raise RuntimeError("opus_decoder_create failed")
    frame = (ctypes.c_int16 * 5760)()
    pcm = bytearray()
    for packet in packets:
        count = opus.opus_decode(ctypes.c_void_p(decoder), packet, len(packet), frame, 5760, 0)
        if count > 0:
            pcm += bytes(memoryview(frame).cast("B")[: count * 2])
    opus.opus_decoder_destroy(ctypes.c_void_p(decoder))
    with wave.open(str(wav_path), "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(48000)
        out.writeframes(bytes(pcm))


def main():
    source, mime = Path(sys.argv[1]), sys.argv[2].split(";")[0].strip().lower()
    with tempfile.TemporaryDirectory() as folder:
        pcm = Path(folder) / "pcm.wav"
        if mime in ("audio/wav", "audio/x-wav"):
            pcm = source
        elif mime == "audio/webm":
            decode_opus(opus_packets(source.read_bytes()), pcm)
        else:
            sys.exit(f"cannot decode {mime}")
        converted = Path(folder) / "16k.wav"
        subprocess.run(["sox", "-D", str(pcm), "-r", "16000", "-c", "1", "-b", "16", str(converted)], check=True, capture_output=True)
        heard = subprocess.run(["pocketsphinx_continuous", "-infile", str(converted), "-logfn", "/dev/null"], check=True, capture_output=True, text=True)
        print(" ".join(heard.stdout.split()))


main()
