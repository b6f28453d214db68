// Command lines as users type them: every value the uploader takes from its
// command line must come out within its range, whatever was given.

#include "commandline.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QStringList>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int argc = 1;
    static char name[] = "wren-uploader-serial-fs2";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);

    // The arguments, one per line.
    const QStringList arguments =
        QString::fromUtf8(reinterpret_cast<const char *>(data), int(size)).split(QLatin1Char('\n'));
    QCommandLineParser parser;
    setUpUploaderParser(parser);
    if (!parser.parse(QStringList{QString::fromLatin1(name)} + arguments))
        return 0;   // a syntax error: the program says so and ends with 1
    const UploaderOptions o = uploaderOptionsFrom(parser);
    const bool isAlignmentPowerOfTwo = o.alignment != 0 && (o.alignment & (o.alignment - 1)) == 0;
    if (o.fragmentSize < 1 || o.fragmentSize > 256 || !isAlignmentPowerOfTwo || o.alignment > 128
        || o.leadingFf > 32 || o.trailingFf > 32 || o.extendTimeouts < 0 || o.extendTimeouts > 5)
        std::abort();
    const PortSettings &port = o.portSettings;
    if (port.dataBits < 5 || port.dataBits > 8 || (port.stopBits != 1 && port.stopBits != 2))
        std::abort();
    if (o.udpHost.isEmpty() && o.udpPort != 0)
        std::abort();
    if (port.kind != PortKind::Serial && o.isPortNameValid && port.port == 0)
        std::abort();
    return 0;
}
