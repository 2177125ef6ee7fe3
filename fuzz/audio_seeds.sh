#!/usr/bin/env bash
# Writes the recording target's seed corpus (fuzz/corpus/recording) with sox: a short
# dit in each container libsndfile reads, a FLAC written to a pipe (length unknown),
# and files cut inside their header or their data. Kept in the tree; run again only
# to change them.
set -euo pipefail
cd "$(dirname "$0")/corpus/recording"
sox -n -r 8000 -c 1 -b 16 wav_dit.wav synth 0.06 sine 700 pad 0.02 0.1
sox -n -r 8000 -c 2 -e floating-point -b 32 wav_float_stereo.wav synth 0.03 sine 700
sox -n -r 4000 -c 1 -b 8 -e unsigned wav_u8.wav synth 0.05 sine 700
sox -n -r 8000 -c 1 -e a-law wav_alaw.wav synth 0.03 sine 700
sox -n -r 8000 -c 1 -b 16 flac_dit.flac synth 0.06 sine 700 pad 0.02 0.1
sox -n -r 8000 -c 1 -b 16 -t flac - synth 0.05 sine 700 >flac_streamed.flac
sox -n -r 8000 -c 1 ogg_dit.ogg synth 0.06 sine 700 pad 0.02 0.1
sox -n -r 8000 -c 1 -b 16 aiff_tone.aiff synth 0.02 sine 700
sox -n -r 8000 -c 1 -b 16 au_tone.au synth 0.02 sine 700
head -c 44 wav_dit.wav >wav_header_only.wav
head -c 300 flac_dit.flac >flac_cut.flac
head -c 3000 ogg_dit.ogg >ogg_cut.ogg
