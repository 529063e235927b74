#include "core/devicenumber.h"
#include "shell/tfmenu.h"

#include "core/answeringwait.h"
#include "core/logging.h"
#include "core/queuedcall.h"
#include "engines/engine.h"
#include "panels/dashboard.h"
#include "panels/dashboardconfig.h"
#include "panels/dashboardview.h"
#include "platform/beeper.h"
#include "platform/dialogs.h"
#include "registry/tfcadastro3.h"
#include "registry/windowstep.h"
#include "shell/makerinfo.h"
#include "shell/panelarea.h"
#include "shell/storebanner.h"
#include "shell/tfajuda.h"
#include "shell/tfeq1_monitor.h"
#include "shell/tfmenu_parts.h"
#include "storage/devices/devicerow.h"
#include "storage/eventlog/checkedstart.h"
#include "storage/eventlog/eventlog.h"
#include "storage/eventlog/state/storewords.h"
#include "storage/settings/configtable.h"
#include "storage/settings/modefile.h"
#include "storage/settings/password.h"
#include "storage/sqlite/check/damagecheck.h"
#include "storage/sqlite/database.h"
#include "storage/sqlite/startcheck.h"

#include <QDebug>
#include <QCoreApplication>
#include <QDate>
#include <QFileInfo>
#include <QMenuBar>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>
#include <utility>

namespace zelto {

using menuwindow::failureText;

namespace {

const QString kMissingDatabase = QStringLiteral("Arquivo de Equipamentos não encontrado, favor verificar!");
const QString kNoDevice = QStringLiteral("Nenhum dispositivo Zelto cadastrado.");
const QString kRegistryNotOpened = QStringLiteral("Não foi possível abrir o cadastro de dispositivos.");
// The banner's line while the registry as read last stands in for it: what
// the dashboard shows, and what reads the registry again (the rebuild once
// the registration window closes).
const QString kShowsRegistryReadLast = QStringLiteral(
    "O painel mostra o cadastro lido por último: abra e feche \"Dispositivos\" (menu \"Configurar\") para lê-lo "
    "novamente.");
const QString kRegistryNotRead = QStringLiteral("O cadastro de dispositivos não pôde ser lido: abra e feche "
                                                "\"Dispositivos\" (menu \"Configurar\") para lê-lo novamente.");

// The detail after either line: what adds to it (why the registry could not
// be read; the devices shown still watched), never what the line says.
QStringList registryFallbackDetail(const QString &cause, bool shown)
{
    QStringList detail{QStringLiteral("Motivo da falha na leitura do cadastro: %1.").arg(cause)};
    if (shown)
        detail << QStringLiteral("Os dispositivos do painel continuam sendo monitorados.");
    return detail;
}

// What was not done where the log password cannot be made: the clear it
// guards.
const QString kClearPasswordNotMade = QStringLiteral(
    "Os registros de eventos não foram apagados: não foi possível criar a senha de limpeza dos registros.");

} // namespace

void printStartupMessage(const QString &text)
{
    std::fprintf(stderr, "VEK Zelto: %s\n", qPrintable(text));
    std::fflush(stderr);
}

TFmenu::TFmenu(QWidget *parent) : QMainWindow(parent)
{
    setObjectName(QStringLiteral("Fmenu"));
    setWindowTitle(caption());
    buildMenu();
    for (const EngineConfig &config : EngineConfigs)
        m_engines.push_back(std::make_unique<Engine>(config, Engine::ClientFactory{}, this));
    setDefaultOpeners();
    buildPanelArea();
    // The dashboard's area as designed, under the menu and the band.
    resize(1193, 705 + 30 + m_banner->sizeHint().height());
    // The alarm popups and notices speak for this window: they stay above it.
    setPopupOwner(this);
    listenToToneFailures();
}

void TFmenu::buildMenu()
{
    MenuItem1 = menuBar()->addMenu(QStringLiteral("Configurar"));
    Dispositivos = MenuItem1->addAction(QStringLiteral("Dispositivos"));
    MenuItem2 = MenuItem1->addAction(QStringLiteral("Sem Expansão"));
    MenuItem5 = MenuItem1->addAction(QStringLiteral("Sair"));
    MenuItem3 = menuBar()->addAction(QStringLiteral("Ajuda"));

    connect(Dispositivos, &QAction::triggered, this, &TFmenu::DispositivosClick);
    connect(MenuItem2, &QAction::triggered, this, &TFmenu::MenuItem2Click);
    connect(MenuItem5, &QAction::triggered, this, &QWidget::close);
    connect(MenuItem3, &QAction::triggered, this, &TFmenu::MenuItem3Click);
}

void TFmenu::setDefaultOpeners()
{
    openRegistry = [](TFmenu &menu) {
        auto FCadastro3 = std::make_unique<TFCadastro3>(*menu.database(), &menu);
        // Building the window's many widgets and then reading the registry
        // and showing the window would keep the pings and repaints waiting
        // for both.
        answerWaitingEvents();
        // A deletion goes through the event writer, after the rows queued
        // before it.
        FCadastro3->setEventLog(menu.eventLog());
        runModal(*FCadastro3);
        for (const QString &numero : FCadastro3->removedDevices())
            menu.forgetDevice(numero);
        if (FCadastro3->toldUnreadable())
            menu.registryCauseTold();
        // Hiding the window, destroying its many widgets and reading the
        // registry for the dashboard would keep the pings and repaints
        // waiting for all three: the waiting events are answered between
        // them. Not where the window's last read met another program's
        // lock: the dashboard's read comes before the event loop runs again,
        // so that it fails at once instead of waiting for the lock again.
        const bool inSteps = !FCadastro3->lastReadMetLock() && !menu.terminated();
        if (inSteps)
            answerWaitingEvents();
        FCadastro3.reset();
        if (inSteps)
            answerWaitingEvents();
    };
    openHelp = [](TFmenu &menu) {
        TFAjuda FAjuda(&menu);
        runModal(FAjuda);
    };
    openEventLog = [](TFmenu &menu, int deviceNumber) {
        if (!menu.eventLog())
            return;
        openEventLogViewer(&menu, *menu.eventLog(), deviceNumberText(deviceNumber),
                           [&menu](const QString &entry) { return menu.checkLogClearEntry(entry); });
    };
}

void TFmenu::buildPanelArea()
{
    // The banner has its room above the dashboard's area, the same whatever
    // it shows: it never covers a cell, and no cell moves when it changes.
    auto *central = new QWidget(this);
    auto *column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_banner = new StoreBanner(central);
    column->addWidget(m_banner);
    ScrollBox1 = new QScrollArea(central);
    ScrollBox1->setObjectName(QStringLiteral("ScrollBox1"));
    ScrollBox1->setWidgetResizable(true);
    ScrollBox1->setFrameShape(QFrame::NoFrame);
    m_panelArea = new PanelArea(ScrollBox1);
    Panel1 = m_panelArea->panel;
    ScrollBox1->setWidget(m_panelArea);
    column->addWidget(ScrollBox1, 1);
    setCentralWidget(central);
    m_banner->setKeepClear([this] { return detailsKeepClear(); });
}

namespace {

// The rectangle of `widget` on the screen that its parents do not clip
// (a scroll area's viewport): empty where none of it shows.
QRect shownOnScreen(const QWidget *widget)
{
    QRect shown(widget->mapToGlobal(QPoint(0, 0)), widget->size());
    for (const QWidget *w = widget; !w->isWindow() && w->parentWidget(); w = w->parentWidget())
        shown &= QRect(w->parentWidget()->mapToGlobal(QPoint(0, 0)), w->parentWidget()->size());
    return shown;
}

} // namespace

KeepClear TFmenu::detailsKeepClear() const
{
    KeepClear clear;
    if (m_view && m_dashboard && m_view->isVisible()) {
        const QRect shown = shownOnScreen(m_view);
        for (int slot = 1; slot <= m_dashboard->config().slotTotal; ++slot) {
            const QRect frame(m_view->mapToGlobal(m_view->frameRect(slot).topLeft()), m_view->frameRect(slot).size());
            const QRect part = frame & shown;
            if (part == frame)
                clear.framesWhole << frame;
            else if (!part.isEmpty())
                clear.framesInPart << part;
        }
    }
    for (QAction *action : menuBar()->actions()) {
        const QRect item = menuBar()->actionGeometry(action);
        if (action->isVisible() && !item.isEmpty())
            clear.controls << QRect(menuBar()->mapToGlobal(item.topLeft()), item.size());
    }
    for (const QScrollBar *bar : ScrollBox1->findChildren<QScrollBar *>())
        if (bar->isVisible())
            clear.controls << shownOnScreen(bar);
    return clear;
}

void TFmenu::listenToToneFailures()
{
    // Where the alarm tone cannot play, the operator is told once per cause.
    m_beeper = &beeper();
    m_beeper->setFailureListener(this, [this](const QString &text) {
        if (m_exitStage == ExitStage::Running)
            dialogs().notice(text);
    });
}

TFmenu::~TFmenu()
{
    // The check's thread hands the writer on: it ends before the writer goes.
    m_startCheck.reset();
    // The view lives inside Panel1; the dashboard must go before the engines.
    // After an exit by a signal this is where the dashboard goes.
    m_exitBySignal = false;
    freeDashboard();
    refuseWindows(false);
    // A beeper replaced since (tests) is not touched: it may be gone.
    if (m_beeper == &beeper())
        m_beeper->setFailureListener(nullptr, {});
}

Engine *TFmenu::engine(const char *name) const
{
    for (const auto &engine : m_engines)
        if (qstrcmp(engine->config().name, name) == 0)
            return engine.get();
    return nullptr;
}

QString TFmenu::caption()
{
    return QStringLiteral("VEK Zelto  ") + makerInfo().webAddress + QLatin1Char(' ');
}

QString TFmenu::configPath()
{
    return QStringLiteral("Dados/config.xml");
}

void TFmenu::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    if (!m_shown) {
        m_shown = true;
        // Run the start-up once the window is on screen, so that its
        // messages appear over the main window.
        QTimer::singleShot(0, this, [this] { FormShow(); });
    }
}

void TFmenu::readMode()
{
    m_edExp = QStringLiteral("N");
    try {
        m_edExp = isExpansionMode(ModeFile::readOrCreate(configPath())) ? QStringLiteral("S") : QStringLiteral("N");
    } catch (const std::exception &error) {
        // The file is left as it is; the dashboards without expansion boards
        // are used until it is mended or, where it is a regular file of one
        // name and no link, the next mode switch replaces it.
        tellAtStartup(QString::fromUtf8(error.what()), Dialogs::Kind::Error);
        m_edExp = QStringLiteral("N");
    }
}

void TFmenu::setModeCaption()
{
    // Any mode but "S" is the mode without expansion boards, and the entry
    // names the other mode.
    MenuItem2->setText(isExpansionMode(m_edExp) ? QStringLiteral("Sem Expansão") : QStringLiteral("Com Expansão"));
}

void TFmenu::FormShow()
{
    if (m_started || terminated())
        return;
    m_started = true;

    readMode();
    // A signal may have ended the program while a message was open.
    if (terminated())
        return;
    setModeCaption();

    if (!QFileInfo::exists(Database::defaultPath())) {
        m_startFailed = true;
        tellAtStartup(kMissingDatabase, Dialogs::Kind::Information);
        terminate();
        return;
    }
    // The file is open (a journal left by an interrupted write rolled back)
    // before anything reads it; a signal meanwhile stops the checks and ends
    // the program.
    if (!waitForDatabaseOpening())
        return;
    try {
        openDatabase();
        tellOwnJournalHandling();
        startEventLog();
        ConfigTable config(*m_database);
        m_password = LogClearPassword(config, PasswordSettings{}).load();
        showRegisteredDevices();
    } catch (const std::exception &error) {
        tellStartupFailure(error);
    }
    // The devices are polled while the check for damage reads on; nothing
    // is written to the file before it has found the file's own part sound.
    if (!terminated())
        finishDatabaseCheck();
}

DatabaseOptions TFmenu::windowDatabaseOptions() const
{
    // The window's connection never waits long for another program's lock:
    // the operator is told instead.
    DatabaseOptions options;
    options.busyTimeoutMs = DatabaseOptions::windowBusyTimeoutMs;
    options.ownWriterWaitMs = ownWriterWaitMs;
    return options;
}

void TFmenu::openDatabase()
{
    DatabaseOptions options = windowDatabaseOptions();
    if (m_startCheck) {
        // Ended before the file's own part was found sound: what it found
        // (the opening's failure, the file's damage). Else it has opened the
        // file, and the window may read it; what it finds from then on is
        // told at the start's end (finishDatabaseCheck), however soon it
        // ends.
        if (m_startCheck->check().ended() && !m_startCheck->check().writable()) {
            const std::exception_ptr failure = m_startCheck->check().failure();
            m_startCheck.reset();
            if (failure)
                std::rethrow_exception(failure);
        }
        options.check = DatabaseOptions::Check::Installed;
    }
    auto database = std::make_unique<Database>();
    database->open(Database::defaultPath(), options);
    m_database = std::move(database);
}

void TFmenu::startEventLog()
{
    m_eventLog = std::make_unique<EventLog>(*m_database);
    // Event rows are stored by a thread of their own, so the dashboard never
    // waits for the disk.
    m_eventLog->setStoreListener(this, [this](const StoreState &state) { showEventStoreState(state); });
    // Held until the start's check has found the file's own part sound: the
    // rows queue.
    if (m_startCheck)
        m_startCheck->startWriter(*m_eventLog, eventWriterSettings);
    else
        m_eventLog->startBackgroundWriter(eventWriterSettings);
    for (const auto &engine : m_engines)
        engine->setEventLog(m_eventLog.get());
}

void TFmenu::showRegisteredDevices()
{
    m_edNumEq = 0;
    const int count = DeviceTable(*m_database).count();
    if (count == 0) {
        Panel1->hide();
        tellAtStartup(kNoDevice, Dialogs::Kind::Information);
        return;
    }
    Panel1->show();
    m_edNumEq = count;
    buildDashboard(count);
}

void TFmenu::tellStartupFailure(const std::exception &error)
{
    // Without a database the program cannot go on. With one, the operator
    // may try again ("Dispositivos" reads the registry anew); unattended
    // nobody can, and the start has failed all the same.
    const bool opened = m_database && m_database->isOpen();
    if (!opened || unattended)
        m_startFailed = true;
    // A database that cannot be opened is named by its cause, as every other
    // refusal of the database; the driver's text goes to the log.
    tellAtStartup(failureText(error), Dialogs::Kind::Error);
    if (terminated())
        return;
    if (!opened)
        m_database.reset();
    if (m_startFailed)
        terminate();
}

void TFmenu::tellOwnJournalHandling()
{
    // (The log says why, once, as the openings found it.)
    if (!Database::ownJournalHandling() || unattended)
        return;
    dialogs().notice(QStringLiteral("O programa grava o banco de dados pelo tratamento do diário do próprio SQLite, e "
                                    "não pelo seu: o SQLite instalado grava o diário de um modo que esta versão do "
                                    "programa não conhece, ou isso não pôde ser verificado (veja o registro do "
                                    "programa)."));
}

void TFmenu::tellAtStartup(const QString &text, Dialogs::Kind kind)
{
    printStartupMessage(text);
    if (unattended)
        return;
    if (kind == Dialogs::Kind::Information)
        dialogs().information(this, text);
    else
        dialogs().error(this, text);
}

void TFmenu::layoutPanel(const DashboardConfig &choice)
{
    m_panelArea->setPanelGeometry(choice.alignment, choice.panelWidth, choice.panelHeight);
}

bool TFmenu::viewFits(const std::optional<DashboardConfig> &choice) const
{
    return choice && m_dashboard && m_view && !m_exitBySignal && m_view->canShow(*choice);
}

void TFmenu::buildDashboard(int count, std::optional<QList<DeviceRow>> rows)
{
    std::optional<DashboardConfig> choice = chooseDashboard(m_edExp, count);
    const bool reuse = viewFits(choice);
    if (!reuse)
        freeDashboard();
    m_choice = choice;
    if (!m_choice)
        return; // no device, or more than twenty: no dashboard fits
    layoutPanel(*m_choice);
    Panel1->show();
    const DashboardConfig &config = *m_choice;
    Engine *engine = this->engine(config.engine);
    if (!engine)
        throw std::logic_error(std::string("no engine ") + config.engine + " for dashboard " + config.name);
    if (!rows)
        rows = m_registry.read(*m_database);
    auto dashboard = std::make_unique<Dashboard>(config, *engine, *rows);
    dashboard->setLogOpener([this](int deviceNumber) {
        if (openEventLog)
            openEventLog(*this, deviceNumber);
    });
    if (reuse) {
        showInView(std::move(dashboard));
        return;
    }
    m_dashboard = std::move(dashboard);
    m_view = new DashboardView(*m_dashboard, Panel1);
    auto *layout = Panel1->layout();
    if (!layout) {
        layout = new QVBoxLayout(Panel1);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    auto *scroll = new QScrollArea(Panel1);
    scroll->setObjectName(QStringLiteral("ScrollBoxPainel"));
    scroll->setFrameShape(QFrame::NoFrame);
    // The frames end before the dashboard's right edge: the vertical scroll
    // bar of the taller dashboards takes that room, never a horizontal one.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(m_view);
    layout->addWidget(scroll);
    m_view->show();
    showRegistryState();
}

void TFmenu::showInView(std::unique_ptr<Dashboard> dashboard)
{
    // The frames of twenty slots cost far more to make, destroy and draw
    // than to set: the view of the stopped dashboard shows the new one, as
    // a new view would show it, scrolled to its top.
    m_view->rebind(*dashboard);
    m_dashboard = std::move(dashboard);
    if (auto *scroll = Panel1->findChild<QScrollArea *>(QStringLiteral("ScrollBoxPainel")))
        scroll->verticalScrollBar()->setValue(0);
    showRegistryState();
}

void TFmenu::teardown()
{
    if (!m_dashboard)
        return;
    const QStringList failures = EncerraPainel(*m_dashboard);
    if (!failures.isEmpty())
        reportFailure(QStringLiteral("Falha ao parar os dispositivos:\n") + failures.join(QLatin1Char('\n')));
}

void TFmenu::freeDashboard()
{
    if (m_dashboard) {
        m_dashboard->stopTimers();
        m_dashboard->engine().stopAll();
    }
    // During an exit by a signal the dashboard may be on the call stack (the
    // signal came while its log viewer was open): it stays, stopped, until
    // the window goes.
    if (m_exitBySignal)
        return;
    if (QLayout *layout = Panel1 ? Panel1->layout() : nullptr) {
        while (QLayoutItem *item = layout->takeAt(0)) {
            delete item->widget();
            delete item;
        }
    }
    m_view = nullptr;
    m_dashboard.reset();
    m_choice.reset();
}

void TFmenu::createPasswordIfMissing(bool load)
{
    ConfigTable config(*m_database);
    LogClearPassword password(config, PasswordSettings{});
    const QString created = password.create(QDate::currentDate());
    if (load)
        m_password = created;
}

void TFmenu::showRegistryState()
{
    const QString &cause = m_registry.fallbackCause();
    const StoreWords notStored = m_dashboard ? eventsNotStoredWords(m_dashboard->rowsWithoutEventTable())
                                             : StoreWords{};
    if (cause.isEmpty()) {
        m_banner->setRegistryWords(notStored.summary, notStored.detailSentences, notStored.coloured);
        return;
    }
    QStringList detail = registryFallbackDetail(cause, m_dashboard != nullptr);
    if (!notStored.empty())
        detail << notStored.summary << notStored.detailSentences;
    m_banner->setRegistryWords(m_dashboard ? kShowsRegistryReadLast : kRegistryNotRead, detail);
}

void TFmenu::loadPasswordOffThread()
{
    const QDate today = QDate::currentDate();
    m_password = onOwnConnection(*m_database, [today](Database &own) {
        ConfigTable config(own);
        QString password = LogClearPassword(config, PasswordSettings{}).create(today);
        // The registration window's read of the registry comes next: the
        // writer begins no transaction for it to wait for meanwhile.
        if (const auto writer = own.ownWriter())
            writer->keepOutUntilNextStep();
        return password;
    });
}

void TFmenu::DispositivosClick()
{
    if (!m_database || !m_database->isOpen())
        return;
    // The writer kept out for the window's first read, given up here where
    // no read takes it (a failure, a signal).
    const auto keptOutEnd = qScopeGuard([writer = m_database->ownWriter()] {
        if (writer)
            writer->dropKeptOut();
    });
    if (!prepareRegistryWindow())
        return;
    teardown();
    // Stopping every device (and the repaint of the stopped dashboard) and
    // then building the window would keep the pings waiting for both, all
    // of it right after the log password's wait.
    answerWaitingEvents();
    // A signal may end the program while a message or the registry window is
    // open: nothing is built or connected again after that.
    if (terminated())
        return;
    if (openRegistry)
        openRegistry(*this);
    if (terminated())
        return;
    rebuildAfterRegistry();
}

bool TFmenu::prepareRegistryWindow()
{
    try {
        // Read at every opening, as stored now, beside a transaction of
        // the writer's: another program may have changed it, or removed
        // it, and then it is made again from today's date, on a connection
        // of its own. Either way the writer begins no transaction (for the
        // rows of the devices stopped next) before the window's first read
        // of the registry.
        const QString stored = besideOwnWriter(*m_database, [this] {
            ConfigTable config(*m_database);
            return LogClearPassword(config, PasswordSettings{}).load();
        });
        if (stored.isEmpty()) {
            loadPasswordOffThread();
        } else {
            m_password = stored;
            if (const auto writer = m_database->ownWriter())
                writer->keepOutUntilNextStep();
        }
        return true;
    } catch (const std::exception &error) {
        // The window does not open: the operator is told that, and why.
        dialogs().error(this, kRegistryNotOpened + QLatin1Char('\n') + failureText(error));
        return false;
    }
}

void TFmenu::rebuildAfterRegistry()
{
    // The stopped dashboard stays on screen while the registry is read: its
    // widgets show the new one when it is of the same kind (buildDashboard),
    // and take no clicks meanwhile.
    if (m_view)
        m_view->holdClicks();
    try {
        // Where the registry cannot be read now, the dashboard is built from
        // the registry as read last: the devices are watched again.
        const QList<DeviceRow> rows = outsideOwnWriter(*m_database, [this] { return m_registry.read(*m_database); });
        if (terminated())
            return;
        m_edNumEq = int(rows.size());
        // Reading the registry and then building the dashboard would keep
        // the pings and repaints waiting for both.
        answerWaitingEvents();
        if (terminated())
            return;
        if (!viewFits(chooseDashboard(m_edExp, m_edNumEq)))
            Panel1->hide();
        buildDashboard(m_edNumEq, rows);
    } catch (const std::exception &error) {
        freeDashboard();
        dialogs().error(this, failureText(error));
    }
    showRegistryState();
}

void TFmenu::MenuItem2Click()
{
    const QString mode = MenuItem2->text() == QStringLiteral("Com Expansão") ? QStringLiteral("S")
                                                                             : QStringLiteral("N");
    // The mode is stored before anything changes: when it cannot be stored,
    // the running mode and dashboard stay as they are.
    try {
        ModeFile::write(configPath(), mode);
    } catch (const std::exception &error) {
        dialogs().error(this, QString::fromUtf8(error.what()));
        return;
    }
    m_edExp = mode;
    setModeCaption();
    teardown();
    if (terminated())
        return;
    freeDashboard();
    Panel1->hide();
    try {
        if (m_database && m_database->isOpen())
            buildDashboard(m_edNumEq);
    } catch (const std::exception &error) {
        dialogs().error(this, failureText(error));
    }
    showRegistryState();
}

void TFmenu::MenuItem3Click()
{
    if (openHelp)
        openHelp(*this);
}

bool TFmenu::passwordMatches(const QString &entry) const
{
    return !m_password.isEmpty() && entry == m_password;
}

PasswordCheck TFmenu::checkLogClearEntry(const QString &entry)
{
    if (terminated())
        return PasswordCheck::Unchecked;
    if (m_password.isEmpty() && m_database && m_database->isOpen()) {
        // No password yet: it is made now, as the registry does, so that an
        // empty entry can never clear a log.
        try {
            createPasswordIfMissing(true);
        } catch (const std::exception &error) {
            dialogs().error(this, kClearPasswordNotMade + QLatin1Char('\n') + failureText(error));
            return PasswordCheck::Unchecked;
        }
    }
    return passwordMatches(entry) ? PasswordCheck::Matches : PasswordCheck::Wrong;
}

QString TFmenu::eventsStoredText()
{
    return QStringLiteral("Os eventos pendentes foram gravados no banco de dados.");
}

QString TFmenu::eventsStoringText()
{
    return QStringLiteral("Gravando os eventos pendentes no banco de dados. O programa será fechado em seguida.");
}

void TFmenu::showEventStoreState(const StoreState &state)
{
    // Once the exit has begun, its own notice and outcome say what happens
    // to the rows.
    if (m_exitStage != ExitStage::Running)
        return;
    // The banner changes in place: two texts never contradict each other.
    m_banner->setStoreState(state);
}

void TFmenu::reportFailure(const QString &text, bool logged)
{
    if (m_exitBySignal || unattended) {
        if (!logged)
            qCWarning(logUi).noquote() << text;
    } else {
        dialogs().error(this, text);
    }
}

} // namespace zelto
