// kel_client: the demo game client. The launcher starts it in a game's uuid
// folder; it shows which game that is and where it runs.
#include "gamedescription.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const GameDescription game = DescribeGame(QDir::currentPath());
    const QString text = DescriptionText(game);

    // For automated runs: write the text to the named file and end, so a
    // test can see that the launcher started the client, and where.
    const QString report = qEnvironmentVariable("KEL_CLIENT_REPORT");
    if (!report.isEmpty()) {
        QFile file(report);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 1;
        file.write(text.toUtf8() + '\n');
        return 0;
    }

    QWidget window;
    window.setWindowTitle(game.title.isEmpty() ? QStringLiteral("K/E/L demo client") : game.title);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(24, 24, 24, 24);
    auto* heading = new QLabel(game.title.isEmpty() ? game.uuid : game.title, &window);
    QFont font = heading->font();
    font.setPointSize(font.pointSize() * 2);
    font.setBold(true);
    heading->setFont(font);
    layout->addWidget(heading);
    auto* label = new QLabel(text, &window);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(label);
    window.show();
    return app.exec();
}
