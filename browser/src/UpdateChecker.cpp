/*
 * Fetches the update description for the current version from the configured server, keeping at
 * most a capped body. It follows redirects through UpdateNetwork, reads four tags and checks them.
 * Each result is reported by emitting newVersionAvailable or noNewVersionAvailable with this
 * checker, and m_failure says why nothing is offered. An empty m_failure means the server has
 * nothing newer.
 */
#include "UpdateChecker.h"

#include <QMetaObject>
#include <QNetworkReply>
#include <QUrlQuery>
#include <QXmlStreamReader>
#include <QtDebug>

#include "UpdateManager.h"
#include "UpdateNetwork.h"
#include "Version.h"
#include "common/Common.h"

namespace {

// Registering the pointer type lets the checker travel through queued signal connections; the
// constructor touches the variable so it counts as used.
const int CheckerMetaType = qRegisterMetaType<UpdateChecker*>();
// A description is a few hundred bytes: anything far larger is not one.
constexpr qint64 MaxDescriptionBytes = 64 * 1024;

}

UpdateChecker::UpdateChecker(const QString& fromVersion, QObject* parent)
    : QObject(parent)
    , m_fromVersion(fromVersion)
{
    static_cast<void>(CheckerMetaType);
    const QString server = Common::getUpdateServer();
    // With no server, nothing-new is reported with an empty failure.
    if (server.isEmpty()) {
        // Nothing leaves the machine until an update server is configured.
        qDebug() << "No update server configured";
        reportNothing();
        return;
    }
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setAuthority(server);
    // In decoded mode the channel and version are taken as plain text, so a '%' in them is encoded
    // rather than read as an escape. Channel stable and version 3.1 give
    // /firmware/quarn3/stable/3.1/index.xml?id=...&v=....
    url.setPath(QStringLiteral("/firmware/quarn3/%1/%2/index.xml").arg(Common::getUpdateChannel(), m_fromVersion),
                QUrl::DecodedMode);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("id"), Common::getClientId());
    query.addQueryItem(QStringLiteral("v"), QString::fromLatin1(ProgramVersion));
    url.setQuery(query);
    // A refused address is reported as a check failure, queued like the empty-server case.
    if (!UpdateNetwork::isAllowed(url)) {
        qWarning() << "Update server address is not usable:" << server;
        m_failure = QString::fromLatin1(UpdateFailure::Check);
        reportNothing();
        return;
    }
    qDebug() << "Get available version info from" << url.toString();
    get(url);
}

// Queued, so that the caller has connected the signals by the time it arrives.
void UpdateChecker::reportNothing()
{
    QMetaObject::invokeMethod(this, [this] { emit noNewVersionAvailable(this); }, Qt::QueuedConnection);
}

void UpdateChecker::reportFailure(const char* failure)
{
    // Emitted at once, unlike reportNothing, because it is only called from reply slots after the
    // caller has connected.
    m_failure = QString::fromLatin1(failure);
    emit noNewVersionAvailable(this);
}

void UpdateChecker::get(const QUrl& url)
{
    m_reply = UpdateNetwork::get(url);
    // Cleared on each request, so a redirect's body is not kept in front of the next reply's.
    m_body.clear();
    connect(m_reply, &QNetworkReply::readyRead, this, &UpdateChecker::replyReadyReadSlot);
    connect(m_reply, &QNetworkReply::finished, this, &UpdateChecker::replyFinishedSlot);
}

void UpdateChecker::replyReadyReadSlot()
{
    takeBody(m_reply);
}

// Keeps what the reply has received, up to the cap; past it the transfer stops.
void UpdateChecker::takeBody(QNetworkReply* reply)
{
    if (m_tooLarge)
        return;
    // Reads at most one byte past the cap, so an oversized body is caught without taking more.
    // With 65,000 bytes held it reads up to 537, and 65,537 bytes then exceed the cap.
    m_body += reply->read(MaxDescriptionBytes + 1 - m_body.size());
    if (m_body.size() > MaxDescriptionBytes) {
        m_tooLarge = true;
        m_body.clear();
        // Aborting finishes the reply, and replyFinishedSlot then reports an offer failure because
        // m_tooLarge is set.
        reply->abort();
    }
}

void UpdateChecker::replyFinishedSlot()
{
    // m_reply is cleared first, so a redirect's get can store the new reply. deleteLater keeps the
    // old one readable for the rest of this slot, and takeBody collects whatever arrived after the
    // last readyRead.
    QNetworkReply* reply = m_reply;
    m_reply = nullptr;
    reply->deleteLater();
    takeBody(reply);
    if (m_tooLarge) {
        qWarning() << "Update description larger than" << MaxDescriptionBytes << "bytes: ignored";
        reportFailure(UpdateFailure::Offer);
        return;
    }
    QUrl next;
    // finish counts redirects in m_redirects and fills next only when it returns Redirect.
    switch (UpdateNetwork::finish(reply, m_redirects, next)) {
    case UpdateNetwork::Outcome::Redirect:
        get(next);
        return;
    case UpdateNetwork::Outcome::NetworkError:
        qWarning() << "Unable to check updates: http error" << UpdateNetwork::statusCode(reply);
        reportFailure(UpdateFailure::Check);
        return;
    case UpdateNetwork::Outcome::Refused:
        reportFailure(UpdateFailure::Check);
        return;
    case UpdateNetwork::Outcome::HttpError:
        // No description for this version: the server has nothing newer.
        if (UpdateNetwork::statusCode(reply) == 404)
            emit noNewVersionAvailable(this);
        else
            reportFailure(UpdateFailure::Check);
        return;
    case UpdateNetwork::Outcome::Ok:
        break;
    }
    qDebug() << "XML data:" << m_body;
    parseXml(m_body);
    // isComplete has already set m_failure whenever it returns false.
    if (!isComplete()) {
        emit noNewVersionAvailable(this);
        return;
    }
    qDebug() << "Available version:" << m_version;
    emit newVersionAvailable(this);
}

// A description without a version offers nothing; one that offers a version but lacks
// the rest, or names it badly, is an offer refused.
bool UpdateChecker::isComplete()
{
    // The first missing tag in this order decides the failure. A missing version gives an empty
    // failure, that is, nothing newer rather than a failed check.
    const struct { bool present; const char* tag; const char* failure; } required[] = {
        {!m_version.isEmpty(), "version", ""},
        {!m_url.isEmpty(), "url", UpdateFailure::Offer},
        {!m_sha1.isEmpty(), "sha1", UpdateFailure::Offer},
        {!m_signature.isEmpty(), "signature", UpdateFailure::Signature},
    };
    for (const auto& r : required) {
        if (!r.present) {
            qDebug().nospace() << "Invalid update description, no '" << r.tag << "' tag";
            m_failure = QString::fromLatin1(r.failure);
            return false;
        }
    }
    // The version names the next set's files and the archive is fetched from the address:
    // neither may reach outside the update folder or the web.
    if (!Common::isSafeVersion(m_version)) {
        qDebug() << "Invalid update description, bad 'version' tag" << m_version;
        m_failure = QString::fromLatin1(UpdateFailure::Offer);
        return false;
    }
    if (!UpdateNetwork::isAllowed(m_url)) {
        qDebug() << "Invalid update description, bad 'url' tag" << m_url.toString();
        m_failure = QString::fromLatin1(UpdateFailure::Offer);
        return false;
    }
    return true;
}

void UpdateChecker::parseXml(const QByteArray& body)
{
    QXmlStreamReader reader(body);
    QString current;
    // Text goes to the field named by the latest start element, which is not reset at end tags;
    // each text token replaces that field, so a repeated tag keeps its last value.
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            current = reader.name().toString();
        } else if (token == QXmlStreamReader::Characters && !reader.isWhitespace()) {
            const QString text = reader.text().toString();
            if (current == QLatin1String("version"))
                m_version = text;
            else if (current == QLatin1String("url"))
                m_url = QUrl(text, QUrl::TolerantMode);
            else if (current == QLatin1String("sha1"))
                m_sha1 = text;
            else if (current == QLatin1String("signature"))
                m_signature = QByteArray::fromHex(text.toLatin1());
        }
    }
    // A body that ends early is not logged as an error, and any tags read before that point still
    // count.
    if (reader.hasError() && reader.error() != QXmlStreamReader::PrematureEndOfDocumentError)
        qWarning().noquote() << QStringLiteral("XML ERROR:") << reader.lineNumber() << QStringLiteral(": ")
                             << reader.errorString();
}
