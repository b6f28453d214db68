// Makes a sample firmware image file for dry runs against the simulator.
#include "firmwareimage.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

// Parses the options into a FirmwareImageLayout, builds the file, writes it and prints its size
// and CRC. Each usage or write error is printed to stderr and exits with code 1.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("wren-make-image"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Makes a sample firmware image file."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("file"), QStringLiteral("Image file to write."));
    const QCommandLineOption size({QStringLiteral("s"), QStringLiteral("size")},
                                  QStringLiteral("Body size in bytes, the trailer included (default 4096)."),
                                  QStringLiteral("bytes"), QStringLiteral("4096"));
    const QCommandLineOption header(QStringLiteral("header"),
                                    QStringLiteral("Prepend a 64-byte FIRMWARE header with tags."));
    const QCommandLineOption info(QStringLiteral("info"),
                                  QStringLiteral("Append a PROGINFO trailer with this text (at most 56 bytes)."),
                                  QStringLiteral("text"));
    const QCommandLineOption tags(QStringLiteral("tags"),
                                  QStringLiteral("Header tags text (at most 48 bytes)."),
                                  QStringLiteral("text"), QStringLiteral("sample"));
    const QCommandLineOption seed(QStringLiteral("seed"), QStringLiteral("Seed of the body's content."),
                                  QStringLiteral("number"), QStringLiteral("1"));
    parser.addOptions({size, header, info, tags, seed});
    // process() itself exits on --help, --version or an unknown option.
    parser.process(app);

    if (parser.positionalArguments().size() != 1) {
        std::fprintf(stderr, "wren-make-image: name one output file\n");
        return 1;
    }
    bool ok = false;
    FirmwareImageLayout layout;
    // The size is checked here because build would otherwise clamp a negative size to an empty
    // body.
    layout.bodySize = parser.value(size).toInt(&ok);
    if (!ok || layout.bodySize < 1) {
        std::fprintf(stderr, "wren-make-image: the size must be a positive number\n");
        return 1;
    }
    layout.hasHeader = parser.isSet(header);
    layout.programInfo = parser.value(info).toUtf8();
    // Refused here because build silently drops the trailer from a body under 64 bytes: "--size 32
    // --info x" fails instead of writing a file with no trailer.
    if (layout.programInfo.size() > 56 || (!layout.programInfo.isEmpty() && layout.bodySize < 64)) {
        std::fprintf(stderr, "wren-make-image: the info text takes at most 56 bytes and a body of 64 bytes or more\n");
        return 1;
    }
    // Tags default to "sample" but reach the file only with --header; longer text is cut to 48
    // bytes.
    layout.tags = parser.value(tags).toUtf8().left(48);
    // An unparsable seed reads as 0, which build turns into seed 1.
    layout.seed = parser.value(seed).toUInt();

    const QByteArray file = FirmwareImage::build(layout);
    QString error;
    const QString path = parser.positionalArguments().constFirst();
    if (!FirmwareImage::write(path, file, &error)) {
        std::fprintf(stderr, "wren-make-image: %s: %s\n", qPrintable(path), qPrintable(error));
        return 1;
    }
    // For a headed file over 128 bytes the printed CRC matches the one stored in the header; for a
    // file without a header it covers every byte.
    std::printf("%s: %d bytes, ansi-crc16 0x%04X\n", qPrintable(path), int(file.size()),
                FirmwareImage::fileCrc(file));
    return 0;
}
