#pragma once

#include <QDebug>
#include <QString>

// The engine composes each message completely and logs it as one item, so the
// console line carries exactly that text.
inline void logInfo(const QString &text) { qInfo().noquote() << text; }
inline void logWarning(const QString &text) { qWarning().noquote() << text; }
inline void logCritical(const QString &text) { qCritical().noquote() << text; }
