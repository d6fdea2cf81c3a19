/*
 * Base cookie jar type that adds only a parent-taking constructor to QNetworkCookieJar.
 */
#pragma once

#include <QNetworkCookieJar>

class CookieJar : public QNetworkCookieJar
{
    Q_OBJECT
public:
    explicit CookieJar(QObject* parent = nullptr) : QNetworkCookieJar(parent) {}
};
