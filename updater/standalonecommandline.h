#pragma once

#include <QString>

class QCommandLineParser;

// Identity shown by --version and --help.
extern const char standaloneUpdaterName[];
extern const char standaloneUpdaterVersion[];

// The four values the standalone updater takes from its command line.
struct StandaloneUpdaterOptions
{
    QString interfaceName = QStringLiteral("COM1");   // passed to the uploader as it is
    QString serverUrl;                                 // empty: the interface is on this machine
    bool shortenBlocks = false;
    int extraTimeouts = 0;                             // 0..5
};

// Sets the application name and version (the application object must exist).
void setStandaloneUpdaterIdentity();

// Sets the description with the exit codes and adds help, version and the
// four options, in the order of the help listing.
void setUpStandaloneUpdaterParser(QCommandLineParser &parser);

// The values of a parser that has parsed the command line: an empty interface
// name is the default one, a wrong multiplier is 0.
StandaloneUpdaterOptions standaloneUpdaterOptionsFrom(const QCommandLineParser &parser);
