// Whatever a child writes, in whatever pieces: the updater's reader must cut
// it into lines without losing or inventing text, and read every line.

#include "uploaderoutputreader.h"

#include <QTextCodec>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    static QTextCodec *codec = QTextCodec::codecForName("UTF-8");
    UploaderOutputReader reader(codec);
    const int firmware = int(data[0] % 10) - 1;
    // Byte 1 picks where the input is cut into reads and on which channel
    // each read arrives.
    const size_t step = 1 + data[1] % 64;
    QByteArray written[2];
    QStringList lines[2];
    for (size_t at = 2, n = 0; at < size; at += step, ++n) {
        const auto channel = (data[1] >> (n % 8)) & 1 ? UploaderOutputReader::StdErr : UploaderOutputReader::StdOut;
        const QByteArray piece(reinterpret_cast<const char *>(data + at), int(std::min(step, size - at)));
        written[channel] += piece;
        lines[channel] += reader.read(channel, piece);
    }
    for (auto channel : {UploaderOutputReader::StdOut, UploaderOutputReader::StdErr}) {
        lines[channel] += reader.readRest(channel);
        // Cut or not, a channel's lines are its text without carriage
        // returns and empty lines (short lines never reach the length limit).
        if (written[channel].size() < 64 * 1024) {
            // (A byte order mark may be dropped at the start of any read.)
            QString whole = codec->toUnicode(written[channel]);
            whole.remove(QLatin1Char('\r'));
            whole.remove(QChar(0xFEFF));
            QStringList got = lines[channel];
            got.replaceInStrings(QString(QChar(0xFEFF)), QString());
            got.removeAll(QString());
            if (whole.split(QLatin1Char('\n'), Qt::SkipEmptyParts) != got
                && !whole.contains(QChar::ReplacementCharacter))
                std::abort();
        }
        for (const QString &line : lines[channel]) {
            const UploaderOutputReader::Line meaning = UploaderOutputReader::interpret(line, firmware);
            if (!meaning.isDropped && !line.endsWith(meaning.text))
                std::abort();
            if (meaning.hasProgress && (meaning.percent < 0 || meaning.percent >= 1000))
                std::abort();
        }
    }
    return 0;
}
