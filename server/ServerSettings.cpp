#include "ServerSettings.h"

#include "ClientInteger.h"

#include <QDebug>
#include <QSettings>

namespace {

const QString levelKey = QStringLiteral("AutostartStillnessLevel");
const QString secondsKey = QStringLiteral("AutostartStillnessSeconds");
const QString ageKey = QStringLiteral("KeepResultsAge");
const QString portKey = QStringLiteral("ServerPort");

// As written in the file: a value with a comma reads as a list.
QString valueText(const QVariant& value)
{
    const QString text = value.typeId() == QMetaType::QStringList ? value.toStringList().join(QLatin1Char(','))
                                                                   : value.toString();
    return text.left(40);
}

} // namespace

ServerSettings::ServerSettings(QString configPath)
    : path(std::move(configPath))
{
}

void ServerSettings::load()
{
    QSettings file(path, QSettings::IniFormat);
    file.sync();
    // A value that is not a number reads as 0, which is kept where it is in range; either way the
    // console names the value and what is used instead.
    const auto refused = [this, &file](const QString& key, const QString& range, const QString& used) {
        qDebug() << QStringLiteral("Ignored %1=%2 in %3: not %4; using %5")
                        .arg(key, valueText(file.value(key)), path, range, used);
    };
    if (file.contains(levelKey)) {
        bool number = false;
        const float level = file.value(levelKey).toFloat(&number);
        const bool inRange = level >= 0.0f && level <= 100.0f;
        if (inRange)
            autostartStillnessLevel = level;
        if (!number || !inRange)
            refused(levelKey, QStringLiteral("a number from 0 to 100"), QString::number(autostartStillnessLevel));
    }
    const auto loadInt = [&file, &refused](const QString& key, int low, int high, int& field) {
        if (!file.contains(key))
            return;
        bool number = false;
        const int value = file.value(key).toInt(&number);
        const bool inRange = value >= low && value <= high;
        if (inRange)
            field = value;
        if (!number || !inRange)
            refused(key, QStringLiteral("a whole number from %1 to %2").arg(low).arg(high), QString::number(field));
    };
    loadInt(secondsKey, 0, 60, autostartStillnessSeconds);
    loadInt(ageKey, 1, 90, keepResultsAge);
    loadInt(portKey, 1, 65535, serverPort);
}

void ServerSettings::save() const
{
    QSettings file(path, QSettings::IniFormat);
    file.setValue(levelKey, autostartStillnessLevel);
    file.setValue(secondsKey, autostartStillnessSeconds);
    file.setValue(ageKey, keepResultsAge);
    file.setValue(portKey, serverPort);
    file.sync();
}

bool ServerSettings::apply(const QVariantMap& request)
{
    if (request.contains(levelKey)) {
        // Checked as the double it is, so that no value is narrowed into the range; one too
        // small for a float would be stored as 0.
        const QVariant value = request.value(levelKey);
        bool ok = false;
        const double level = value.toDouble(&ok);
        if (ok && value.typeId() != QMetaType::Bool && level > 0.0 && level <= 100.0
            && static_cast<float>(level) > 0.0f) {
            autostartStillnessLevel = static_cast<float>(level);
            save();
        }
    }
    const auto applyInt = [&](const QString& key, int low, int high, int& field) {
        if (!request.contains(key))
            return false;
        const std::optional<int> value = clientInteger(request.value(key), low, high);
        if (!value || (&field == &serverPort && *value == serverPort))
            return false;
        field = *value;
        save();
        return true;
    };
    applyInt(secondsKey, 1, 60, autostartStillnessSeconds);
    applyInt(ageKey, 1, 90, keepResultsAge);
    return applyInt(portKey, 1, 65535, serverPort);
}

void ServerSettings::report(QVariantMap& reply) const
{
    reply.insert(levelKey, autostartStillnessLevel);
    reply.insert(secondsKey, autostartStillnessSeconds);
    reply.insert(ageKey, keepResultsAge);
    reply.insert(portKey, serverPort);
}
