#!/usr/bin/env bash
# Makes the reader tests' media in $1: two seconds of a stereo tone over
# noise (distinct channels, so that a swapped or mixed channel shows), in
# every container and codec the tests read, and a video file's audio
# beside the video.
set -euo pipefail
out="$1"
rm -rf "$out"
mkdir -p "$out"
cd "$out"
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
src="sine=frequency=440:duration=2:sample_rate=44100[a];anoisesrc=duration=2:amplitude=0.3:seed=7:sample_rate=44100[b];[a][b]amerge=inputs=2[s]"
ff -filter_complex "$src" -map '[s]' -c:a pcm_s16le source.wav
ff -i source.wav -c:a pcm_s24le s24.wav
ff -i source.wav -c:a pcm_f32le float.wav
ff -i source.wav -c:a pcm_u8 u8.wav
ff -i source.wav -c:a flac flac16.flac
ff -i s24.wav -c:a flac flac24.flac
ff -i source.wav -c:a libmp3lame -b:a 128k mp3.mp3
ff -i source.wav -c:a libvorbis -q:a 4 vorbis.ogg
ff -i source.wav -ar 48000 -c:a libopus -b:a 96k opus.opus
ff -i source.wav -c:a aac -b:a 128k aac.m4a
ff -i source.wav -c:a aac -b:a 128k -f adts adts.aac
ff -i source.wav -c:a ac3 -b:a 192k ac3.ac3
video="testsrc=size=64x48:rate=10:duration=2"
ff -f lavfi -i "$video" -i source.wav -map 0:v -map 1:a -c:v mpeg4 -c:a aac video.mp4
# Video first, then the stereo track, then a mono one: "stream 2".
ff -f lavfi -i "$video" -i source.wav -map 0:v -map 1:a -map 1:a -c:v mpeg4 -c:a aac \
   -ac:a:1 1 video.mkv
ff -f lavfi -i "$video" -i source.wav -map 0:v -map 1:a -c:v mpeg2video -c:a mp2 video.ts
ff -f lavfi -i "$video" -f mp4 -c:v mpeg4 silent_video.mp4
# What ffmpeg's own decoding gives, per channel, as doubles.
for f in *.wav *.flac *.mp3 *.ogg *.opus *.m4a *.aac *.ac3 *.mp4 *.mkv *.ts; do
    [ "$f" = silent_video.mp4 ] && continue
    ff -i "$f" -map 0:a:0 -f f64le -c:a pcm_f64le "$f.f64"
done
ff -i video.mkv -map 0:2 -f f64le -c:a pcm_f64le video.mkv.2.f64
printf 'not a sound file at all\n%.0s' {1..200} > garbage.bin
