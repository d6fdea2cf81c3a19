#pragma once

class QNetworkAccessManager;
class QNetworkReply;
class QUrl;

// What the update checks and downloads share: one network manager for the process and the
// rules for following the update server's answers.
namespace UpdateNetwork {

// Redirects one check or download may follow before it counts as failed.
constexpr int MaxRedirects = 10;

// The calling thread's network manager (the update thread's in the program), made on first
// use and kept until the thread ends.
QNetworkAccessManager* manager();
// A GET with no further headers; redirects are left to the caller.
QNetworkReply* get(const QUrl& url);
// Updates come over http or https only: an address from the server never reads local files.
bool isAllowed(const QUrl& url);
// The reply's redirection target resolved against its own address; empty without one.
QUrl redirectTarget(const QNetworkReply* reply);
int statusCode(const QNetworkReply* reply);

enum class Outcome { Redirect, Refused, HttpError, NetworkError, Ok };
// What a finished reply means for a check or download; logs redirects and HTTP errors.
// On Redirect, `next` is the address to ask next; `redirects` counts the ones followed.
Outcome finish(const QNetworkReply* reply, int& redirects, QUrl& next);

}
