#include "uploaderoutputreader.h"

#include <QRegExp>
#include <QTextCodec>

namespace {

// The uploader's level words, by log type; each ends with the blank that
// follows it in the level column.
const QStringList &levelWords()
{
    static const QStringList words = {
        QStringLiteral("Info "),  QStringLiteral("Debug "),    QStringLiteral("Notice "), QStringLiteral("Warning "),
        QStringLiteral("Error "), QStringLiteral("CRITICAL "), QStringLiteral("FATAL "),
    };
    return words;
}

const int typeInformation = 7;
const int typeProgress = 11;

// An unfinished line longer than this is handed on as it is, so a child that
// never ends its line cannot make the reader hold its output without limit.
const int maxPendingLine = 64 * 1024;

} // namespace

UploaderOutputReader::UploaderOutputReader(QTextCodec *codec) : codec(codec) {}

void UploaderOutputReader::clear()
{
    pending[StdOut].clear();
    pending[StdErr].clear();
}

// A read of a pipe may end anywhere in a line: the unfinished last piece of a
// channel waits for the rest of its line in that channel's next read.
QStringList UploaderOutputReader::read(Channel channel, const QByteArray &bytes)
{
    QByteArray &rest = pending[channel];
    rest += bytes;
    const int end = rest.lastIndexOf('\n');
    if (end < 0 && rest.size() <= maxPendingLine)
        return {};
    QByteArray complete;
    if (end < 0) {
        complete.swap(rest);
    } else {
        complete = rest.left(end);
        rest.remove(0, end + 1);
    }
    return split(complete);
}

QStringList UploaderOutputReader::readRest(Channel channel)
{
    QByteArray rest;
    rest.swap(pending[channel]);
    return split(rest);
}

QStringList UploaderOutputReader::split(const QByteArray &bytes) const
{
    QString text = codec->toUnicode(bytes);
    text.remove(QLatin1Char('\r'));
    return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

UploaderOutputReader::Line UploaderOutputReader::interpret(const QString &line, int firmware)
{
    Line result;
    // The level word found first is the level column: the time stamp comes
    // before it, and a level word inside the message comes after it.
    int cut = -1;
    const QStringList &words = levelWords();
    for (int t = 0; t < words.size(); ++t) {
        const int at = line.indexOf(words.at(t));
        if (at >= 0 && (cut < 0 || at < cut)) {
            cut = at;
            result.type = t;
        }
    }
    if (cut < 0) {
        cut = 0;
        if (line.startsWith(QLatin1String("==="))) {
            result.isDropped = true;   // the date banner
            return result;
        }
    }
    result.text = line.mid(cut);
    if (result.type != 0)
        return result;

    if (line.contains(QLatin1String("FIRMWARE INFO: ")) || line.contains(QLatin1String("DEVICE REPORTS:"))) {
        const QString key = QStringLiteral("firmware id %1 info ").arg(firmware);
        const int at = line.indexOf(key);
        if (at >= 0) {
            // The information runs to the end of the sentence, its full stop left out.
            result.info = line.mid(at + key.size());
            result.info.chop(1);
            result.hasInfo = true;
        }
        result.type = typeInformation;
        return result;
    }

    static QRegExp progressPattern(QStringLiteral("\\d{1,3}\\.\\d{1,4}\\s{0,1}%"), Qt::CaseInsensitive);
    static QRegExp offsetPattern(QStringLiteral("0x[\\da-f]+"), Qt::CaseInsensitive);
    if (progressPattern.indexIn(line) < 0)
        return result;
    if (offsetPattern.indexIn(line) >= 0) {
        bool isNumber = false;
        const int offset = offsetPattern.cap(0).mid(2).toInt(&isNumber, 16);
        result.hasOffset = true;
        result.offset = isNumber ? offset : 0;
    }
    QString percent = progressPattern.cap(0);
    percent.chop(1);
    result.percent = percent.trimmed().toDouble();
    result.hasProgress = true;
    result.type = typeProgress;
    return result;
}
