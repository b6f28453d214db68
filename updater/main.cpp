// lumen9-firmware-standalone-updater: brings a radar's firmware up to date
// from the images in the "files" folder beside the program.

#include "firmwarestandaloneupdater.h"
#include "standalonecommandline.h"

#include <QCommandLineParser>
#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    setStandaloneUpdaterIdentity();

    QCommandLineParser parser;
    setUpStandaloneUpdaterParser(parser);
    // Help and version end the process here with 0, command-line errors with 1.
    parser.process(app);
    const StandaloneUpdaterOptions options = standaloneUpdaterOptionsFrom(parser);

    FirmwareStandaloneUpdater updater;
    updater.setInterface(options.interfaceName, options.serverUrl);
    updater.setTransferOptions(options.shortenBlocks, options.extraTimeouts);
    updater.start();

    // The front end ends the loop with the outcome of its works.
    return app.exec();
}
