#pragma once

#include <QLoggingCategory>
#include <QString>

// The engine composes each message completely and logs it as one item, so the
// console line carries exactly that text. The message goes to the installed
// handler directly, without a debug stream per line: the data transfer logs
// one line per fragment.
inline void logInfo(const QString &text) { qt_message_output(QtInfoMsg, QMessageLogContext(), text); }
inline void logWarning(const QString &text) { qt_message_output(QtWarningMsg, QMessageLogContext(), text); }
inline void logCritical(const QString &text) { qt_message_output(QtCriticalMsg, QMessageLogContext(), text); }
