// A stored test's information file and data file as the results queries read them: the layout
// the information file claims, then the rows of the data file, read in windows and at once. The
// rows are as long as the reader says, no window is longer than asked, records the file lacks
// read as zeros, and what is read stays within the file and the padding bound. The first bytes
// choose the query's options and where the information file ends and the data file begins.
#include "FuzzCheck.h"
#include "FuzzScratch.h"
#include "TestFiles.h"

#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <numeric>
#include <fuzzer/FuzzedDataProvider.h>

namespace {

// Short windows reach the same edges as long ones, at a fraction of the work per input.
constexpr qint64 window = 16;
// The reader pads a short file with zero records up to this many values in all.
constexpr qint64 maximumPaddedValues = 1 << 20;

void writeFile(const QString& path, const std::string& bytes)
{
    QFile file(path);
    FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    FUZZ_CHECK(file.write(bytes.data(), static_cast<qint64>(bytes.size())) == static_cast<qint64>(bytes.size()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static QTemporaryDir folder(QString::fromStdString(fuzzScratchFolder()) + QStringLiteral("/talvon-fuzz-test-files-XXXXXX"));
    static const TestFilePaths paths = [] {
        std::string error;
        return testFilePathsAt(
            std::make_shared<const talvon::OwnedFolder>(talvon::OwnedFolder::open(folder.path().toStdString(), false, 0, error)),
            QStringLiteral("test"));
    }();

    FuzzedDataProvider provider(data, size);
    const bool forceChannelsOnly = provider.ConsumeBool();
    const int downsample = provider.ConsumeIntegralInRange<int>(-1, 20);
    const std::string info = provider.ConsumeRandomLengthString();
    const std::string records = provider.ConsumeRemainingBytesAsString();
    writeFile(paths.info.path(), info);
    writeFile(paths.data.path(), records);

    DataFileLayout layout = dataFileLayoutOf(readInfoFileAt(paths.info));
    DataFileReader reader(paths.data, layout, forceChannelsOnly, downsample);
    const qint64 names = reader.rowNames().size();
    FUZZ_CHECK(names == (forceChannelsOnly ? forceChannelNames.size() : layout.channels.size()));
    const qint64 group = std::max(downsample, 1);
    const qint64 fileRecords = recordsInDataFile(static_cast<qint64>(records.size()), layout);
    FUZZ_CHECK(reader.valuesPerRow() >= 0);
    FUZZ_CHECK(reader.valuesPerRow() <= (std::max(layout.samples, 0) + group - 1) / group);
    FUZZ_CHECK(reader.valuesPerRow() * group <= fileRecords + maximumPaddedValues / std::max<qint64>(names, 1) + group);

    // The first windows and the last, as a results stream reads them, and one that begins before
    // the first value.
    QVector<int> allRows(static_cast<int>(names));
    std::iota(allRows.begin(), allRows.end(), 0);
    const qint64 length = reader.valuesPerRow();
    for (const qint64 first : {qint64(0), window, length - window / 2, length, length + 1, -window / 2}) {
        QVector<QVector<float>> out;
        reader.read(first, window, allRows, out);
        FUZZ_CHECK(out.size() == allRows.size());
        const qint64 expected = std::max<qint64>(std::min(length, first + window) - std::max<qint64>(first, 0), 0);
        for (const QVector<float>& row : out)
            FUZZ_CHECK(row.size() == expected);
    }
    // Past the file's records every value is zero.
    if (fileRecords == 0) {
        QVector<QVector<float>> out;
        reader.read(0, window, allRows, out);
        for (const QVector<float>& row : out)
            FUZZ_CHECK(std::all_of(row.cbegin(), row.cend(), [](float value) { return value == 0.0f; }));
    }
    return 0;
}
