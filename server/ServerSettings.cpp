/*
 * Loads, checks, saves and reports the server's four settings. load parses the general section of
 * the INI text read through the opened folder and keeps each value only when it is in range,
 * logging any value it does not take. apply takes the same keys from a client request, changes
 * only values that are in range and differ from the current ones, and calls save once when
 * anything changed. save formats the whole section and hands it to a CoalescedFileWriter, whose
 * waitUntilWritten lets a caller wait for the disk. Without a folder there is no writer, so load
 * and save do nothing.
 */
#include "ServerSettings.h"

#include "ClientInteger.h"
#include "LogText.h"

#include <QDebug>
#include <QFile>
#include <QHash>
#include <unistd.h>

namespace {

// One key serves the file, a CONFIG request and a reply alike.
const QString levelKey = QStringLiteral("AutostartStillnessLevel");
const QString secondsKey = QStringLiteral("AutostartStillnessSeconds");
const QString ageKey = QStringLiteral("KeepResultsAge");
const QString portKey = QStringLiteral("ServerPort");
const QString generalSection = QStringLiteral("General");
// More than any settings file needs; a larger one is not read.
constexpr qint64 maximumFileBytes = 64 * 1024;
// The owner may write the settings file; the group and others may only read it.
constexpr mode_t configFileMode = 0644;

// The keys and values of an INI text's general section (also those before any section), as
// QSettings writes them: "key=value" lines, ';' starting a comment, a value in quotes unquoted.
QHash<QString, QString> generalValues(const QByteArray& text)
{
    QHash<QString, QString> values;
    // Lines before any section header count as the general section.
    QString section = generalSection;
    for (const QByteArray& rawLine : text.split('\n')) {
        const QString line = QString::fromUtf8(rawLine).trimmed();
        // Lines starting with '#' are skipped as comments as well.
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            // A header switches the section, and keys of any other section are skipped until a
            // [General] header comes again.
            section = line.mid(1, line.size() - 2).trimmed();
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (section != generalSection || equals < 0)
            continue;
        // Only the first '=' splits the line, so a value may hold more of them; the line
        // ServerPort = "8080" gives key ServerPort and value 8080.
        QString value = line.mid(equals + 1).trimmed();
        if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
            value = value.mid(1, value.size() - 2);
        // A key that appears twice keeps its last value.
        values.insert(line.left(equals).trimmed(), value);
    }
    return values;
}

} // namespace

// The writer exists only with a folder; save and waitUntilSaved test for it.
ServerSettings::ServerSettings(std::shared_ptr<const talvon::OwnedFolder> configFolder, std::string name)
    : folder(std::move(configFolder))
    , fileName(std::move(name))
    , writer(folder ? std::make_unique<CoalescedFileWriter>(folder, fileName, configFileMode) : nullptr)
{
}

void ServerSettings::load()
{
    if (!folder)
        return;
    std::string reason;
    const int descriptor = folder->openForReading(fileName, reason);
    if (descriptor < 0) {
        // A missing file is the first start's: the defaults hold, and a CONFIG makes the file.
        struct stat status {};
        // The open failed. If the name still has an entry, the file is there but was refused or
        // could not be read, and that is logged. If there is no entry, nothing is said.
        if (folder->entryStatus(fileName, status))
            qDebug().noquote() << "Settings not read:" << escapedForLog(reason);
        return;
    }
    QFile input;
    if (!input.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        // QFile did not take the descriptor, so it is closed here.
        close(descriptor);
        return;
    }
    // At most maximumFileBytes bytes are read.
    const QHash<QString, QString> file = generalValues(input.read(maximumFileBytes));
    // A value that is not a number reads as 0, which is kept where it is in range; either way the
    // console names the value and what is used instead.
    const QString shownPath = QString::fromLocal8Bit(folder->pathOf(fileName).c_str());
    // The logged value is cut to its first 40 characters.
    const auto refused = [&](const QString& key, const QString& range, const QString& used) {
        qDebug() << QStringLiteral("Ignored %1=%2 in %3: not %4; using %5")
                        .arg(key, file.value(key).left(40), shownPath, range, used);
    };
    // For example, AutostartStillnessLevel=150 reads as a number out of range, so 25 stays and the
    // line names 25 as the value used.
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

void ServerSettings::save()
{
    if (!writer)
        return;
    // The first arg fills markers one to four with strings. Each later single arg replaces the
    // lowest marker left, so the four numbers land at five to nine in order.
    const QString text = QStringLiteral("[%1]\n%2=%3\n%4=%5\n%6=%7\n%8=%9\n")
                             .arg(generalSection, levelKey, QVariant(autostartStillnessLevel).toString(), secondsKey)
                             .arg(autostartStillnessSeconds)
                             .arg(ageKey)
                             .arg(keepResultsAge)
                             .arg(portKey)
                             .arg(serverPort);
    // Handed to the writer, which writes it on its own thread.
    writer->write(text.toUtf8());
}

bool ServerSettings::waitUntilSaved(int timeoutMs)
{
    // Without a writer there is nothing to wait for, so the result is true.
    return !writer || writer->waitUntilWritten(timeoutMs);
}

bool ServerSettings::apply(const QVariantMap& request)
{
    bool changed = false;
    if (request.contains(levelKey)) {
        // Checked as the double it is, so that no value is narrowed into the range; one too
        // small for a float would be stored as 0.
        const QVariant value = request.value(levelKey);
        bool ok = false;
        const double level = value.toDouble(&ok);
        // A Bool is refused, as it would convert to 1. The level must lie above 0 and at most 100
        // and differ from the current one.
        if (ok && value.typeId() != QMetaType::Bool && level > 0.0 && level <= 100.0
            && static_cast<float>(level) > 0.0f && static_cast<float>(level) != autostartStillnessLevel) {
            autostartStillnessLevel = static_cast<float>(level);
            changed = true;
        }
    }
    // Returns true only when the field took a new value; that is how a change of port reaches the
    // caller.
    const auto applyInt = [&](const QString& key, int low, int high, int& field) {
        if (!request.contains(key))
            return false;
        const std::optional<int> value = clientInteger(request.value(key), low, high);
        if (!value || *value == field)
            return false;
        field = *value;
        changed = true;
        return true;
    };
    applyInt(secondsKey, 1, 60, autostartStillnessSeconds);
    applyInt(ageKey, 1, 90, keepResultsAge);
    const bool portChanged = applyInt(portKey, 1, 65535, serverPort);
    // One save, however many settings changed.
    if (changed)
        save();
    return portChanged;
}

void ServerSettings::report(QVariantMap& reply) const
{
    // Inserted as their own types: a float for the level, ints for the rest.
    reply.insert(levelKey, autostartStillnessLevel);
    reply.insert(secondsKey, autostartStillnessSeconds);
    reply.insert(ageKey, keepResultsAge);
    reply.insert(portKey, serverPort);
}
