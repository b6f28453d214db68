// The engine's selection: recipes and checks, the firmware file scan over the
// variant folders, and the hardware information text.

#include "firmwareupdater.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Collects, in emission order, the ids whose second signal argument is true and joins them with
// commas; for example, emissions (0,true), (1,false) and (5,true) give "0,5".
QString checkedIds(const QSignalSpy &spy)
{
    QStringList ids;
    for (const QList<QVariant> &args : spy) {
        if (args.at(1).toBool())
            ids << args.at(0).toString();
    }
    return ids.join(QLatin1Char(','));
}

// "id=name" for every id with a file, from the last scan's signals.
QString foundFiles(const QSignalSpy &spy)
{
    // Emissions with an empty name are skipped, so an id the scan found nothing for drops out of
    // the text. Ids print as integers in signal order, giving a string such as "2=Core0-new.BIN
    // 6=core0_old.entry".
    QStringList found;
    for (const QList<QVariant> &args : spy) {
        if (!args.at(1).toString().isEmpty())
            found << QStringLiteral("%1=%2").arg(args.at(0).toInt()).arg(args.at(1).toString());
    }
    return found.join(QLatin1Char(' '));
}

// Missing parent folders are created first, so nested names such as "nmc-new/core1.bin" work. The
// result is true only when the file opens and its single byte is written.
bool makeFile(const QString &path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write("x") == 1;
}

} // namespace

class TestFirmwareSelection : public QObject
{
    Q_OBJECT

private slots:
    void recipes_data();
    void recipes();
    void unknownRecipeChangesNothing_data();
    void unknownRecipeChangesNothing();
    void checkReportsRecipe_data();
    void checkReportsRecipe();
    void checksWhileRecipeEmitsAreIgnored();
    void scan_data();
    void scan();
    void scanReportsEveryIdInOrder();
    void variantChangeRescans();
    void rescanDropsVanishedFile();
    void emptyOrMissingPathClearsNames();
};

// Each row pairs a recipe with the ids that setRecipe leaves checked. Recipe 0 checks all nine ids
// 0 to 8, recipe 6 checks all of them but 8, and recipe 5 is recipe 4 plus id 1.
void TestFirmwareSelection::recipes_data()
{
    QTest::addColumn<int>("recipe");
    QTest::addColumn<QString>("checked");
    QTest::newRow("0 everything") << 0 << "0,1,2,3,4,5,6,7,8";
    QTest::newRow("1 boot loader") << 1 << "0";
    QTest::newRow("2 loaders") << 2 << "0,5";
    QTest::newRow("3 FreeRTOS") << 3 << "1";
    QTest::newRow("4 cores") << 4 << "2,3,4,6,7";
    QTest::newRow("5 application") << 5 << "1,2,3,4,6,7";
    QTest::newRow("6 all images") << 6 << "0,1,2,3,4,5,6,7";
}

void TestFirmwareSelection::recipes()
{
    QFETCH(int, recipe);
    QFETCH(QString, checked);
    FirmwareUpdater updater;
    QSignalSpy checks(&updater, &FirmwareUpdater::firmwareCheckChanged);
    QSignalSpy recipes(&updater, &FirmwareUpdater::recipeChanged);
    // Both spies exist before the call, so they catch every signal that setRecipe sends.
    updater.setRecipe(recipe);
    // One signal for each id 0 to 8 in id order, sent whether the id ends up checked or not; this
    // order is what lets checkedIds read the selection directly.
    QCOMPARE(checks.size(), 9);
    for (int id = 0; id < 9; ++id)
        QCOMPARE(checks.at(id).at(0).toInt(), id);
    QCOMPARE(checkedIds(checks), checked);
    // Applying a recipe by number must not report a recipe back.
    QCOMPARE(recipes.size(), 0);
}

void TestFirmwareSelection::unknownRecipeChangesNothing_data()
{
    QTest::addColumn<int>("recipe");
    // Numbers outside 0 to 6 must leave every check untouched and send no signal.
    QTest::newRow("7") << 7;
    QTest::newRow("-1") << -1;
    QTest::newRow("32") << 32;
}

void TestFirmwareSelection::unknownRecipeChangesNothing()
{
    QFETCH(int, recipe);
    FirmwareUpdater updater;
    QSignalSpy checks(&updater, &FirmwareUpdater::firmwareCheckChanged);
    updater.setRecipe(recipe);
    QCOMPARE(checks.size(), 0);
    // The selection is still the initial one, recipe 6: checking nothing new matches it.
    QSignalSpy recipes(&updater, &FirmwareUpdater::recipeChanged);
    // Id 0 is already checked under recipe 6 ({0..7}), so the selection stays 0 to 7 and is
    // reported as 6.
    updater.setFirmwareChecked(0, true);
    QCOMPARE(recipes.size(), 1);
    QCOMPARE(recipes.at(0).at(0).toInt(), 6);
}

void TestFirmwareSelection::checkReportsRecipe_data()
{
    QTest::addColumn<int>("recipe");
    QTest::addColumn<QList<int>>("changes");   // firmware id, negative to uncheck
    QTest::addColumn<QList<int>>("reported");
    // Reported 7 stands for a selection matching no recipe, as the rows show. "to recipe 6 and
    // back": recipe 5 gives {1,2,3,4,6,7}; checking 0 matches none (7), checking 5 gives {0..7}
    // (6), and unchecking 5 matches none again (7). "recipe 4 from 5": unchecking 1 leaves
    // {2,3,4,6,7}, which is recipe 4.
    QTest::newRow("firmware 8 on recipe 6") << 6 << QList<int>{8} << QList<int>{0};
    QTest::newRow("firmware 0 off recipe 2") << 2 << QList<int>{-100} << QList<int>{7};
    QTest::newRow("to recipe 6 and back") << 5 << QList<int>{0, 5, -105} << QList<int>{7, 6, 7};
    QTest::newRow("recipe 4 from 5") << 5 << QList<int>{-101} << QList<int>{4};
    QTest::newRow("firmware 32 is ignored") << 6 << QList<int>{32} << QList<int>{};
    QTest::newRow("unknown id is ignored") << 6 << QList<int>{9} << QList<int>{};
}

void TestFirmwareSelection::checkReportsRecipe()
{
    QFETCH(int, recipe);
    QFETCH(QList<int>, changes);
    QFETCH(QList<int>, reported);
    FirmwareUpdater updater;
    updater.setRecipe(recipe);
    // The spy is made after setRecipe, so only the reports caused by the listed changes are
    // collected.
    QSignalSpy recipes(&updater, &FirmwareUpdater::recipeChanged);
    for (int change : changes) {
        if (change >= 0)
            updater.setFirmwareChecked(change, true);
        else
            updater.setFirmwareChecked(-change - 100, false);
    }
    QList<int> got;
    for (const QList<QVariant> &args : recipes)
        got << args.at(0).toInt();
    QCOMPARE(got, reported);
}

// A front end echoes every check it is shown; the echo must not turn the
// recipe being applied into a custom selection.
void TestFirmwareSelection::checksWhileRecipeEmitsAreIgnored()
{
    FirmwareUpdater updater;
    QSignalSpy recipes(&updater, &FirmwareUpdater::recipeChanged);
    // Each check is answered with the opposite value. If the engine honoured these answers while
    // applying recipe 3, the selection would leave recipe 3 and a recipe would be reported.
    connect(&updater, &FirmwareUpdater::firmwareCheckChanged, &updater,
            [&updater](int firmware, bool checked) { updater.setFirmwareChecked(firmware, !checked); });
    updater.setRecipe(3);
    QCOMPARE(recipes.size(), 0);
    // Once the echo is disconnected, checking id 1, which recipe 3 ({1}) already holds, must
    // report 3. This proves the inverted echoes changed nothing.
    disconnect(&updater, &FirmwareUpdater::firmwareCheckChanged, nullptr, nullptr);
    updater.setFirmwareChecked(1, true);
    QCOMPARE(recipes.at(0).at(0).toInt(), 3);
}

void TestFirmwareSelection::scan_data()
{
    QTest::addColumn<QStringList>("files");     // relative to the firmware folder; "dir/" is a folder
    QTest::addColumn<int>("freertosVariant");
    QTest::addColumn<int>("nmcVariant");
    QTest::addColumn<QString>("found");

    // The extension, not the core number, decides the id: "Core0-new.BIN" becomes 2 and
    // "core0_old.entry" becomes 6.
    QTest::newRow("core 0 image and entry kept apart by the masks")
        << QStringList{"Core0-new.BIN", "core0_old.entry"} << 0 << 9 << "2=Core0-new.BIN 6=core0_old.entry";
    // Both names match id 1. Ignoring case, "fw1_a.bin" sorts before "FW1_B.bin", so the latter is
    // the name reported.
    QTest::newRow("last name wins, case ignored in the order")
        << QStringList{"fw1_a.bin", "FW1_B.bin"} << 0 << 9 << "1=FW1_B.bin";
    QTest::newRow("one file, two ids") << QStringList{"freertos-core0.bin"} << 0 << 9
                                      << "1=freertos-core0.bin 2=freertos-core0.bin";
    QTest::newRow("fragments matched in the lower-cased name")
        << QStringList{"PRELOADER.bin", "InitNM_v2.BIN.ENC"} << 0 << 9 << "4=InitNM_v2.BIN.ENC 5=PRELOADER.bin";
    // The boot loader's .elf goes to id 32, which is scanned after ids 0 to 8.
    QTest::newRow("boot loader image and its ELF")
        << QStringList{"bootloader.bin", "bootloader.elf", "core1.entry.enc"} << 0 << 9
        << "0=bootloader.bin 7=core1.entry.enc 32=bootloader.elf";
    QTest::newRow("no fragment, no firmware") << QStringList{"firmware.bin", "image.fw1"} << 0 << 9 << "";
    QTest::newRow("folders and hidden files are no firmware")
        << QStringList{"fw2.bin/", ".fw3.bin", "fw3.bin.bak", "notes-fw4.txt"} << 0 << 9 << "";
    // With core variant 9, "nmc-new/core1.bin" beats the top-level "core1.bin" for id 3.
    QTest::newRow("a variant folder comes before the top folder")
        << QStringList{"nmc-new/core1.bin", "core1.bin", "fw4.bin"} << 0 << 9
        << "3=nmc-new/core1.bin 4=fw4.bin";
    // Variant 0 maps to freertos-tavrin and core variant 9 to nmc-new. Id 1 takes freertos-tavrin
    // over nmc-new, loaders-any and the top folder; id 2 takes nmc-new over loaders-any; id 0
    // takes loaders-any over the top folder.
    QTest::newRow("folder order: FreeRTOS variant, core variant, loaders, top")
        << QStringList{"loaders-any/fw1.bin", "nmc-new/fw1.bin", "freertos-tavrin/fw1.bin", "fw1.bin",
                       "loaders-any/fw2.bin", "nmc-new/fw2.bin", "loaders-any/fw0.bin", "fw0.bin", "fw5.bin"}
        << 0 << 9 << "0=loaders-any/fw0.bin 1=freertos-tavrin/fw1.bin 2=nmc-new/fw2.bin 5=fw5.bin";
    QTest::newRow("the other variants' folders are not searched")
        << QStringList{"freertos-velk/fw1.bin", "nmc-old/fw2.bin"} << 0 << 9 << "";
    // Variant 1 searches freertos-velk and core variant 8 searches nmc-old. The freertos-tavrin
    // file is then never seen, so id 3 stays empty.
    QTest::newRow("variant 1 and core variant 8")
        << QStringList{"freertos-velk/fw1.bin", "nmc-old/fw2.bin", "freertos-tavrin/fw3.bin"} << 1 << 8
        << "1=freertos-velk/fw1.bin 2=nmc-old/fw2.bin";
    // With variant 5, the top folder's "fw0.bin" beats "loaders-any/fw0.bin".
    QTest::newRow("a variant without a folder searches the top first")
        << QStringList{"loaders-any/fw0.bin", "fw0.bin"} << 5 << 9 << "0=fw0.bin";
}

void TestFirmwareSelection::scan()
{
    QFETCH(QStringList, files);
    QFETCH(int, freertosVariant);
    QFETCH(int, nmcVariant);
    QFETCH(QString, found);
    QTemporaryDir dir;
    for (const QString &file : files) {
        if (file.endsWith(QLatin1Char('/')))
            QVERIFY(QDir(dir.path()).mkpath(file));
        else
            QVERIFY(makeFile(dir.filePath(file)));
    }
    FirmwareUpdater updater;
    // The variants are set before the folder, so the scan started by setFirmwareDirectory already
    // uses them. The spy is made afterwards, so only that scan's signals count.
    updater.setFreertosVariant(freertosVariant);
    updater.setNmcVariant(nmcVariant);
    QSignalSpy names(&updater, &FirmwareUpdater::firmwareFileNameChanged);
    updater.setFirmwareDirectory(dir.path());
    QCOMPARE(foundFiles(names), found);
}

void TestFirmwareSelection::scanReportsEveryIdInOrder()
{
    QTemporaryDir dir;
    QVERIFY(makeFile(dir.filePath("fw7.entry")));
    FirmwareUpdater updater;
    QSignalSpy names(&updater, &FirmwareUpdater::firmwareFileNameChanged);
    // A single scan reports every id 0 to 8 and then 32, including ids left without a file; this
    // is why index 7 is fw7.entry.
    updater.setFirmwareDirectory(dir.path());
    QList<int> ids;
    for (const QList<QVariant> &args : names)
        ids << args.at(0).toInt();
    QCOMPARE(ids, (QList<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 32}));
    QCOMPARE(names.at(7).at(1).toString(), QStringLiteral("fw7.entry"));
}

void TestFirmwareSelection::variantChangeRescans()
{
    QTemporaryDir dir;
    QVERIFY(makeFile(dir.filePath("freertos-tavrin/fw1.bin")));
    QVERIFY(makeFile(dir.filePath("freertos-velk/fw1.bin")));
    FirmwareUpdater updater;
    updater.setFirmwareDirectory(dir.path());
    // The spy starts after the first scan, so the expected text shows that a variant change alone
    // triggers a new scan, which now looks in freertos-velk.
    QSignalSpy names(&updater, &FirmwareUpdater::firmwareFileNameChanged);
    updater.setFreertosVariant(1);
    QCOMPARE(foundFiles(names), QStringLiteral("1=freertos-velk/fw1.bin"));
}

void TestFirmwareSelection::rescanDropsVanishedFile()
{
    QTemporaryDir dir;
    QVERIFY(makeFile(dir.filePath("fw1.bin")));
    QVERIFY(makeFile(dir.filePath("fw2.bin")));
    FirmwareUpdater updater;
    updater.setFirmwareDirectory(dir.path());
    // The file is deleted after the first scan. The rescan that setNmcVariant triggers must then
    // report id 1 empty and keep only fw2.bin.
    QVERIFY(QFile::remove(dir.filePath("fw1.bin")));
    QSignalSpy names(&updater, &FirmwareUpdater::firmwareFileNameChanged);
    updater.setNmcVariant(9);
    QCOMPARE(foundFiles(names), QStringLiteral("2=fw2.bin"));
}

void TestFirmwareSelection::emptyOrMissingPathClearsNames()
{
    QTemporaryDir dir;
    QVERIFY(makeFile(dir.filePath("fw1.bin")));
    FirmwareUpdater updater;
    updater.setFirmwareDirectory(dir.path());
    // An empty path and a missing folder are handled alike: ten emissions, one per id 0 to 8 and
    // 32, all with empty names.
    for (const QString &path : {QString(), dir.filePath(QStringLiteral("missing"))}) {
        QSignalSpy names(&updater, &FirmwareUpdater::firmwareFileNameChanged);
        updater.setFirmwareDirectory(path);
        QCOMPARE(names.size(), 10);
        QCOMPARE(foundFiles(names), QString());
    }
}

QTEST_GUILESS_MAIN(TestFirmwareSelection)
#include "tst_firmwareselection.moc"
