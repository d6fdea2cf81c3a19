#pragma once

#include <QString>

// Small media files made by GStreamer's own test sources and encoders (gst-launch-1.0),
// for the player tests. False when the file could not be made.
namespace TestMedia {

// A sine tone, 8 kHz mono 16-bit WAV, `seconds` long.
bool makeWav(const QString& path, int seconds);
// Test pictures, 160x120 at 25 frames a second, MPEG-4 part 2 in AVI, `seconds` long.
bool makeVideo(const QString& path, int seconds);

}
