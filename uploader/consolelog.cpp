#include "consolelog.h"

#include <QMutex>
#include <QMutexLocker>
#include <QTextCodec>

#include <cstdio>
#include <ctime>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

bool logDebugEnabled = false;
bool logDateBannerEnabled = true;

namespace {

// Banner state is only touched while banners are on; the uploader turns them
// off, but a program that keeps them must not race two threads on it.
QMutex bannerMutex;
QDateTime lastOutBanner;
QDateTime lastErrBanner;

// The level word is left-aligned in eight characters so that the text always
// starts in column 23.
QByteArray line(const QTime &now, const char *levelField, const QByteArray &text)
{
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d ", now.hour(), now.minute(), now.second(),
                  now.msec());
    QByteArray result;
    result.reserve(13 + 9 + text.size() + 1);
    result += stamp;
    result += levelField;
    result += ' ';
    result += text;
    result += '\n';
    return result;
}

} // namespace

QByteArray formatLogLine(QtMsgType type, const QByteArray &encodedText, const QDateTime &now,
                         bool debugEnabled, bool *toStdErr)
{
    return formatLogLine(type, encodedText, now.time(), debugEnabled, toStdErr);
}

QByteArray formatLogLine(QtMsgType type, const QByteArray &encodedText, const QTime &now,
                         bool debugEnabled, bool *toStdErr)
{
    if (toStdErr)
        *toStdErr = !(type == QtDebugMsg || type == QtInfoMsg);

    switch (type) {
    case QtDebugMsg:
        return debugEnabled ? line(now, "Debug   ", encodedText) : QByteArray();
    case QtInfoMsg:
        return line(now, "Info    ", encodedText);
    case QtWarningMsg:
        if (encodedText.size() > 2 && encodedText.at(0) == '#') {
            const QByteArray text = encodedText.mid(2);
            switch (encodedText.at(1)) {
            case 'E':
            case 'e':
                return line(now, "Error   ", text);
            case 'N':
            case 'n':
                return line(now, "Notice  ", text);
            default:
                return line(now, "Warning ", text);
            }
        }
        return line(now, "Warning ", encodedText);
    case QtCriticalMsg:
        return line(now, "CRITICAL", encodedText);
    case QtFatalMsg:
        return line(now, "FATAL   ", encodedText);
    }
    return QByteArray();
}

QByteArray takeDateBanner(QDateTime &lastBanner, const QDateTime &now)
{
    if (lastBanner.isValid() && lastBanner.date() == now.date())
        return QByteArray();
    lastBanner = now;
    return "===== " + now.toString(QStringLiteral("dd.MM.yyyy")).toUtf8() + " =====\n";
}

void localNow(QDate *date, QTime *time)
{
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm local {};
    const time_t seconds = ts.tv_sec;
#ifdef Q_OS_WIN
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    *date = QDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    *time = QTime(local.tm_hour, local.tm_min, qMin(local.tm_sec, 59), int(ts.tv_nsec / 1000000));
}

QTextCodec *codecForCodePage(uint codePage)
{
    QTextCodec *codec = QTextCodec::codecForName("CP" + QByteArray::number(codePage));
    return codec ? codec : QTextCodec::codecForLocale();
}

QTextCodec *consoleCodec()
{
    // A function-local static: two threads logging their first line at the
    // same moment still choose the codec once.
    static QTextCodec *const codec = [] {
#ifdef Q_OS_WIN
        return codecForCodePage(GetConsoleCP());
#else
        // No console code page here: the terminal follows the locale.
        return QTextCodec::codecForLocale();
#endif
    }();
    return codec;
}

void consoleMessageHandler(QtMsgType type, const QMessageLogContext &context,
                           const QString &message)
{
    Q_UNUSED(context)
    const bool isErrorStream = !(type == QtDebugMsg || type == QtInfoMsg);
    FILE *stream = isErrorStream ? stderr : stdout;
    // The local time straight from the C library: QDateTime's local time
    // re-reads the time zone on every call, which costs more than the write.
    QDate today;
    QTime now;
    localNow(&today, &now);
    bool isWritten = false;

    if (logDateBannerEnabled) {
        QMutexLocker locker(&bannerMutex);
        const QByteArray banner = takeDateBanner(isErrorStream ? lastErrBanner : lastOutBanner,
                                                 QDateTime(today, now));
        if (!banner.isEmpty()) {
            std::fwrite(banner.constData(), 1, size_t(banner.size()), stream);
            isWritten = true;
        }
    }

    // One write per line: stdio serialises writes to one stream, so lines of
    // different threads never mix.
    const QByteArray text = formatLogLine(type, consoleCodec()->fromUnicode(message), now,
                                          logDebugEnabled);
    if (!text.isEmpty()) {
        std::fwrite(text.constData(), 1, size_t(text.size()), stream);
        isWritten = true;
    }

    // A parent process reading the pipe must see every line at once.
    if (isWritten)
        std::fflush(stream);
}
