/*
 * Reads the filter reference files from a directory fixed at build time and turns them into test
 * cases. These are Butterworth designs with their coefficients and a stability flag, log-gamma
 * pairs, and zero-phase filtering cases with expected output samples. Each line is split into
 * words, and the first word names the line. A record is a head line followed by b and a lines and,
 * in the filtering files, by any number of expected-value lines. Input signals are regenerated
 * from a seed, length, offset and amplitude by referenceSignal. Missing files, unexpected tags and
 * words that are not numbers throw std::runtime_error.
 */
#include "FilterReference.h"

#include <QFile>
#include <QStringList>
#include <QTextStream>

#include <cstdint>
#include <stdexcept>

namespace {

// Each line of a reference file split into words.
std::vector<QStringList> readLines(const QString& name)
{
    // The directory comes from the TALVON_FILTER_REFERENCE_DIR macro, pasted in as a string
    // literal.
    QFile file(QStringLiteral(TALVON_FILTER_REFERENCE_DIR "/") + name);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        throw std::runtime_error("cannot read " + file.fileName().toStdString());
    }
    std::vector<QStringList> lines;
    QTextStream stream(&file);
    while (!stream.atEnd()) {
        // Runs of spaces count as one separator; blank lines are dropped, so grouping records by
        // position ignores them.
        const QStringList words = stream.readLine().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (!words.isEmpty()) {
            lines.push_back(words);
        }
    }
    return lines;
}

double number(const QString& word)
{
    bool ok = false;
    // Throws instead of returning 0, so a malformed value cannot pass as a reference number.
    const double value = word.toDouble(&ok);
    if (!ok) {
        throw std::runtime_error("not a number in the reference data: " + word.toStdString());
    }
    return value;
}

// The numbers after the tag of a line that must carry that tag.
Eigen::VectorXd vectorLine(const QStringList& words, const QString& tag)
{
    // For example, "b 1 2 1" gives the vector (1, 2, 1).
    if (words.first() != tag) {
        throw std::runtime_error("expected a line " + tag.toStdString() + " in the reference data");
    }
    Eigen::VectorXd values(words.size() - 1);
    for (int i = 1; i < words.size(); ++i) {
        values[i - 1] = number(words[i]);
    }
    return values;
}


} // namespace

Eigen::VectorXd referenceSignal(std::uint64_t seed, Eigen::Index length, double offset, double amplitude)
{
    Eigen::VectorXd x(length);
    // The state advances by a fixed step for each sample and is then mixed, so the same seed
    // always yields the same sequence.
    std::uint64_t state = seed;
    for (Eigen::Index k = 0; k < length; ++k) {
        state += 0x9E3779B97F4A7C15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        // The top 53 bits scaled by 2^-53 give u in [0, 1), so samples lie in [offset - amplitude,
        // offset + amplitude).
        const double u = static_cast<double>(z >> 11) * 0x1.0p-53;
        x[k] = offset + amplitude * (2.0 * u - 1.0);
    }
    return x;
}

QString FiltfiltReference::describe() const
{
    return QStringLiteral("%1 samples, nb %2, na %3, a[0] %4").arg(x.size()).arg(b.size()).arg(a.size()).arg(a[0]);
}

namespace {

// A design record is three lines: "design type order Wn0 Wn1", then b, then a.
ButterworthReference butterworthDesign(const std::vector<QStringList>& lines, size_t at)
{
    const QStringList& head = lines.at(at);
    if (head.first() != QLatin1String("design"))
        throw std::runtime_error("expected a line design in the reference data");
    ButterworthReference design;
    design.filterType = head.at(1).toInt();
    design.order = head.at(2).toInt();
    design.Wn = Eigen::Vector2d(number(head.at(3)), number(head.at(4)));
    design.b = vectorLine(lines.at(at + 1), QStringLiteral("b"));
    design.a = vectorLine(lines.at(at + 2), QStringLiteral("a"));
    return design;
}

} // namespace

std::vector<ButterworthReference> readButterworthReference()
{
    const std::vector<QStringList> lines = readLines(QStringLiteral("butterworth.txt"));
    std::vector<ButterworthReference> designs;
    // Records are taken in groups of three; a trailing incomplete group is ignored.
    for (size_t i = 0; i + 2 < lines.size(); i += 3)
        designs.push_back(butterworthDesign(lines, i));
    return designs;
}

std::vector<ButterworthTableCase> readButterworthTable()
{
    const std::vector<QStringList> lines = readLines(QStringLiteral("butterworth_table.txt"));
    std::vector<ButterworthTableCase> designs;
    for (size_t i = 0; i + 3 < lines.size(); i += 4) {
        const Eigen::VectorXd stable = vectorLine(lines[i + 3], QStringLiteral("stable"));
        // A design counts as stable only when its stable line holds exactly one value, and that
        // value is 1.
        designs.push_back({butterworthDesign(lines, i), stable.size() == 1 && stable[0] == 1.0});
    }
    return designs;
}

std::vector<LogGammaReference> readLogGammaReference()
{
    std::vector<LogGammaReference> values;
    for (const QStringList& words : readLines(QStringLiteral("loggamma.txt"))) {
        // Word 0 is a tag and is not checked; words 1 and 2 are the input and the expected value.
        values.push_back({number(words.at(1)), number(words.at(2))});
    }
    return values;
}

std::vector<FiltfiltReference> readFiltfiltReference()
{
    const std::vector<QStringList> lines = readLines(QStringLiteral("filtfilt.txt"));
    std::vector<FiltfiltReference> cases;
    for (size_t i = 0; i < lines.size();) {
        const QStringList& head = lines[i];
        if (head.first() != QLatin1String("signal")) {
            throw std::runtime_error("expected a line signal in the reference data");
        }
        FiltfiltReference reference;
        // On a signal line, the seed comes before the length, unlike the length lines of the table
        // file.
        reference.x = referenceSignal(head.at(1).toULongLong(), head.at(2).toLongLong(),
                                      number(head.at(3)), number(head.at(4)));
        reference.b = vectorLine(lines.at(i + 1), QStringLiteral("b"));
        reference.a = vectorLine(lines.at(i + 2), QStringLiteral("a"));
        // Expected values follow as "y index value" lines until the next signal line, where i
        // stops.
        for (i += 3; i < lines.size() && lines[i].first() == QLatin1String("y"); ++i) {
            reference.indices.push_back(lines[i].at(1).toLongLong());
            reference.values.push_back(number(lines[i].at(2)));
        }
        cases.push_back(reference);
    }
    return cases;
}

QString FiltfiltTableCase::describe() const
{
    return QStringLiteral("type %1, order %2, Wn %3 %4, %5 samples").arg(filterType).arg(order).arg(Wn[0]).arg(Wn[1]).arg(x.size());
}

std::vector<FiltfiltTableCase> readFiltfiltTable()
{
    const std::vector<QStringList> lines = readLines(QStringLiteral("filtfilt_table.txt"));
    std::vector<FiltfiltTableCase> cases;
    for (size_t i = 0; i < lines.size();) {
        const QStringList& head = lines[i];
        if (head.first() != QLatin1String("filter")) {
            throw std::runtime_error("expected a line filter in the reference data");
        }
        // The empty braces value-initialise the case, so fields no line sets keep their default
        // values.
        FiltfiltTableCase filter {};
        filter.filterType = head.at(1).toInt();
        filter.order = head.at(2).toInt();
        filter.Wn = Eigen::Vector2d(number(head.at(3)), number(head.at(4)));
        filter.b = vectorLine(lines.at(i + 1), QStringLiteral("b"));
        filter.a = vectorLine(lines.at(i + 2), QStringLiteral("a"));
        for (i += 3; i < lines.size() && lines[i].first() == QLatin1String("length"); ++i) {
            const QStringList& words = lines[i];
            // Each length line becomes its own case, copying the filter's coefficients.
            FiltfiltTableCase signal = filter;
            // Here word 1 is the length and word 2 is the seed.
            signal.x = referenceSignal(words.at(2).toULongLong(), words.at(1).toLongLong(), number(words.at(3)),
                                       number(words.at(4)));
            // A fifth word of "nonfinite" marks a signal with no expected values, and the loop
            // below is then skipped.
            signal.finite = words.at(5) != QLatin1String("nonfinite");
            // From word 5 on, words come as tag/value groups: "sum" and "norm" take one value,
            // while "y" takes an index and a value, hence the extra step.
            for (int w = 5; signal.finite && w + 1 < words.size(); w += 2) {
                if (words[w] == QLatin1String("y")) {
                    signal.indices.push_back(words.at(w + 1).toLongLong());
                    signal.values.push_back(number(words.at(w + 2)));
                    ++w;
                } else if (words[w] == QLatin1String("sum")) {
                    signal.sum = number(words[w + 1]);
                } else if (words[w] == QLatin1String("norm")) {
                    signal.norm = number(words[w + 1]);
                } else {
                    throw std::runtime_error("unexpected word in the reference data: " + words[w].toStdString());
                }
            }
            cases.push_back(signal);
        }
    }
    return cases;
}
