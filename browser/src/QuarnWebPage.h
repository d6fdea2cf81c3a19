#pragma once

#include <QWebPage>

class QTime;

// The page of the main window's view; page console messages become log-box lines, and
// its media streams are read as they play (StreamingNetworkAccess).
class QuarnWebPage : public QWebPage
{
    Q_OBJECT
public:
    explicit QuarnWebPage(QObject* parent = nullptr);

    // "hh:mm:ss "message" at line N : source"
    static QString consoleLine(const QTime& time, const QString& message, int lineNumber,
                               const QString& sourceID);

signals:
    void jsMessage(const QString& line);

protected:
    void javaScriptConsoleMessage(const QString& message, int lineNumber, const QString& sourceID) override;
};
