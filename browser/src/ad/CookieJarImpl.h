#pragma once

#include "ad/CookieJar.h"

// A cookie jar kept in an INI file: loaded when made, saved when destroyed. Only cookies
// with an expiry date are saved; the group "cookies" is rewritten as a whole, so a cookie
// that was removed during the run does not come back.
class CookieJarImpl : public CookieJar
{
    Q_OBJECT
public:
    explicit CookieJarImpl(const QString& path, QObject* parent = nullptr);
    ~CookieJarImpl() override;

    using QNetworkCookieJar::allCookies;
    using QNetworkCookieJar::setAllCookies;

private:
    QString m_path;
};
