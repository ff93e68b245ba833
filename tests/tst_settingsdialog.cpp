// The first start that works: the window names the settings file and
// offers Retry and Settings when the library cannot be had, and the
// settings dialog checks an address by fetching the library before it
// writes the player's kel_portal.ini, changing only its own keys' lines.
#include "base/settingsfile.h"
#include "download/bandwidthlimiter.h"
#include "library/gametilelist.h"
#include "library/mainwindow.h"
#include "settings/numberfield.h"
#include "settings/settingsdialog.h"
#include "support/httpserver.h"
#include "support/testdb.h"
#include "support/testenv.h"

#include <QAction>
#include <QApplication>
#include <QDockWidget>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <QToolButton>

namespace {

const QByteArray kPlayersFile = "; my launcher\n"
                                "[portal]\n"
                                "log = my.log   ; keep\n"
                                "\n"
                                "[web]\n"
                                "url = http://old.example\n"
                                "# the old port\n"
                                "port = 81\n";

QByteArray libraryBytes()
{
    TestDb::WriteLibrary(QStringLiteral("served/library.db"),
                         {{QStringLiteral("Moon Base"), QStringLiteral("U1"),
                           QStringLiteral("nick"), QVariant(), QByteArray("about")}});
    return TestDb::ReadFile(QStringLiteral("served/library.db"));
}

template <typename T> T* field(QWidget* dialog, const char* name)
{
    return dialog->findChild<T*>(QString::fromLatin1(name));
}

void pressSave(QWidget* dialog)
{
    for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
        if (button->text().remove(QLatin1Char('&')) == QLatin1String("Save"))
            button->click();
    }
}

// Fills the dialog's fields and presses Save.
void fillAndSave(QWidget* dialog, const QString& url, int port, int connections, const QString& key)
{
    field<QLineEdit>(dialog, "lineEdit_Url")->setText(url);
    field<NumberField>(dialog, "lineEdit_Port")->setValue(port);
    field<NumberField>(dialog, "lineEdit_Connections")->setValue(connections);
    field<QLineEdit>(dialog, "lineEdit_PublicKey")->setText(key);
    pressSave(dialog);
}

} // namespace

class TestSettingsDialog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QLocale::setDefault(QLocale::c()); }

    // The file is written only after the library came from the address
    // given, and then only the dialog's keys' lines change.
    void saveChecksFirst_data()
    {
        QTest::addColumn<QString>("server"); // up, down, silent
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("mirrors");
        QTest::addColumn<bool>("saved");
        QTest::addColumn<int>("requests");
        QTest::addColumn<QString>("says"); // part of the status when not saved
        QTest::newRow("library fetched: saved") << "up"
                                                << ""
                                                << "" << true << 1 << "";
        QTest::newRow("nothing listens: not saved") << "down"
                                                    << ""
                                                    << "" << false << 0 << "could not be fetched";
        QTest::newRow("no answer: given up, not saved")
            << "silent"
            << ""
            << "" << false << 1 << "the server sent nothing for 1.5 s";
        QTest::newRow("key that is no key: not saved, nothing asked")
            << "up"
            << "not a key"
            << "" << false << 0 << "not the base64 text";
        QTest::newRow("mirror that is no address: not saved, nothing asked")
            << "up"
            << ""
            << "http://m.example, ftp://old" << false << 0 << "ftp://old";
        QTest::newRow("mirrors written in quotes when they hold a ;")
            << "up"
            << ""
            << "http://m.example/a;b" << true << 1 << "";
    }
    void saveChecksFirst()
    {
        QFETCH(QString, server);
        QFETCH(QString, key);
        QFETCH(QString, mirrors);
        QFETCH(bool, saved);
        QFETCH(int, requests);
        QFETCH(QString, says);
        ScopedWorkDir work;
        TestDb::WriteFile(QStringLiteral("kel_portal.ini"), kPlayersFile);
        TestHttpServer http;
        if (server == QLatin1String("up"))
            http.setFile(QStringLiteral("library.db"), libraryBytes());
        else if (server == QLatin1String("silent"))
            http.setStall(QStringLiteral("library.db"), 100000);
        const int port = server == QLatin1String("down") ? ClosedPort() : http.port();

        SettingsDialog dialog(work.filePath(QStringLiteral("kel_portal.ini")));
        dialog.setCheckSilence(1500);
        // What the file holds is what the dialog starts from.
        QCOMPARE(field<QLineEdit>(&dialog, "lineEdit_Url")->text(),
                 QStringLiteral("http://old.example"));
        QCOMPARE(field<NumberField>(&dialog, "lineEdit_Port")->value(), 81);
        QCOMPARE(field<NumberField>(&dialog, "lineEdit_Connections")->value(), 8);
        dialog.show();
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        field<QLineEdit>(&dialog, "lineEdit_Mirrors")->setText(mirrors);
        fillAndSave(&dialog, QStringLiteral("http://127.0.0.1"), port, 4, key);

        if (saved) {
            QVERIFY(accepted.wait(10000));
            const QString mirrorLine =
                mirrors.isEmpty() ? QString() : QStringLiteral("mirrors = \"%1\"\n").arg(mirrors);
            QCOMPARE(QString::fromUtf8(TestDb::ReadFile(QStringLiteral("kel_portal.ini"))),
                     QStringLiteral("; my launcher\n[portal]\nlog = my.log   ; keep\n\n[web]\n"
                                    "url = http://127.0.0.1\n# the old port\nport = %1\n"
                                    "connections = 4\n%2")
                         .arg(port)
                         .arg(mirrorLine));
            // Start-up reads back what the dialog meant.
            PortalSettings read;
            QCOMPARE(LoadSettingsFile("kel_portal.ini", read), 0);
            QCOMPARE(QString::fromStdString(read.strWebUrl), QStringLiteral("http://127.0.0.1"));
            QCOMPARE(read.nWebPort, port);
            QCOMPARE(read.nConnections, 4);
            QCOMPARE(QString::fromStdString(read.strMirrors), mirrors);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(dialog.statusText().contains(says), 10000);
            QVERIFY(accepted.isEmpty());
            QCOMPARE(TestDb::ReadFile(QStringLiteral("kel_portal.ini")), kPlayersFile);
        }
        QCOMPARE(http.requestCount(QStringLiteral("library.db")), requests);
        // The check stored nothing where the launcher keeps its library.
        QVERIFY(!QFileInfo::exists(QStringLiteral("library.db")));
        QVERIFY(!QFileInfo::exists(QStringLiteral("library.serial")));

        // After a failed check the player may save all the same.
        if (server == QLatin1String("down")) {
            auto* anyway = field<QPushButton>(&dialog, "pushButton_SaveAnyway");
            QVERIFY(anyway->isVisible());
            anyway->click();
            QCOMPARE(accepted.size(), 1);
            QVERIFY(TestDb::ReadFile(QStringLiteral("kel_portal.ini"))
                        .contains(QByteArray("port = ") + QByteArray::number(port)));
        }
    }

    // What the player types as the address becomes what start-up reads:
    // http:// in front of a bare host, a port written in the address in
    // the Port field (the file keeps them apart), every refusal naming
    // what was typed, every failed check the address it asked, and saving
    // unchecked offered only for the values a check just tried.
    void addressRules_data()
    {
        QTest::addColumn<QString>("typed"); // %P: the server's port, %C: a closed one
        QTest::addColumn<QString>("portField");
        QTest::addColumn<bool>("saved");
        QTest::addColumn<int>("requests");
        QTest::addColumn<QString>("says"); // part of the status when not saved
        QTest::newRow("bare host with its port") << "127.0.0.1:%P"
                                                 << "80" << true << 1 << "";
        QTest::newRow("scheme and port, Port left at 80") << "http://127.0.0.1:%P"
                                                          << "80" << true << 1 << "";
        QTest::newRow("bare host, port in its field") << " 127.0.0.1 "
                                                      << "%P" << true << 1 << "";
        QTest::newRow("another scheme")
            << "ftp://127.0.0.1"
            << "%P" << false << 0 << "ftp://127.0.0.1 is no http:// or https:// address";
        QTest::newRow("port in the address out of range")
            << "127.0.0.1:99999"
            << "80" << false << 0 << "port in the server address 127.0.0.1:99999";
        QTest::newRow("typed port out of range, kept as typed")
            << "127.0.0.1"
            << "70000" << false << 0 << "not \"70000\"";
        QTest::newRow("nobody there: the address asked is named")
            << "127.0.0.1"
            << "%C" << false << 0
            << "could not be fetched from http://127.0.0.1:%C: server unreachable";
    }
    void addressRules()
    {
        QFETCH(QString, typed);
        QFETCH(QString, portField);
        QFETCH(bool, saved);
        QFETCH(int, requests);
        QFETCH(QString, says);
        ScopedWorkDir work;
        TestHttpServer http;
        http.setFile(QStringLiteral("library.db"), libraryBytes());
        const QString closed = QString::number(ClosedPort());
        const auto fill = [&](QString text) {
            return text.replace(QStringLiteral("%P"), QString::number(http.port()))
                .replace(QStringLiteral("%C"), closed);
        };

        SettingsDialog dialog(work.filePath(QStringLiteral("kel_portal.ini")));
        dialog.show();
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        auto* anyway = field<QPushButton>(&dialog, "pushButton_SaveAnyway");
        QVERIFY(!anyway->isVisible());
        field<QLineEdit>(&dialog, "lineEdit_Url")->setText(fill(typed));
        field<QLineEdit>(&dialog, "lineEdit_Port")->setText(fill(portField));
        pressSave(&dialog);

        if (saved) {
            QVERIFY(accepted.wait(10000));
            PortalSettings read;
            QCOMPARE(LoadSettingsFile("kel_portal.ini", read), 0);
            QCOMPARE(QString::fromStdString(read.strWebUrl), QStringLiteral("http://127.0.0.1"));
            QCOMPARE(read.nWebPort, int(http.port()));
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(dialog.statusText().contains(fill(says)), 10000);
            QVERIFY2(dialog.statusText().contains(fill(says)), qPrintable(dialog.statusText()));
            QVERIFY(accepted.isEmpty());
            QVERIFY(!QFileInfo::exists(QStringLiteral("kel_portal.ini")));
            // Saving unchecked is offered once a check has run, and only
            // until a value changes.
            QCOMPARE(anyway->isVisible(), requests == 0 && portField == QLatin1String("%C"));
            if (anyway->isVisible()) {
                QTest::keyClick(field<QLineEdit>(&dialog, "lineEdit_Port"), Qt::Key_Backspace);
                QVERIFY(!anyway->isVisible());
            }
        }
        QCOMPARE(http.requestCount(QStringLiteral("library.db")), requests);
    }

    // Settings and the downloads panel are always at hand, after a start
    // that worked too: a button each beside the filter, Ctrl+, and Ctrl+J.
    void alwaysAtHand()
    {
        ScopedWorkDir work;
        TestHttpServer http;
        http.setFile(QStringLiteral("library.db"), libraryBytes());
        PortalSettings settings;
        settings.strWebUrl = "http://127.0.0.1";
        settings.nWebPort = http.port();
        MainWindow window(&settings);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QSignalSpy built(&window, &MainWindow::gameListBuilt);
        window.refreshLibrary();
        QVERIFY(built.wait(10000));
        QVERIFY(!window.findChild<QWidget*>(QStringLiteral("widget_StatusActions"))->isVisible());
        auto* settingsButton =
            window.findChild<QToolButton*>(QStringLiteral("toolButton_Settings"));
        auto* downloadsButton =
            window.findChild<QToolButton*>(QStringLiteral("toolButton_Downloads"));
        QVERIFY(settingsButton->isVisible());
        QVERIFY(downloadsButton->isVisible());

        auto* dock = window.findChild<QDockWidget*>(QStringLiteral("downloadsDock"));
        QVERIFY(!dock->isVisible());
        QTest::keyClick(&window, Qt::Key_J, Qt::ControlModifier);
        QTRY_VERIFY(dock->isVisible());
        QTest::keyClick(&window, Qt::Key_J, Qt::ControlModifier);
        QTRY_VERIFY(!dock->isVisible());
        downloadsButton->click();
        QTRY_VERIFY(dock->isVisible());

        int opened = 0;
        for (int round = 0; round < 2; ++round) {
            QTimer::singleShot(0, &window, [&] {
                if (auto* dialog = window.findChild<SettingsDialog*>()) {
                    ++opened;
                    dialog->reject();
                }
            });
            if (round == 0)
                QTest::keyClick(&window, Qt::Key_Comma, Qt::ControlModifier);
            else
                settingsButton->click();
            QTRY_COMPARE(opened, round + 1);
        }
    }

    // A first start (no settings file, so no server the player chose) says
    // so and offers Settings, instead of a fault of an address nobody typed.
    void firstStartSaysNoServer()
    {
        ScopedWorkDir work;
        PortalSettings settings; // the built-in defaults
        MainWindow window(&settings);
        window.show();
        QSignalSpy built(&window, &MainWindow::gameListBuilt);
        window.refreshLibrary();
        QVERIFY(built.wait(10000));
        QCOMPARE(window.libraryStatus(),
                 QStringLiteral("No game server is set up yet. Choose Settings… to enter its "
                                "address."));
        QVERIFY(window.findChild<QPushButton*>(QStringLiteral("pushButton_Settings"))->isVisible());
    }

    // With no library to be had, the window says where the settings are
    // and offers Retry and Settings; Retry fetches again, and once the
    // library comes the row goes.
    void firstStart()
    {
        ScopedWorkDir work;
        TestHttpServer http;
        http.setStatus(QStringLiteral("library.db"), 404, "not here");
        PortalSettings settings;
        settings.strWebUrl = "http://127.0.0.1";
        settings.nWebPort = http.port();
        MainWindow window(&settings);
        window.show();
        QSignalSpy built(&window, &MainWindow::gameListBuilt);
        window.refreshLibrary();
        QVERIFY(built.wait(10000));

        auto* row = window.findChild<QWidget*>(QStringLiteral("widget_StatusActions"));
        auto* where = window.findChild<QLabel*>(QStringLiteral("label_SettingsFile"));
        QVERIFY(!window.libraryStatus().isEmpty());
        QVERIFY(row->isVisible());
        QCOMPARE(where->text(),
                 QStringLiteral("No server is configured yet: set its address under Settings. "
                                "They are kept in ") +
                     work.filePath(QStringLiteral("kel_portal.ini")));

        http.setFile(QStringLiteral("library.db"), libraryBytes());
        window.findChild<QPushButton*>(QStringLiteral("pushButton_Retry"))->click();
        QVERIFY(built.wait(10000));
        QCOMPARE(http.requestCount(QStringLiteral("library.db")), 2);
        QCOMPARE(window.libraryStatus(), QString());
        QVERIFY(!row->isVisible());
        QCOMPARE(window.availableList()->uuids(), QStringList{"U1"});
    }

    // Settings chosen from the window are written and used at once: the
    // speed cap of downloads under way too, which the window set from the
    // file when it was made.
    void settingsFromTheWindow()
    {
        ScopedWorkDir work;
        TestDb::WriteFile(QStringLiteral("kel_portal.ini"), kPlayersFile);
        TestHttpServer http;
        http.setFile(QStringLiteral("library.db"), libraryBytes());
        PortalSettings settings;
        settings.strIniFile = "kel_portal.ini";
        settings.strWebUrl = "http://old.example";
        settings.nWebPort = ClosedPort();
        settings.nMaxSpeed = 300;
        MainWindow window(&settings);
        QCOMPARE(BandwidthLimiter::Shared().rate(), quint64(300 * 1024));
        window.show();
        QCOMPARE(window.findChild<QLabel*>(QStringLiteral("label_SettingsFile"))->text(),
                 QStringLiteral("Settings file: ") +
                     work.filePath(QStringLiteral("kel_portal.ini")));

        QSignalSpy built(&window, &MainWindow::gameListBuilt);
        QTimer::singleShot(0, &window, [&] {
            auto* dialog = window.findChild<SettingsDialog*>();
            QVERIFY(dialog);
            field<QSpinBox>(dialog, "spinBox_MaxSpeed")->setValue(2048);
            fillAndSave(dialog, QStringLiteral("http://127.0.0.1"), http.port(), 8, QString());
        });
        window.openSettings();
        QCOMPARE(settings.strWebUrl, std::string("http://127.0.0.1"));
        QCOMPARE(settings.nWebPort, int(http.port()));
        QCOMPARE(settings.strLogFile, std::string("my.log"));
        QCOMPARE(settings.nMaxSpeed, 2048);
        QCOMPARE(BandwidthLimiter::Shared().rate(), quint64(2048 * 1024));
        QVERIFY(
            TestDb::ReadFile(QStringLiteral("kel_portal.ini")).contains("\nmax_speed = 2048\n"));
        QVERIFY(built.wait(10000));
        QCOMPARE(window.availableList()->uuids(), QStringList{"U1"});
        // The dialog's check and the window's fetch.
        QCOMPARE(http.requestCount(QStringLiteral("library.db")), 2);

        // The dialog shows the cap the file holds; set to none, the cap
        // goes, and the line says so rather than vanishing.
        QTimer::singleShot(0, &window, [&] {
            auto* dialog = window.findChild<SettingsDialog*>();
            QVERIFY(dialog);
            QCOMPARE(field<QSpinBox>(dialog, "spinBox_MaxSpeed")->value(), 2048);
            field<QSpinBox>(dialog, "spinBox_MaxSpeed")->setValue(0);
            fillAndSave(dialog, QStringLiteral("http://127.0.0.1"), http.port(), 8, QString());
        });
        window.openSettings();
        QCOMPARE(BandwidthLimiter::Shared().rate(), quint64(0));
        QVERIFY(TestDb::ReadFile(QStringLiteral("kel_portal.ini")).contains("\nmax_speed = 0\n"));
        QVERIFY(built.wait(10000));
    }
};

QTEST_MAIN(TestSettingsDialog)
#include "tst_settingsdialog.moc"
