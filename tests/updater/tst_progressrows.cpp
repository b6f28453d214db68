// The text of a progress row: tag, label, and the 50-character field with a
// star bar or a centred text.

#include "firmwarestandaloneupdater.h"

#include <QTest>

namespace {

QString blanks(int n)
{
    return QString(n, QLatin1Char(' '));
}

QString stars(int n)
{
    return QString(n, QLatin1Char('*'));
}

} // namespace

class TestProgressRows : public QObject
{
    Q_OBJECT

private slots:
    void rowText_data();
    void rowText();
};

void TestProgressRows::rowText_data()
{
    QTest::addColumn<QString>("label");
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("bar");
    QTest::addColumn<bool>("tagged");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("row");

    // The tag follows the state: a blank for 0 and for an unknown state such as 7, a star for 1, V
    // for 2 and X for 3. The field is 50 characters between brackets unless a longer text widens
    // it.
    QTest::newRow("waiting") << "MA" << 0 << 0 << true << QString() << "[ ]MA [" + blanks(50) + "]";
    QTest::newRow("working") << "N0" << 1 << 17 << true << QString() << "[*]N0 [" + stars(17) + blanks(33) + "]";
    // A done state fills all 50 stars and a failed one blanks the field, whatever bar is given;
    // other states draw bar stars and pad with blanks.
    QTest::newRow("done fills the bar") << "N1" << 2 << 3 << true << QString() << "[V]N1 [" + stars(50) + "]";
    QTest::newRow("failed empties it") << "NS" << 3 << 40 << true << QString() << "[X]NS [" + blanks(50) + "]";
    QTest::newRow("unknown state") << "E0" << 7 << 12 << true << QString() << "[ ]E0 [" + stars(12) + blanks(38) + "]";
    // Untagged rows start with the label alone, then the same field.
    QTest::newRow("untagged") << "RADAR" << 1 << 44 << false << QString() << "RADAR [" + stars(44) + blanks(6) + "]";
    QTest::newRow("untagged done") << "RADAR" << 2 << 0 << false << QString() << "RADAR [" + stars(50) + "]";
    QTest::newRow("failed text, tagged") << "E1" << 3 << 0 << true << "FAILED"
                                         << "[X]E1 [" + blanks(22) + "FAILED" + blanks(22) + "]";
    // A text replaces the bar and is centred in the 50 characters: DONE leaves 46 blanks, 23 on
    // each side.
    QTest::newRow("4 characters") << "RESET" << 2 << 0 << false << "DONE"
                                  << "RESET [" + blanks(23) + "DONE" + blanks(23) + "]";
    QTest::newRow("6 characters") << "RESET" << 3 << 0 << false << "FAILED"
                                  << "RESET [" + blanks(22) + "FAILED" + blanks(22) + "]";
    // The 23-character text leaves 27 blanks, split 13 before and 14 after, so the odd blank goes
    // to the right.
    QTest::newRow("odd length") << "RADAR" << 2 << 0 << false << "Vexor-57.01 0203 000045"
                                << "RADAR [" + blanks(13) + "Vexor-57.01 0203 000045" + blanks(14) + "]";
    QTest::newRow("49 characters") << "RADAR" << 2 << 0 << false << QString(49, QLatin1Char('v'))
                                   << "RADAR [" + QString(49, QLatin1Char('v')) + " ]";
    QTest::newRow("50 characters") << "RADAR" << 2 << 0 << false << QString(50, QLatin1Char('v'))
                                   << "RADAR [" + QString(50, QLatin1Char('v')) + "]";
    // A text longer than 50 characters is kept whole and the field grows to fit it.
    QTest::newRow("longer, whole") << "RADAR" << 2 << 0 << false << QString(61, QLatin1Char('v'))
                                   << "RADAR [" + QString(61, QLatin1Char('v')) + "]";
    // The placeholders come out literally, so the text is not used as a format string.
    QTest::newRow("text with a percent sign") << "RADAR" << 2 << 0 << false << "%1 %2"
                                              << "RADAR [" + blanks(22) + "%1 %2" + blanks(23) + "]";
}

void TestProgressRows::rowText()
{
    QFETCH(QString, label);
    QFETCH(int, state);
    QFETCH(int, bar);
    QFETCH(bool, tagged);
    QFETCH(QString, text);
    QFETCH(QString, row);

    QCOMPARE(FirmwareStandaloneUpdater::progressRowText(label, state, bar, tagged, text), row);
}

QTEST_GUILESS_MAIN(TestProgressRows)
#include "tst_progressrows.moc"
