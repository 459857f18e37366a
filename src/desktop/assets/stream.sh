#!/bin/sh
# The desktop's video stream: "probe <0|1>" names the usable encoder and the core count; "serve
# <encoder>" feeds the encoder from the screen while the X display lives. The viewer reaches the
# stream through the websocket bridge with the token plus "v".
FPS=60
SOCK=/run/velk-session/video.sock
IN="-hide_banner -loglevel warning -nostdin -f rawvideo -pix_fmt bgr0 -s {size} -framerate $FPS -i - -fps_mode passthrough"
COLOUR="-color_primaries bt709 -color_trc iec61966-2-1 -colorspace bt470bg -color_range tv"
NVENC="-c:v h264_nvenc -preset p1 -tune ull -zerolatency 1 -delay 0 -rc constqp -qp 12 -bf 0 -g 999999 -profile:v baseline"
cores=$(nproc 2>/dev/null || echo 1)
threads=$cores; [ "$threads" -gt 8 ] && threads=8
VP9="-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -row-mt 1 -tile-columns 2 -threads $threads -lag-in-frames 0 -crf 18 -b:v 40M -g 999999 -pix_fmt yuv420p"
test_encode() {
  ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc2=s=1280x720:r=60 -frames:v 10 $1 -f null - >/dev/null 2>&1
}
case "$1" in
  probe)
    if ! command -v ffmpeg >/dev/null 2>&1 || ! command -v python3 >/dev/null 2>&1; then echo "none $cores"; exit 0; fi
    if [ "$2" = 1 ] && [ -e /dev/dxg ] && test_encode "$NVENC"; then echo "nvenc $cores"; exit 0; fi
    if test_encode "$VP9"; then echo "vp9 $cores"; exit 0; fi
    echo "none $cores"
    ;;
  serve)
    case "$2" in
      nvenc) ENC="$NVENC"; FMT=flv ;;
      vp9) ENC="$VP9"; FMT=ivf ;;
      *) exit 0 ;;
    esac
    while xdotool getdisplaygeometry >/dev/null 2>&1; do
      python3 -I /usr/local/lib/velk/velk-capture --unix "$SOCK" --fps $FPS -- ffmpeg $IN $ENC $COLOUR -flush_packets 1 -f $FMT -
      echo "velk-capture exited ($?), restarting"
      sleep 1
    done
    ;;
esac
