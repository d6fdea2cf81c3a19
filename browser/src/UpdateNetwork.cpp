/*
 * Holds the network helpers that update checks and downloads share. get() sends requests through a
 * network manager kept per thread, with redirects turned off. finish() then sorts a completed
 * reply into a redirect to follow, a refused redirect, an HTTP error, a network error or success.
 * It checks and counts each redirect against MaxRedirects.
 */
#include "UpdateNetwork.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThreadStorage>
#include <QUrl>
#include <QtDebug>

namespace UpdateNetwork {

QNetworkAccessManager* manager()
{
    // A network manager serves only the thread it lives in: one per thread that asks (in
    // the program, the update thread alone), freed when that thread ends.
    static QThreadStorage<QNetworkAccessManager*> perThread;
    if (!perThread.hasLocalData())
        perThread.setLocalData(new QNetworkAccessManager);
    return perThread.localData();
}

QNetworkReply* get(const QUrl& url)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    return manager()->get(request);
}

bool isAllowed(const QUrl& url)
{
    return url.isValid() && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"))
        && !url.host().isEmpty();
}

QUrl redirectTarget(const QNetworkReply* reply)
{
    const QUrl target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    // A relative target such as "../x" becomes an absolute address taken from the reply's own URL.
    return target.isEmpty() ? target : reply->url().resolved(target);
}

int statusCode(const QNetworkReply* reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

Outcome finish(const QNetworkReply* reply, int& redirects, QUrl& next)
{
    const int status = statusCode(reply);
    next = redirectTarget(reply);
    if (!next.isEmpty()) {
        // The counter goes up before the comparison, so with MaxRedirects at 10 the eleventh
        // redirect is refused.
        if (++redirects > MaxRedirects || !isAllowed(next)) {
            qWarning() << "Redirect refused:" << next.toString();
            return Outcome::Refused;
        }
        qDebug() << "Redirect to" << next.toString();
        return Outcome::Redirect;
    }
    // Without an HTTP status the attribute reads as 0, so a failed connection lands here as
    // HttpError. NetworkError is left only for a 2xx reply that still carries an error.
    if (status < 200 || status > 299) {
        qWarning() << "HTTP error, code" << status;
        return Outcome::HttpError;
    }
    return reply->error() == QNetworkReply::NoError ? Outcome::Ok : Outcome::NetworkError;
}

}
