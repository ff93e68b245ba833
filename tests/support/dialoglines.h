#pragma once

#include <QListWidget>
#include <QStringList>
#include <QWidget>

// The lines a download dialog shows, read through its "listWidget".
inline QStringList DialogLines(const QWidget& dialog)
{
    QStringList lines;
    const auto* list = dialog.findChild<QListWidget*>(QStringLiteral("listWidget"));
    for (int row = 0; list && row < list->count(); ++row)
        lines << list->item(row)->text();
    return lines;
}
