#pragma once

#include <QStringList>

class QObject;
class QWebFrame;
struct QMetaObject;

// Hands page scripts an object with exactly the named members of a QObject and nothing
// else: QtWebKit's own bridge would also expose every inherited slot (deleteLater, ...).
struct ScriptMembers
{
    QStringList methods;     // slots, called through
    QStringList signalNames; // signals: scripts connect() to them or call them to emit
    QStringList properties;  // read-only properties
};

namespace ScriptObject {

// Makes window[name] such an object in the frame's current script context.
void expose(QWebFrame* frame, const QString& name, QObject* object, const ScriptMembers& members);

// The signals, public slots and properties a class declares itself (none it inherits), so
// that a class made for scripts states its members once.
ScriptMembers declaredMembers(const QMetaObject& meta);

}
