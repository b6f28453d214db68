#pragma once

// The standalone updater installed with the real uploader and an image of
// every firmware of its recipe in files/, in front of the simulated radar on
// a pseudo-terminal.

#include "firmwareimage.h"
#include "standaloneupdatertestsupport.h"
#include "updatertestsupport.h"
#include "wrentestsupport.h"

#include <QList>
#include <QString>
#include <QTemporaryDir>

namespace wrentest {

// An installation with the real uploader, the images written into files/,
// and the simulated radar on a pseudo-terminal.
class RadarInstallation
{
public:
    bool setUp(const QStringList &simulatorOptions, const QList<RecipeImage> &wanted = recipeImages())
    {
        if (!inst.isValid() || !workDir.isValid() || !inst.installRealUploader())
            return false;
        program = inst.installUpdater();
        images = wanted;
        for (RecipeImage &image : images) {
            FirmwareImageLayout layout;
            layout.bodySize = image.bodySize;
            layout.hasHeader = image.hasHeader;
            layout.programInfo = image.info.toUtf8();
            layout.tags = image.label.toUtf8();
            layout.seed = image.seed();
            image.file = FirmwareImage::build(layout);
            if (!inst.writeFile(image.path, image.file))
                return false;
        }
        // Decoys: the other variants' folders, and a name of no firmware.
        if (!inst.writeFile("freertos-velk/freertos.bin") || !inst.writeFile("nmc-old/core0.bin")
            || !inst.writeFile("notes.txt"))
            return false;
        storeDir = workDir.filePath("store");
        return !program.isEmpty()
               && simulator.start(QStringList{"--pty", "--radar", "--store", storeDir} + simulatorOptions);
    }

    UpdaterRun run() { return runStandaloneUpdater(program, {"-n", simulator.ptyPath}, workDir.path()); }

    // The simulator's request lines and its account, once it has stopped.
    QStringList stopSimulator()
    {
        simulator.stop();
        QStringList lines = simulator.output;
        for (const QByteArray &line : simulator.process.readAllStandardOutput().split('\n')) {
            if (!line.isEmpty())
                lines << QString::fromUtf8(line);
        }
        return lines;
    }

    QByteArray stored(int firmware) const { return storedImage(storeDir, firmware); }
    bool isStoredVerified(int firmware) const { return wrentest::isStoredVerified(storeDir, firmware); }

    UpdaterInstallation inst;
    QTemporaryDir workDir;
    QString program;
    QString storeDir;
    QList<RecipeImage> images;
    SimulatorProcess simulator;
};

} // namespace wrentest
