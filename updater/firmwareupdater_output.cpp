// Reading the uploader's console lines: typed log messages, progress with the
// offset reached, and the firmware information the device reports.

#include "firmwareupdater.h"

#include <QRegExp>
#include <QTextCodec>

using namespace FirmwareRecipes;

namespace {

// The uploader's level words, by log type; each ends with the blank that
// follows it in the level column.
const QStringList &levelWords()
{
    static const QStringList words = {
        QStringLiteral("Info "),    QStringLiteral("Debug "), QStringLiteral("Notice "), QStringLiteral("Warning "),
        QStringLiteral("Error "),   QStringLiteral("CRITICAL "), QStringLiteral("FATAL "),
    };
    return words;
}

const QString firmwareInfoMarker = QStringLiteral("FIRMWARE INFO: ");
const QString deviceReportsMarker = QStringLiteral("DEVICE REPORTS:");
const QString bannerStart = QStringLiteral("===");

// An unfinished line longer than this is handed on as it is, so a child that
// never ends its line cannot make the engine hold its output without limit.
const int maxPendingLine = 64 * 1024;

} // namespace

void FirmwareUpdater::onProcessReadyStdOut()
{
    readChannel(StdOut);
}

void FirmwareUpdater::onProcessReadyStdErr()
{
    readChannel(StdErr);
}

void FirmwareUpdater::readChannel(Channel channel)
{
    auto *process = qobject_cast<QProcess *>(sender());
    if (!process)
        return;
    handleOutput(channel, channel == StdOut ? process->readAllStandardOutput() : process->readAllStandardError());
}

// A read of a pipe may end anywhere in a line: the unfinished last piece of a
// channel waits for the rest of its line in that channel's next read.
void FirmwareUpdater::handleOutput(Channel channel, const QByteArray &bytes)
{
    if (!isStartLogged)
        onProcessStarted();
    QByteArray &pending = pendingOutput[channel];
    pending += bytes;
    const int end = pending.lastIndexOf('\n');
    if (end < 0 && pending.size() <= maxPendingLine)
        return;
    const QByteArray complete = end < 0 ? pending : pending.left(end);
    pending = end < 0 ? QByteArray() : pending.mid(end + 1);

    QString text = outputCodec->toUnicode(complete);
    text.remove(QLatin1Char('\r'));
    const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &line : lines)
        handleOutputLine(line);
}

// The child has ended: what it wrote last, without a line feed, is its last line.
void FirmwareUpdater::handleRemainingOutput()
{
    if (auto *process = qobject_cast<QProcess *>(sender())) {
        const QByteArray out = process->readAllStandardOutput();
        if (!out.isEmpty())
            handleOutput(StdOut, out);
        const QByteArray err = process->readAllStandardError();
        if (!err.isEmpty())
            handleOutput(StdErr, err);
    }
    for (Channel channel : {StdOut, StdErr}) {
        if (!pendingOutput[channel].isEmpty())
            handleOutput(channel, QByteArray(1, '\n'));
    }
}

void FirmwareUpdater::handleOutputLine(const QString &line)
{
    // The level word found first is the level column: the time stamp comes
    // before it, and a level word inside the message comes after it.
    int type = LogInfo;
    int cut = -1;
    const QStringList &words = levelWords();
    for (int t = 0; t < words.size(); ++t) {
        const int at = line.indexOf(words.at(t));
        if (at >= 0 && (cut < 0 || at < cut)) {
            cut = at;
            type = t;
        }
    }
    if (cut < 0) {
        cut = 0;
        if (line.startsWith(bannerStart))
            return;   // the uploader's date banner
    }

    bool isSeen = false;
    if (type == LogInfo) {
        if (line.contains(firmwareInfoMarker) || line.contains(deviceReportsMarker)) {
            const QString key = QStringLiteral("firmware id %1 info ").arg(currentFirmware);
            const int at = line.indexOf(key);
            if (at >= 0) {
                // The information runs to the end of the sentence, its full stop left out.
                QString info = line.mid(at + key.size());
                info.chop(1);
                emit firmwareInfoReceived(currentFirmware, info);
                isSeen = true;
            }
            type = LogNote;
        } else {
            static QRegExp progressPattern(QStringLiteral("\\d{1,3}\\.\\d{1,4}\\s{0,1}%"), Qt::CaseInsensitive);
            static QRegExp offsetPattern(QStringLiteral("0x[\\da-f]+"), Qt::CaseInsensitive);
            if (progressPattern.indexIn(line) >= 0) {
                if (offsetPattern.indexIn(line) >= 0) {
                    bool isNumber = false;
                    const int offset = offsetPattern.cap(0).mid(2).toInt(&isNumber, 16);
                    resumeFirmware = currentFirmware;
                    resumeOffset = isNumber ? offset : 0;
                }
                QString percent = progressPattern.cap(0);
                percent.chop(1);
                const double progress = percent.trimmed().toDouble();
                emit workingProgress(progress * 0.8 + 10.0, steps.size() + 1);
                isSeen = true;
                type = LogProgress;
            }
        }
    }
    if (isSeen)
        progressSeen = true;
    emit logMessage(QStringLiteral("| ") + line.mid(cut), type);
}
