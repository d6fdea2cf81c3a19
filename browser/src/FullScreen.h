#pragma once

#include <QObject>

// The object page scripts reach as "__fullScreen": the injected requestFullScreen() and
// cancelFullScreen() of every element call setFullScreen.
class FullScreen : public QObject
{
    Q_OBJECT
public:
    explicit FullScreen(QObject* parent = nullptr) : QObject(parent) {}

public slots:
    void setFullScreen(bool fullScreen);

signals:
    void fullScreenRequested();
    void cancelFullScreenRequested();
};
