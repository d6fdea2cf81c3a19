#pragma once

#include <QString>

// Small media files made by GStreamer's own test sources and encoders (gst-launch-1.0),
// for the player tests. False when the file could not be made.
namespace TestMedia {

// A sine tone, CD quality (44.1 kHz stereo 16-bit) WAV, `seconds` long.
bool makeWav(const QString& path, int seconds);
// Noise pictures (they do not compress), 160x120 at 25 frames a second, MPEG-4 part 2 at 2 Mbit/s in AVI,
// `seconds` long.
bool makeVideo(const QString& path, int seconds);
// Noise pictures 640x480 at 8 frames a second, JPEG at quality 100 in AVI: about 3.8 MB a
// second of film, a large film made fast. `frames` pictures.
bool makeMjpegVideo(const QString& path, int frames);

}
