#include "library/mainwindow.h"
#include "support/testenv.h"

#include <QGroupBox>
#include <QLabel>
#include <QMenuBar>
#include <QPixmap>
#include <QScrollArea>
#include <QSqlDatabase>
#include <QStatusBar>
#include <QTest>
#include <QToolBar>
#include <QVBoxLayout>

class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void form()
    {
        PortalSettings settings;
        MainWindow window(&settings);

        QCOMPARE(window.objectName(), QStringLiteral("MainWindow"));
        QCOMPARE(window.size(), QSize(400, 480));
        QCOMPARE(window.windowTitle(), QStringLiteral("MainWindow"));
        QVERIFY(window.findChildren<QMenuBar*>().isEmpty());
        QVERIFY(window.findChildren<QToolBar*>().isEmpty());
        QVERIFY(window.findChildren<QStatusBar*>().isEmpty());

        auto* central = window.findChild<QWidget*>(QStringLiteral("centralwidget"));
        QVERIFY(central);
        QCOMPARE(window.centralWidget(), central);
        auto* outer = qobject_cast<QVBoxLayout*>(central->layout());
        QVERIFY(outer);
        QCOMPARE(outer->objectName(), QStringLiteral("verticalLayout_4"));
        QCOMPARE(outer->count(), 2);
        // The library's status line above the lists, hidden while empty.
        auto* status = qobject_cast<QLabel*>(outer->itemAt(0)->widget());
        QVERIFY(status);
        QCOMPARE(status->objectName(), QStringLiteral("label_LibraryStatus"));
        QCOMPARE(status->text(), QString());
        QVERIFY(status->isHidden());
        QCOMPARE(status->textFormat(), Qt::PlainText);
        auto* groups = qobject_cast<QVBoxLayout*>(outer->itemAt(1)->layout());
        QVERIFY(groups);
        QCOMPARE(groups->objectName(), QStringLiteral("verticalLayout"));
        QVERIFY(!groups->isEnabled());
        QCOMPARE(groups->contentsMargins(), QMargins());
        QCOMPARE(groups->count(), 2);

        struct Group
        {
            const char* box;
            const char* title;
            const char* boxLayout;
            const char* area;
            const char* contents;
            const char* contentsLayout;
            const char* list;
        };
        const Group expected[] = {
            {"groupBox", "Installed", "verticalLayout_5", "scrollArea", "scrollAreaWidgetContents",
             "verticalLayout_6", "verticalLayout_Installed"},
            {"groupBox_2", "Download", "verticalLayout_7", "scrollArea_2",
             "scrollAreaWidgetContents_2", "verticalLayout_8", "verticalLayout_Available"},
        };
        const Qt::Alignment leftTop(0x21);
        for (int i = 0; i < 2; ++i) {
            const Group& g = expected[i];
            auto* box = qobject_cast<QGroupBox*>(groups->itemAt(i)->widget());
            QVERIFY(box);
            QCOMPARE(box->objectName(), QString::fromLatin1(g.box));
            QCOMPARE(box->parentWidget(), central);
            QCOMPARE(box->title(), QString::fromLatin1(g.title));
            QCOMPARE(box->alignment(), leftTop);
            QCOMPARE(groups->itemAt(i)->alignment(), Qt::Alignment());
            QCOMPARE(groups->stretch(i), 0);

            auto* boxLayout = qobject_cast<QVBoxLayout*>(box->layout());
            QVERIFY(boxLayout);
            QCOMPARE(boxLayout->objectName(), QString::fromLatin1(g.boxLayout));
            QCOMPARE(boxLayout->count(), 1);

            auto* area = qobject_cast<QScrollArea*>(boxLayout->itemAt(0)->widget());
            QVERIFY(area);
            QCOMPARE(area->objectName(), QString::fromLatin1(g.area));
            QCOMPARE(area->parentWidget(), box);
            QVERIFY(area->widgetResizable());
            QCOMPARE(area->alignment(), leftTop);

            QWidget* contents = area->widget();
            QVERIFY(contents);
            QCOMPARE(contents->objectName(), QString::fromLatin1(g.contents));
            // Its initial 382 x 210 is replaced at once: a resizable scroll
            // area sizes its widget to the viewport.

            auto* contentsLayout = qobject_cast<QVBoxLayout*>(contents->layout());
            QVERIFY(contentsLayout);
            QCOMPARE(contentsLayout->objectName(), QString::fromLatin1(g.contentsLayout));
            QCOMPARE(contentsLayout->count(), 1);

            auto* list = qobject_cast<QVBoxLayout*>(contentsLayout->itemAt(0)->layout());
            QVERIFY(list);
            QCOMPARE(list->objectName(), QString::fromLatin1(g.list));
            QCOMPARE(list->count(), 0);
            QCOMPARE(list->contentsMargins(), QMargins());

            for (QVBoxLayout* spaced : {boxLayout, contentsLayout}) {
                QCOMPARE(spaced->spacing(), 3);
                QCOMPARE(spaced->contentsMargins(), QMargins(3, 3, 3, 3));
            }
        }
        QCOMPARE(outer->spacing(), 3);
        QCOMPARE(outer->contentsMargins(), QMargins(3, 3, 3, 3));
        QCOMPARE(window.portalSettings(), &settings);
    }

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

    void destructorRemovesEverySqlConnection()
    {
        ScopedWorkDir dir;
        PortalSettings settings;
        auto* window = new MainWindow(&settings);
        {
            QSqlDatabase open = QSqlDatabase::addDatabase("QSQLITE", "GAME_LIBRARY");
            open.setDatabaseName(dir.filePath("library.db"));
            QVERIFY(open.open());
            QSqlDatabase::addDatabase("QSQLITE", "patch.db");
            QSqlDatabase::addDatabase("QSQLITE", "other");
        }
        QCOMPARE(QSqlDatabase::connectionNames().size(), 3);
        delete window;
        QCOMPARE(QSqlDatabase::connectionNames(), QStringList());
    }

    void nearestMainWindow()
    {
        PortalSettings settings;
        MainWindow window(&settings);
        auto* inner =
            new QWidget(window.findChild<QWidget*>(QStringLiteral("scrollAreaWidgetContents_2")));
        QCOMPARE(NearestMainWindow(inner), &window);
        QCOMPARE(NearestMainWindow(&window), &window);
        QWidget orphan;
        QCOMPARE(NearestMainWindow(&orphan), static_cast<MainWindow*>(nullptr));
    }

    void applicationIconIsBuiltIn()
    {
        Q_INIT_RESOURCE(resources);
        QVERIFY(!QPixmap(QStringLiteral(":/kel_portal.png")).isNull());
    }
};

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
