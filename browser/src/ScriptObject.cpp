#include "ScriptObject.h"

#include <QWebFrame>

namespace ScriptObject {

namespace {

// The QObject is reachable from scripts only for the moment this script runs: it is
// captured in a closure and the temporary global is cleared at once.
const char Wrapper[] = R"((function(target, methods, signalNames, properties) {
    window.__quarnExposed = undefined;
    var api = {};
    methods.forEach(function(n) { api[n] = function() { return target[n].apply(target, arguments); }; });
    signalNames.forEach(function(n) { api[n] = target[n]; });
    properties.forEach(function(n) {
        Object.defineProperty(api, n, { get: function() { return target[n]; }, enumerable: true });
    });
    return api;
}))";

QString jsArray(const QStringList& names)
{
    QStringList quoted;
    for (const QString& n : names)
        quoted << QLatin1Char('"') + n + QLatin1Char('"');
    return QLatin1Char('[') + quoted.join(QLatin1Char(',')) + QLatin1Char(']');
}

}

void expose(QWebFrame* frame, const QString& name, QObject* object, const ScriptMembers& members)
{
    frame->addToJavaScriptWindowObject(QStringLiteral("__quarnExposed"), object);
    frame->evaluateJavaScript(QStringLiteral("window[\"%1\"] = %2(window.__quarnExposed, %3, %4, %5);")
                                  .arg(name, QString::fromLatin1(Wrapper), jsArray(members.methods),
                                       jsArray(members.signalNames), jsArray(members.properties)));
}

}
