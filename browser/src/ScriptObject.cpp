#include "ScriptObject.h"

#include <QMetaMethod>
#include <QMetaProperty>
#include <QObject>
#include <QWebFrame>

namespace ScriptObject {

namespace {

// Runs when the frame's window object is cleared, before any script of the page, so
// everything it touches is still the engine's own. The QObject is reachable only for the
// moment this script runs: the temporary global is cleared at once, and each method is
// bound to it here. A later call goes through the bound function alone and looks nothing
// up that a page can replace (Function.prototype.apply, call, bind, array methods), so no
// page script ever gets the QObject itself (and with it deleteLater and the rest).
const char Wrapper[] = R"((function(target, methods, signalNames, properties) {
    "use strict";
    window.__quarnExposed = undefined;
    var forwarders = [
        function(f) { return function() { return f(); }; },
        function(f) { return function(a) { return f(a); }; },
        function(f) { return function(a, b) { return f(a, b); }; },
        function(f) { return function(a, b, c) { return f(a, b, c); }; }
    ];
    var api = {};
    var i;
    for (i = 0; i < methods.length; ++i)
        api[methods[i][0]] = forwarders[methods[i][1]](target[methods[i][0]].bind(target));
    for (i = 0; i < signalNames.length; ++i)
        api[signalNames[i]] = target[signalNames[i]];
    properties.forEach(function(n) {
        Object.defineProperty(api, n, { get: function() { return target[n]; }, enumerable: true });
    });
    return api;
}))";

// A slot takes at most this many arguments through the wrapper.
constexpr int MaxArguments = 3;

QString quoted(const QString& name)
{
    return QLatin1Char('"') + name + QLatin1Char('"');
}

QString jsArray(const QStringList& names)
{
    QStringList items;
    for (const QString& n : names)
        items << quoted(n);
    return QLatin1Char('[') + items.join(QLatin1Char(',')) + QLatin1Char(']');
}

// [["name", argument count], ...] of the object's slots.
QString jsMethods(const QObject* object, const QStringList& names)
{
    const QMetaObject* meta = object->metaObject();
    QStringList items;
    for (const QString& name : names) {
        int arguments = -1;
        for (int i = 0; i < meta->methodCount(); ++i) {
            const QMetaMethod method = meta->method(i);
            if (method.methodType() == QMetaMethod::Slot && QLatin1String(method.name()) == name) {
                arguments = method.parameterCount();
                break;
            }
        }
        Q_ASSERT_X(arguments >= 0 && arguments <= MaxArguments, "ScriptObject::expose", qPrintable(name));
        if (arguments < 0 || arguments > MaxArguments)
            continue;
        items << QLatin1Char('[') + quoted(name) + QLatin1Char(',') + QString::number(arguments) + QLatin1Char(']');
    }
    return QLatin1Char('[') + items.join(QLatin1Char(',')) + QLatin1Char(']');
}

}

void expose(QWebFrame* frame, const QString& name, QObject* object, const ScriptMembers& members)
{
    frame->addToJavaScriptWindowObject(QStringLiteral("__quarnExposed"), object);
    frame->evaluateJavaScript(QStringLiteral("window[\"%1\"] = %2(window.__quarnExposed, %3, %4, %5);")
                                  .arg(name, QString::fromLatin1(Wrapper), jsMethods(object, members.methods),
                                       jsArray(members.signalNames), jsArray(members.properties)));
}

ScriptMembers declaredMembers(const QMetaObject& meta)
{
    ScriptMembers members;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        const QString name = QString::fromLatin1(method.name());
        if (method.methodType() == QMetaMethod::Signal)
            members.signalNames << name;
        else if (method.methodType() == QMetaMethod::Slot && method.access() == QMetaMethod::Public)
            members.methods << name;
    }
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i)
        members.properties << QString::fromLatin1(meta.property(i).name());
    return members;
}

}
