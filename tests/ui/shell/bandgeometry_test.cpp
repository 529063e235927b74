// The band above the dashboard has a room of its own: nothing of the
// dashboard the operator aims at moves while the band comes, changes and
// goes, whatever the dashboard and the mode.
#include "devicerows.h"
#include "onscreen.h"
#include "scripteddialogs.h"
#include "workfolder.h"

#include "panels/dashboardview.h"
#include "platform/dialogs.h"
#include "shell/storebanner.h"
#include "shell/tfmenu.h"
#include "storage/devices/devicerow.h"
#include "storage/eventlog/state/storewords.h"
#include "storage/settings/modefile.h"
#include "storage/sqlite/database.h"

#include <QApplication>
#include <QListWidget>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>
#include <map>

using namespace zelto;
using zelto::test::WorkFolder;

namespace {

using zelto::test::onScreen;
using zelto::test::visibleOnScreen;

// Where each widget of the dashboard and each of its cells is on the screen.
using Places = std::map<QString, QRect>;

Places placesOf(TFmenu &menu)
{
    QCoreApplication::processEvents();
    Places places;
    places[QStringLiteral("ScrollBox1 viewport")] = onScreen(menu.ScrollBox1->viewport());
    const QList<QWidget *> widgets = menu.Panel1->findChildren<QWidget *>();
    for (int i = 0; i < widgets.size(); ++i) {
        const QWidget *widget = widgets.at(i);
        if (!widget->isVisible())
            continue;
        const QString name = QStringLiteral("%1 %2 %3")
                                 .arg(i)
                                 .arg(QLatin1String(widget->metaObject()->className()), widget->objectName());
        places[name] = onScreen(widget);
        if (const auto *list = qobject_cast<const QListWidget *>(widget)) {
            for (int row = 0; row < list->count(); ++row) {
                const QRect cell = list->visualItemRect(list->item(row));
                places[QStringLiteral("%1 cell %2").arg(name).arg(row)] = QRect(
                    list->viewport()->mapToGlobal(cell.topLeft()), cell.size());
            }
        }
    }
    return places;
}

QString repeated(const QString &piece, int size)
{
    QString text;
    while (text.size() < size)
        text += piece;
    return text;
}

struct DashboardKind {
    bool expansion;
    int devices;
};

} // namespace

// For each dashboard size in both modes the main window is built and every
// widget and cell of its dashboard placed; the band is then taken through
// its states (empty, one plain line with "Fechar", a wait without it, the
// longest words, the registry's line on and off, the store's line dismissed)
// and nothing of the dashboard, nor the dashboard's area, moves.
TEST(BandGeometry, NothingOfTheDashboardMovesWhateverTheBandShows)
{
    ScriptedDialogs script;
    setDialogs(&script);
    const QString sentence = QStringLiteral(
        "O banco de dados recusou 1 evento do dispositivo 07 (motivo: \"refused\").");
    const QString longest = repeated(sentence + QLatin1Char(' '), 5000);
    // The same sentences, one by one.
    const QStringList longestSentences(longest.size() / (sentence.size() + 1), sentence);
    StoreWords waiting;
    waiting.summary = QStringLiteral("Os eventos do dispositivo 01 aguardam gravação.");
    waiting.detailSentences = {QStringLiteral("Motivo: \"refused\".")};
    waiting.coloured = true;
    StoreWords stored;
    stored.summary = TFmenu::eventsStoredText();
    stored.dismissible = true;
    stored.leavesByItself = true;
    StoreWords lost;
    lost.summary = longest + QStringLiteral("exceto 4, que não puderam ser gravados.");
    lost.detailSentences = longestSentences;
    lost.coloured = true;
    lost.dismissible = true;

    for (const DashboardKind &d :
         {DashboardKind{false, 5}, DashboardKind{false, 10}, DashboardKind{false, 15}, DashboardKind{false, 20},
          DashboardKind{true, 5}, DashboardKind{true, 10}, DashboardKind{true, 15}, DashboardKind{true, 20}}) {
        SCOPED_TRACE(testing::Message() << d.devices << " devices, " << (d.expansion ? "with" : "without")
                                        << " expansion boards");
        WorkFolder folder;
        {
            Database db;
            db.open(folder.databasePath());
            for (int k = 1; k <= d.devices; ++k)
                DeviceTable(db).save(test::registeredDevice(k));
        }
        ModeFile::write(TFmenu::configPath(), d.expansion ? QStringLiteral("S") : QStringLiteral("N"));
        TFmenu menu;
        menu.show();
        menu.FormShow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&menu));
        ASSERT_NE(menu.dashboardView(), nullptr);
        StoreBanner &band = *menu.storeBanner();
        const Places empty = placesOf(menu);
        ASSERT_GT(empty.size(), size_t(d.devices * 4));
        const QRect bandRoom = onScreen(&band);
        EXPECT_FALSE(bandRoom.intersects(empty.at(QStringLiteral("ScrollBox1 viewport"))));

        const std::pair<const char *, std::function<void()>> states[] = {
            {"one plain line with \"Fechar\"", [&] { band.storeLine()->setWords(stored); }},
            {"a wait, without \"Fechar\"", [&] { band.storeLine()->setWords(waiting); }},
            {"the longest words", [&] { band.storeLine()->setWords(lost); }},
            {"the registry's line too", [&] { band.setRegistryWords(longest, longestSentences); }},
            {"the details opened", [&] { band.detailsButton()->click(); }},
            {"the store's line dismissed", [&] { band.dismissButton()->click(); }},
            {"the registry read again", [&] { band.setRegistryWords({}, {}); }},
            {"the registry's line alone", [&] { band.setRegistryWords(QStringLiteral("O painel mostra…"), {}); }},
            {"the details closed", [&] { band.detailsWindow()->close(); }},
            {"empty again",
             [&] {
                 band.clearStoreWords();
                 band.setRegistryWords({}, {});
             }},
        };
        for (const auto &[state, act] : states) {
            SCOPED_TRACE(state);
            act();
            const Places now = placesOf(menu);
            EXPECT_EQ(onScreen(&band), bandRoom);
            ASSERT_EQ(now.size(), empty.size());
            int moved = 0;
            for (const auto &[name, place] : empty) {
                if (now.at(name) != place && moved++ < 3)
                    ADD_FAILURE() << name.toStdString() << " moved";
            }
            EXPECT_EQ(moved, 0);
        }
    }
    setDialogs(nullptr);
}

// The band costs the dashboard one line at most: on a 1600 by 900 screen,
// the window maximised (its client area under a title bar of up to 30
// pixels), the dashboard's area is the window's but for the menu and the
// band's one line, and twenty devices show the fifteen frames of their
// first three rows whole, whatever the band says.
TEST(BandGeometry, TheBandCostsTheDashboardOneLineAtMost)
{
    ScriptedDialogs script;
    setDialogs(&script);
    WorkFolder folder;
    {
        Database db;
        db.open(folder.databasePath());
        for (int k = 1; k <= 20; ++k)
            DeviceTable(db).save(test::registeredDevice(k));
    }
    ModeFile::write(TFmenu::configPath(), QStringLiteral("N"));
    TFmenu menu;
    menu.show();
    menu.FormShow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&menu));
    menu.resize(1600, 900 - 30);
    QCoreApplication::processEvents();
    DashboardView *view = menu.dashboardView();
    ASSERT_NE(view, nullptr);
    StoreBanner &band = *menu.storeBanner();

    QPushButton button(QStringLiteral("Fechar"));
    const int line = std::max(button.sizeHint().height(), band.fontMetrics().lineSpacing()) + 6;
    const int menuBottom = menu.menuBar()->geometry().bottom() + 1;
    EXPECT_LE(menu.ScrollBox1->mapTo(&menu, QPoint(0, 0)).y() - menuBottom, line) << "the band's room";
    EXPECT_GE(menu.ScrollBox1->height(), menu.height() - menuBottom - line);

    StoreState state;
    state.waited = true;
    for (int k = 1; k <= 20; ++k) {
        state.table(k).waiting = 1;
        state.table(k).refusal = {QStringLiteral("recusados pela tabela"), QStringLiteral("trigger %1").arg(k),
                                  StoreWhy::Kind::Refused};
    }
    for (const StoreState &told : {StoreState{}, state}) {
        band.setStoreState(told);
        const StoreWords words = storeWords(told);
        band.setRegistryWords(words.summary, words.detailSentences);
        QCoreApplication::processEvents();
        const QRect shown = visibleOnScreen(view);
        int whole = 0;
        for (int slot = 1; slot <= 20; ++slot) {
            const QRect frame(view->mapToGlobal(view->frameRect(slot).topLeft()), view->frameRect(slot).size());
            if (shown.contains(frame))
                ++whole;
        }
        EXPECT_EQ(whole, 15) << "frames wholly on screen, " << words.summary.toStdString();
    }
    setDialogs(nullptr);
}
