#include "TestResultsExport.h"

#include "FixedNumber.h"

#include <QFile>

void writeResultsExport(const QString& path, const QStringList& names, const QVector<QVector<float>>& rows)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    QByteArray text = names.join(QLatin1Char(',')).toLatin1() + '\n';
    const qsizetype length = rows.isEmpty() ? 0 : rows.first().size();
    for (qsizetype i = 0; i < length; ++i) {
        for (qsizetype row = 0; row < rows.size(); ++row) {
            if (row > 0)
                text += ',';
            if (i < rows[row].size())
                appendFixedNumber(text, rows[row][i], 10);
        }
        text += '\n';
        if (text.size() > (1 << 20)) {
            file.write(text);
            text.clear();
        }
    }
    file.write(text);
}
