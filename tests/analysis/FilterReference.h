#pragma once

#include <Eigen/Dense>
#include <QString>
#include <cstdint>
#include <vector>

// Reference data of the filter tests, written by reference/make_filter_reference.py with SciPy.

struct ButterworthReference {
    int filterType;
    int order;
    Eigen::Vector2d Wn;
    Eigen::VectorXd b;
    Eigen::VectorXd a;
};

struct ButterworthTableCase {
    ButterworthReference scipy;
    // Whether scipy's a, as rounded to double, has all its roots inside the unit circle.
    bool stable;
};

struct LogGammaReference {
    double x;
    double value;
};

struct FiltfiltReference {
    Eigen::VectorXd x;
    Eigen::VectorXd b;
    Eigen::VectorXd a;
    // Samples of the output that the file keeps, by index.
    std::vector<Eigen::Index> indices;
    std::vector<double> values;

    QString describe() const;
};

// One filter of the table that long signals are filtered with, and its signals.
struct FiltfiltTableCase {
    int filterType;
    int order;
    Eigen::Vector2d Wn;
    Eigen::VectorXd b;
    Eigen::VectorXd a;
    Eigen::VectorXd x;
    // False where filtfilt's result is not finite; then nothing of it is kept.
    bool finite;
    std::vector<Eigen::Index> indices;
    std::vector<double> values;
    double sum;
    double norm;

    QString describe() const;
};

// offset + amplitude * (2 u - 1) with u the draws of splitmix64, as the scripts make them.
Eigen::VectorXd referenceSignal(std::uint64_t seed, Eigen::Index length, double offset, double amplitude);

std::vector<ButterworthReference> readButterworthReference();
std::vector<ButterworthTableCase> readButterworthTable();
std::vector<LogGammaReference> readLogGammaReference();
std::vector<FiltfiltReference> readFiltfiltReference();
std::vector<FiltfiltTableCase> readFiltfiltTable();
