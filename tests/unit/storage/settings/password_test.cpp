/*
 * Checks the clear password from plain text to its stored form and back. The date gives eight
 * digits, which are reversed and shifted by a number of UTF-16 code units, and the result is kept
 * in Dt_Inicio of VEK_CFG. The first tests need no database; those on PasswordStoreTest go through
 * ConfigTable and read the table with plain SQL as well, so that what is stored is checked apart
 * from what load returns.
 */
#include "storage/settings/configtable.h"
#include "storage/settings/password.h"
#include "storage_fixture.h"

#include <QLocale>

using namespace zelto;

TEST(PasswordScrambler, ReverseAndShiftWorkOnUtf16CodeUnits)
{
    EXPECT_EQ(StrReverse(""), "");
    EXPECT_EQ(StrReverse("abc"), "cba");
    // The emoji is the surrogate pair D83D DE00; reversal swaps its halves, so the result is not
    // valid UTF-16 text until it is reversed again.
    EXPECT_EQ(StrReverse(QStringLiteral("a\U0001F600")), QString(QChar(0xDE00)) + QChar(0xD83D) + 'a');

    EXPECT_EQ(EncryptMsg("0189", 17), "ABIJ");
    EXPECT_EQ(DecryptMsg("ABIJ", 17), "0189");
    // The sum wraps at 16 bits: 0xFFFF + 1 is 0x0000, and the next line goes back the same way.
    EXPECT_EQ(EncryptMsg(QString(QChar(0xFFFF)), 1), QString(QChar(0x0000)));
    EXPECT_EQ(DecryptMsg(QString(QChar(0x0000)), 1), QString(QChar(0xFFFF)));
    EXPECT_EQ(EncryptMsg("", 17), "");
    const QString original = "xyz";
    EncryptMsg(original, 5);
    EXPECT_EQ(original, "xyz");
}

TEST(PasswordScrambler, StoredFormOfAKnownPassword)
{
    EXPECT_EQ(passwordFromDate(QDate(2021, 7, 17)), "17072021");
    // '1' (49) + 17 is 'B' (66), so the digits become BHAHCACB, and BCACHAHB once reversed.
    EXPECT_EQ(scramble("17072021", 17), "BCACHAHB");
    EXPECT_EQ(unscramble("BCACHAHB", 17), "17072021");
}

TEST(PasswordScrambler, UnscrambleUndoesScrambleForAnyText)
{
    const QList<QString> texts{
        "", "0", "17072021", "Senha com espaço ", QStringLiteral("Ação\U0001F600"), QString(QChar(0xFFFF)) + QChar(0),
    };
    // 65535 acts as a shift of -1 and 65536 + 3 as 3, since only the low 16 bits count.
    for (int shift : {1, 17, 69, 1000, 65535, 65536 + 3}) {
        for (const QString &text : texts) {
            const QString stored = scramble(text, shift);
            EXPECT_EQ(stored.size(), text.size());
            EXPECT_EQ(unscramble(stored, shift), text) << shift;
        }
    }
}

TEST(PasswordScrambler, PasswordIsDayMonthYearWhateverTheLocale)
{
    const QLocale previous;
    struct Case {
        QDate date;
        QString expected;
    };
    const QList<Case> cases{
        {QDate(2021, 7, 17), "17072021"},
        {QDate(2024, 1, 5), "05012024"},
        {QDate(2099, 12, 31), "31122099"},
    };
    for (const QLocale &locale :
         {QLocale(QLocale::Portuguese, QLocale::Brazil), QLocale(QLocale::German),
          QLocale(QLocale::Arabic, QLocale::Egypt), QLocale(QLocale::English, QLocale::UnitedStates)}) {
        // The default locale is the whole process's, so it is put back below; EXPECT rather than
        // ASSERT in the loop lets a mismatch still reach that line.
        QLocale::setDefault(locale);
        for (const Case &c : cases)
            EXPECT_EQ(passwordFromDate(c.date), c.expected) << locale.name().toStdString();
    }
    QLocale::setDefault(previous);
    EXPECT_EQ(PasswordSettings{}.shift, 17);
}

class PasswordStoreTest : public zelto::test::StorageFixture
{
protected:
    // Built after the base class, whose db it needs.
    ConfigTable config{db};
};

TEST_F(PasswordStoreTest, EmptyConfigurationReadsAsNoPassword)
{
    EXPECT_EQ(config.dtInicio(), "");
    EXPECT_EQ(LogClearPassword(config).load(), "");
    run("INSERT INTO VEK_CFG (Dt_Inicio) VALUES (NULL)");
    EXPECT_EQ(config.dtInicio(), "");
    EXPECT_EQ(LogClearPassword(config).load(), "");
}

TEST_F(PasswordStoreTest, CreateStoresOnceAndNeverReplaces)
{
    LogClearPassword password(config);
    EXPECT_EQ(password.create(QDate(2021, 7, 17)), "17072021");
    EXPECT_EQ(config.dtInicio(), "BCACHAHB");
    EXPECT_EQ(password.load(), "17072021");

    // The date of a later call is ignored while a password is stored: 04032025 is neither returned
    // nor written.
    EXPECT_EQ(password.create(QDate(2025, 3, 4)), "17072021");
    EXPECT_EQ(config.dtInicio(), "BCACHAHB");
    EXPECT_EQ(value("SELECT COUNT(*) FROM VEK_CFG").toInt(), 1);

    // The next run finds it.
    ConfigTable again(db);
    // A new ConfigTable on the same database shows that the value comes from the table, not from
    // the first object.
    EXPECT_EQ(LogClearPassword(again).load(), "17072021");
}

TEST_F(PasswordStoreTest, CreateFillsANullFirstRow)
{
    // A row holding NULL counts as no password, and create fills that row instead of adding a
    // second.
    run("INSERT INTO VEK_CFG (Dt_Inicio) VALUES (NULL)");
    EXPECT_EQ(LogClearPassword(config).create(QDate(2024, 1, 5)), "05012024");
    EXPECT_EQ(value("SELECT COUNT(*) FROM VEK_CFG").toInt(), 1);
}

TEST_F(PasswordStoreTest, TheShiftIsASetting)
{
    PasswordSettings settings;
    settings.shift = 5;
    LogClearPassword password(config, settings);
    EXPECT_EQ(password.create(QDate(2021, 7, 17)), "17072021");
    EXPECT_EQ(config.dtInicio(), scramble("17072021", 5));
    EXPECT_EQ(LogClearPassword(config, settings).load(), "17072021");
    // Read with the default 17, each code unit comes out 12 too low ('1' becomes '%'), so a
    // changed shift makes a password stored earlier unreadable.
    EXPECT_NE(LogClearPassword(config).load(), "17072021");
}

TEST_F(PasswordStoreTest, OnlyTheFirstRowCountsAndValuesAreCut)
{
    run("INSERT INTO VEK_CFG (Dt_Inicio) VALUES ('AB      ')");
    run("INSERT INTO VEK_CFG (Dt_Inicio) VALUES ('CDEFGHIJ')");
    // The trailing spaces that pad the value to eight are dropped on reading.
    EXPECT_EQ(config.dtInicio(), "AB");
    config.setDtInicio("123456789");
    EXPECT_EQ(config.dtInicio(), "12345678");
    // The write changes the first row alone, so the second keeps its value.
    EXPECT_EQ(value("SELECT Dt_Inicio FROM VEK_CFG WHERE rowid = 2").toString(), "CDEFGHIJ");
    EXPECT_EQ(value("SELECT COUNT(*) FROM VEK_CFG").toInt(), 2);
}
