#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QtGlobal>

class QTextCodec;

// Console output of every log message: one time-stamped line per message,
// "hh:mm:ss.zzz Level    text", Debug and Info on stdout, the rest on stderr.
// The standalone updater recognises the lines of the uploader by these words.

// Print debug messages. Set before the handler is installed.
extern bool logDebugEnabled;
// Print a "===== dd.MM.yyyy =====" line before the first line of each day on
// each stream. Set before the handler is installed.
extern bool logDateBannerEnabled;

// The message handler to install with qInstallMessageHandler.
void consoleMessageHandler(QtMsgType type, const QMessageLogContext &context,
                           const QString &message);

// The complete line for one message (time stamp, level field, text, "\n"),
// or an empty array when nothing is printed. A warning whose bytes start with
// "#" and a letter prints as Error ("#E"), Notice ("#N") or Warning (any
// other letter) without those two bytes. *toStdErr (if given) tells the stream.
QByteArray formatLogLine(QtMsgType type, const QByteArray &encodedText, const QDateTime &now,
                         bool debugEnabled, bool *toStdErr = nullptr);

// The banner line due before a line at `now` on a stream whose last banner
// was printed at `lastBanner` (invalid: none yet); updates `lastBanner` when
// one is due. Empty when the stream already had today's banner.
QByteArray formatLogLine(QtMsgType type, const QByteArray &encodedText, const QTime &now,
                         bool debugEnabled, bool *toStdErr = nullptr);

// The local date and time of now, to the millisecond.
void localNow(QDate *date, QTime *time);

QByteArray takeDateBanner(QDateTime &lastBanner, const QDateTime &now);

// The codec of the console code page `codePage` ("CP<number>"), or the
// locale's codec when Qt knows none by that name.
QTextCodec *codecForCodePage(uint codePage);

// The codec log lines are encoded with; chosen once for the process.
QTextCodec *consoleCodec();
