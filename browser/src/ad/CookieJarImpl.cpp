/*
 * Loads the jar from an INI file in the constructor and writes the lasting cookies back in the
 * destructor, so the file changes only when the jar is destroyed.
 */
#include "ad/CookieJarImpl.h"

#include <QDateTime>
#include <QNetworkCookie>
#include <QSettings>

CookieJarImpl::CookieJarImpl(const QString& path, QObject* parent)
    : CookieJar(parent)
    , m_path(path)
{
    // Every key in the file is read, whatever its group, and each value is parsed as raw
    // Set-Cookie text.
    QSettings file(m_path, QSettings::IniFormat);
    QList<QNetworkCookie> cookies;
    for (const QString& key : file.allKeys())
        cookies += QNetworkCookie::parseCookies(file.value(key).toByteArray());
    setAllCookies(cookies);
}

CookieJarImpl::~CookieJarImpl()
{
    QSettings file(m_path, QSettings::IniFormat);
    file.remove(QStringLiteral("cookies"));
    file.beginGroup(QStringLiteral("cookies"));
    const QList<QNetworkCookie> cookies = allCookies();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Keys are the cookies' places in the jar's list, so a session cookie leaves a gap.
    for (int i = cookies.size() - 1; i >= 0; --i) {
        const QNetworkCookie& cookie = cookies.at(i);
        // Cookies that have expired by save time are dropped too.
        if (cookie.isSessionCookie() || cookie.expirationDate() <= now)
            continue;
        file.setValue(QString::number(i), cookie.toRawForm(QNetworkCookie::Full));
    }
    file.endGroup();
}
