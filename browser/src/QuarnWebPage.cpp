/*
 * Gives the main view a page whose console messages are both logged through qInfo and emitted as
 * formatted lines, and whose network access bounds the read buffer of stream replies.
 */
#include "QuarnWebPage.h"

#include <QTime>
#include <QtDebug>

#include "StreamingNetworkAccess.h"

QuarnWebPage::QuarnWebPage(QObject* parent) : QWebPage(parent)
{
    setNetworkAccessManager(new StreamingNetworkAccess(this));
}

QString QuarnWebPage::consoleLine(const QTime& time, const QString& message, int lineNumber,
                                  const QString& sourceID)
{
    return time.toString(QStringLiteral("hh:mm:ss")) + QStringLiteral(" \"") + message
        + QStringLiteral("\" at line ") + QString::number(lineNumber) + QStringLiteral(" : ") + sourceID;
}

void QuarnWebPage::javaScriptConsoleMessage(const QString& message, int lineNumber, const QString& sourceID)
{
    const QString line = consoleLine(QTime::currentTime(), message, lineNumber, sourceID);
    qInfo().noquote() << QStringLiteral("page:") << line;
    emit jsMessage(line);
}
