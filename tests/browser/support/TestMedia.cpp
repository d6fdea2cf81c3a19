/*
 * Makes media files by running gst-launch-1.0 with a pipeline split into arguments. Each maker
 * turns its length into a buffer count, so the test source stops by itself.
 */
#include "TestMedia.h"

#include <QProcess>
#include <QtDebug>

namespace TestMedia {

namespace {

bool launch(const QStringList& pipeline)
{
    QProcess gst;
    // -e ends the stream on shutdown so the muxer finishes the file; -q silences progress output.
    gst.start(QStringLiteral("gst-launch-1.0"), QStringList{QStringLiteral("-q"), QStringLiteral("-e")} + pipeline);
    // Minutes of video take long to encode on a loaded machine: only a hang ends the wait,
    // at the test's time-out.
    if (!gst.waitForFinished(-1) || gst.exitStatus() != QProcess::NormalExit || gst.exitCode() != 0) {
        qWarning() << "gst-launch-1.0 failed:" << gst.errorString() << gst.readAllStandardError();
        return false;
    }
    return true;
}

QStringList split(const QString& pipeline)
{
    return pipeline.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

}

bool makeWav(const QString& path, int seconds)
{
    // audiotestsrc gives 1024 samples a buffer.
    const int buffers = seconds * 44100 / 1024 + 1;
    // The count rounds up so the file is at least as long as asked: 3 seconds give 132300/1024 =
    // 129 buffers plus one, which is 130. The location is appended after splitting, so a path with
    // spaces stays one argument.
    return launch(split(QStringLiteral("audiotestsrc num-buffers=%1 ! audio/x-raw,rate=44100,channels=2 ! wavenc ! filesink")
                            .arg(buffers))
                  << QStringLiteral("location=") + path);
}

bool makeVideo(const QString& path, int seconds)
{
    // There is one buffer per frame at 25 frames a second: 10 seconds give 250 frames.
    return launch(split(QStringLiteral("videotestsrc pattern=snow num-buffers=%1 ! video/x-raw,width=160,height=120,framerate=25/1 ! "
                                       "avenc_mpeg4 bitrate=2000000 ! avimux ! filesink")
                            .arg(seconds * 25))
                  << QStringLiteral("location=") + path);
}

bool makeMjpegVideo(const QString& path, int frames)
{
    return launch(split(QStringLiteral("videotestsrc pattern=snow num-buffers=%1 ! video/x-raw,width=640,height=480,framerate=8/1 ! "
                                       "jpegenc quality=100 ! avimux ! filesink")
                            .arg(frames))
                  << QStringLiteral("location=") + path);
}

}
