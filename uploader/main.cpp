/*
 * Entry point of the uploader. It parses the command line, sets up console logging, copies every
 * option into one engine and starts it. It then runs the event loop until the engine ends it, so
 * the loop's return value is the process exit code.
 */
#include "commandline.h"
#include "consolelog.h"
#include "wrenuploaderserial.h"

#include <QCommandLineParser>
#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    setUploaderApplicationIdentity();

    QCommandLineParser parser;
    setUpUploaderParser(parser);
    // Help, version and syntax errors end the process here (codes 0 and 1).
    processUploaderCommandLine(parser, app);

    const UploaderOptions options = uploaderOptionsFrom(parser);
    // Both log flags are read by the handler, so they are set before it is installed.
    logDateBannerEnabled = false;
    logDebugEnabled = options.printDebug;
    qInstallMessageHandler(consoleMessageHandler);

    // Exit code 6 for a bad port name; no engine is created.
    if (!options.isPortNameValid) {
        qCritical("Wrong port name.");
        return 6;
    }

    WrenUploaderSerial uploader;
    uploader.setPrintDebug(options.printDebug);
    uploader.setUdpUrl(options.udpHost, options.udpPort);
    uploader.setRspsUrl(options.rspsUrl);
    // This also recomputes the engine's boot, main and long handling parameter sets from the
    // extend-timeouts multiplier.
    uploader.setPortSettings(options.portSettings, options.extendTimeouts);
    uploader.setFreeCommand(options.freeCommand);
    uploader.setFileName(options.fileName);
    uploader.setFirmwareId(options.firmwareId);
    uploader.setFragmentSize(options.fragmentSize);
    uploader.setAlignment(options.alignment);
    uploader.setLeadingFf(options.leadingFf);
    uploader.setTrailingFf(options.trailingFf);
    uploader.setIgnoreErrors(options.ignoreErrors);
    uploader.setGetInfo(options.getInfo, options.getInfoOnly);
    uploader.setRestart(options.restart, options.restartOnly);
    // A nonzero resume offset starts the run at that body address.
    uploader.start(options.resumeOffset);

    // The engine ends the loop with its result code.
    return app.exec();
}
