/*
 * Tests the main window from the outside: that it paints while the program's own worker pool is
 * full, which widgets it holds straight after construction, how its title is built from an
 * optional suffix, and that destroying it leaves an open database connection alone. The window
 * tests build their own MainWindow on their own PortalSettings, so no window passes from one to
 * the next. What they do share is process-wide, namely the Async pool and Qt's list of database
 * connections, so a test must leave no task running and no connection registered.
 */
#include "base/async.h"
#include "base/sqlitehandle.h"
#include "library/gamelibrary.h"
#include "library/gametilelist.h"
#include "library/mainwindow.h"
#include "support/testdb.h"
#include "support/testenv.h"

#include <QComboBox>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QSemaphore>
#include <QSqlDatabase>
#include <QStatusBar>
#include <QTest>
#include <QToolBar>
#include <QVBoxLayout>

#include <atomic>
#include <chrono>
#include <thread>

// Qt Test runs the private slots in the order they are declared; title_data() is no test of its
// own but supplies the rows for title(). QVERIFY and QCOMPARE return from the slot on failure, so
// clean-up that has to happen must come before them.
class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    // Qt paints with its global pool (the raster engine and image
    // conversions split their work there while the GUI thread waits), so
    // our long work (hashing a game) must never take that pool's threads:
    // with every thread of ours busy, the window still paints at once.
    void paintsWhileOurWorkFillsItsPool()
    {
        ScopedWorkDir work;
        PortalSettings settings;
        MainWindow window(&settings);
        window.show();

        QSemaphore hold;
        std::atomic<bool> released{false};
        // One blocking task per thread fills the pool exactly, leaving none free.
        const int threads = Async::Pool()->maxThreadCount();
        QList<QFuture<void>> busy;
        for (int i = 0; i < threads; ++i)
            busy.append(Async::Run(
                &window, [&hold] { hold.acquire(); }, [] {}));
        // Tasks start asynchronously, so wait until the pool is really full; painting sooner could
        // succeed with a thread still free and prove nothing.
        QTRY_COMPARE(Async::Pool()->activeThreadCount(), threads);
        // A bound, so that a fault shows as a failure rather than a hang:
        // painting that waits for our threads only ends once they are let go.
        std::thread releaser([&] {
            // At most 100 sleeps of 100 ms, so stuck painting is let go after about 10 s. When the
            // test sets the flag first, the loop ends at its next check, within about 100 ms.
            for (int i = 0; i < 100 && !released; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // The flag goes up before the permits are given out, so painting that got through only
            // because of the release finds it set and counts as late.
            released = true;
            hold.release(threads);
        });

        QImage big(2048, 2048, QImage::Format_ARGB32);
        big.fill(Qt::darkCyan);
        const QImage converted = big.convertToFormat(QImage::Format_RGB888);
        const QPixmap shown = window.grab();
        // Must be read before the test sets the flag itself; after that it no longer tells which
        // side was first.
        const bool paintedWhileHeld = !released;

        released = true;
        // Join and wait before the checks: a failed check returns at once, destroying a joinable
        // std::thread ends the program, and the tasks still refer to the semaphore on this stack
        // frame.
        releaser.join();
        for (QFuture<void>& f : busy)
            f.waitForFinished();
        QVERIFY(paintedWhileHeld);
        QCOMPARE(converted.pixelColor(1000, 1000), QColor(Qt::darkCyan));
        QVERIFY(!shown.isNull());
    }

    void form()
    {
        ScopedWorkDir work;
        PortalSettings settings;
        MainWindow window(&settings);

        QCOMPARE(window.objectName(), QStringLiteral("MainWindow"));
        // Three columns of tiles, within the screen.
        const QSize room = QGuiApplication::primaryScreen()->availableSize();
        // The wanted size is 1000 x 680, each side cut to the available screen: 1920 x 1040 gives
        // 1000 x 680, while 800 x 600 gives 800 x 600.
        QCOMPARE(window.size(), QSize(std::min(1000, room.width()), std::min(680, room.height())));
        QCOMPARE(window.windowTitle(), QStringLiteral("MainWindow"));
        QVERIFY(window.findChildren<QMenuBar*>().isEmpty());
        QVERIFY(window.findChildren<QToolBar*>().isEmpty());
        QVERIFY(window.findChildren<QStatusBar*>().isEmpty());

        auto* central = window.findChild<QWidget*>(QStringLiteral("centralwidget"));
        QVERIFY(central);
        QCOMPARE(window.centralWidget(), central);
        auto* outer = qobject_cast<QVBoxLayout*>(central->layout());
        // The casts give null for another type, and the checks stop the test there, before the
        // pointer is used.
        QVERIFY(outer);
        QCOMPARE(outer->objectName(), QStringLiteral("verticalLayout_4"));
        QCOMPARE(outer->count(), 4);
        // The filter field and the choice of order stand above both groups.
        auto* filterRow = qobject_cast<QHBoxLayout*>(outer->itemAt(0)->layout());
        QVERIFY(filterRow);
        auto* filter = qobject_cast<QLineEdit*>(filterRow->itemAt(0)->widget());
        QVERIFY(filter);
        QCOMPARE(filter->objectName(), QStringLiteral("lineEdit_Filter"));
        QVERIFY(filter->text().isEmpty());
        auto* order = qobject_cast<QComboBox*>(filterRow->itemAt(1)->widget());
        QVERIFY(order);
        QCOMPARE(order->count(), 2);
        QCOMPARE(order->itemText(0), QStringLiteral("Sort by title"));
        QCOMPARE(order->itemText(1), QStringLiteral("Library order"));
        QCOMPARE(order->currentIndex(), 0);
        // The library's status line above the lists, hidden while empty,
        // and under it the row offering Retry and Settings, hidden with it.
        auto* status = qobject_cast<QLabel*>(outer->itemAt(1)->widget());
        QVERIFY(status);
        QCOMPARE(status->objectName(), QStringLiteral("label_LibraryStatus"));
        QCOMPARE(status->text(), QString());
        QVERIFY(status->isHidden());
        // Plain text, so markup inside a status message is shown literally instead of being
        // rendered.
        QCOMPARE(status->textFormat(), Qt::PlainText);
        QWidget* actions = outer->itemAt(2)->widget();
        QVERIFY(actions);
        QCOMPARE(actions->objectName(), QStringLiteral("widget_StatusActions"));
        QVERIFY(actions->isHidden());
        QVERIFY(actions->findChild<QPushButton*>(QStringLiteral("pushButton_Retry")));
        QVERIFY(actions->findChild<QPushButton*>(QStringLiteral("pushButton_Settings")));
        auto* groups = qobject_cast<QVBoxLayout*>(outer->itemAt(3)->layout());
        QVERIFY(groups);
        QCOMPARE(groups->objectName(), QStringLiteral("verticalLayout"));
        QVERIFY(!groups->isEnabled());
        QCOMPARE(groups->contentsMargins(), QMargins());
        // The two groups, then the room their lists do not need.
        QCOMPARE(groups->count(), 3);
        // spacerItem() is null for an item that holds a widget or a layout, so this also proves
        // the kind of the third item.
        QVERIFY(groups->itemAt(2)->spacerItem());

        struct Group
        {
            const char* box;
            const char* title;
            const char* boxLayout;
            const char* list;
        };
        const Group expected[] = {
            {"groupBox", "Installed", "verticalLayout_5", "list_Installed"},
            {"groupBox_2", "Download", "verticalLayout_7", "list_Available"},
        };
        // Qt::AlignLeft is 0x01 and Qt::AlignTop is 0x20, together 0x21.
        const Qt::Alignment leftTop(0x21);
        for (int i = 0; i < 2; ++i) {
            const Group& g = expected[i];
            auto* box = qobject_cast<QGroupBox*>(groups->itemAt(i)->widget());
            QVERIFY(box);
            QCOMPARE(box->objectName(), QString::fromLatin1(g.box));
            // Layouts are not widgets: a widget placed in a nested layout becomes a child of the
            // widget that owns the outermost one.
            QCOMPARE(box->parentWidget(), central);
            // Before the library is read: the bare titles, no count.
            QCOMPARE(box->title(), QString::fromLatin1(g.title));
            QCOMPARE(box->alignment(), leftTop);
            // This is the place of the box in its layout cell, not of its title as above; no flags
            // means the box fills the cell.
            QCOMPARE(groups->itemAt(i)->alignment(), Qt::Alignment());
            QCOMPARE(groups->stretch(i), 1);

            auto* boxLayout = qobject_cast<QVBoxLayout*>(box->layout());
            QVERIFY(boxLayout);
            QCOMPARE(boxLayout->objectName(), QString::fromLatin1(g.boxLayout));
            QCOMPARE(boxLayout->count(), 1);
            QCOMPARE(boxLayout->spacing(), 3);
            QCOMPARE(boxLayout->contentsMargins(), QMargins(3, 3, 3, 3));

            auto* list = qobject_cast<GameTileList*>(boxLayout->itemAt(0)->widget());
            QVERIFY(list);
            QCOMPARE(list->objectName(), QString::fromLatin1(g.list));
            QCOMPARE(list->parentWidget(), box);
            QCOMPARE(list->count(), 0);
            QVERIFY(list->tiles().isEmpty());
            // Nothing is said before there is anything to say.
            auto* hint = list->findChild<QLabel*>(QStringLiteral("label_Hint"));
            QVERIFY(hint);
            QVERIFY(hint->isHidden());
        }
        QCOMPARE(outer->spacing(), 3);
        QCOMPARE(outer->contentsMargins(), QMargins(3, 3, 3, 3));
        // The window hands back the very pointer it was given, so the settings must outlive it.
        // Here they do, as locals are destroyed in reverse order of declaration.
        QCOMPARE(window.portalSettings(), &settings);
    }

    // The flag is a column of its own because constData() of a null QByteArray still points to a
    // terminated string, so the array alone cannot express a null pointer. A null suffix adds
    // nothing to the title, while any other is put after a space, even when it has no characters.
    void title_data()
    {
        QTest::addColumn<QByteArray>("suffix");
        QTest::addColumn<bool>("isNull");
        QTest::addColumn<QString>("title");
        QTest::newRow("no suffix") << QByteArray() << true << "K/E/L Vevide v1.0";
        QTest::newRow("empty suffix, as at start-up")
            << QByteArray("") << false << "K/E/L Vevide v1.0 ";
        QTest::newRow("suffix") << QByteArray("beta") << false << "K/E/L Vevide v1.0 beta";
    }
    void title()
    {
        QFETCH(QByteArray, suffix);
        QFETCH(bool, isNull);
        QFETCH(QString, title);
        PortalSettings settings;
        MainWindow window(&settings);
        setPortalWindowTitle(&window, isNull ? nullptr : suffix.constData());
        QCOMPARE(window.windowTitle(), title);
    }

    // The window owns no database connection: closing it leaves those of
    // others (another thread's reader, say) registered and open.
    void destructorLeavesOtherConnections()
    {
        ScopedWorkDir dir;
        TestDb::WriteLibrary(dir.filePath(QStringLiteral("library.db")), {});
        PortalSettings settings;
        // On the heap, so that the window can be destroyed in the middle of the test while the
        // other connection is still open.
        auto* window = new MainWindow(&settings);
        {
            // Opened under the name the library code itself uses, so a window that removed that
            // connection on closing would be caught. The inner scope closes the handle before the
            // last check.
            SqliteHandle other(dir.filePath(QStringLiteral("library.db")),
                               QString::fromLatin1(GameLibrary::LibraryConnection));
            QVERIFY(other.isOpen());
            delete window;
            QVERIFY(QSqlDatabase::contains(other.connectionName()));
            QVERIFY(other.isOpen());
            QVERIFY(other.hasTable(QStringLiteral("games")));
        }
        // With the handle gone too, neither it nor the window may have left a connection
        // registered.
        QCOMPARE(QSqlDatabase::connectionNames(), QStringList());
    }

    void applicationIconIsBuiltIn()
    {
        // Registers the compiled-in resources by hand, which Qt needs when they are linked from a
        // static library; otherwise the path below might not be found.
        Q_INIT_RESOURCE(resources);
        QVERIFY(!QPixmap(QStringLiteral(":/kel_portal.png")).isNull());
    }
};

// Widgets need a QApplication, which this macro creates. The class is declared in a .cpp file, so
// its moc output has to be included here.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
