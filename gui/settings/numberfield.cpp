#include "settings/numberfield.h"

#include <QRegularExpressionValidator>

NumberField::NumberField(int minimum, int maximum, QWidget* parent)
    : QLineEdit(parent), low(minimum), high(maximum)
{
    // Digits only, as many as the largest value has: anything else cannot
    // be typed, and no digit typed is dropped or changed.
    const int digits = int(QString::number(maximum).size());
    setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("[0-9]{0,%1}").arg(digits)), this));
    setMaxLength(digits);
}

void NumberField::setValue(int value)
{
    setText(QString::number(value));
}

int NumberField::value() const
{
    bool ok = false;
    const int number = text().trimmed().toInt(&ok);
    return ok && number >= low && number <= high ? number : low - 1;
}

bool NumberField::isValid() const
{
    return value() >= low;
}
