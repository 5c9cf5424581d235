#include "SwayModel.h"

#include <cmath>
#include <vector>

namespace {

constexpr double pi = 3.14159265358979323846;

// Times strictly between from and to at which w t + phase + offset is a multiple of period.
std::vector<double> timesWhereAngle(double w, double phase, double offset, double period, double from, double to)
{
    std::vector<double> times;
    const double firstTurn = std::ceil((w * from + phase + offset) / period);
    for (double turn = firstTurn;; ++turn) {
        const double t = (turn * period - phase - offset) / w;
        if (t >= to)
            break;
        if (t > from)
            times.push_back(t);
    }
    return times;
}

// Total variation of a sinusoid between two times: the sum of its monotone stretches, which
// end at its extrema (where the angle plus extremumOffset is a multiple of pi).
template <typename F>
double travel(const F& coordinate, double w, double phase, double extremumOffset, double from, double to)
{
    std::vector<double> breaks {from};
    for (double t : timesWhereAngle(w, phase, extremumOffset, pi, from, to))
        breaks.push_back(t);
    breaks.push_back(to);
    double sum = 0.0;
    for (std::size_t i = 1; i < breaks.size(); ++i)
        sum += std::fabs(coordinate(breaks[i]) - coordinate(breaks[i - 1]));
    return sum;
}

} // namespace

double SwayCircle::copX(double seconds) const
{
    return centreX + radiusX * std::sin(2.0 * pi * frequency * seconds + phase);
}

double SwayCircle::copY(double seconds) const
{
    return centreY + radiusY * std::cos(2.0 * pi * frequency * seconds + phase);
}

double SwayCircle::travelX(double from, double to) const
{
    // sin has its extrema where the angle is pi/2 past a multiple of pi.
    return travel([this](double t) { return copX(t); }, 2.0 * pi * frequency, phase, -pi / 2.0, from, to);
}

double SwayCircle::travelY(double from, double to) const
{
    return travel([this](double t) { return copY(t); }, 2.0 * pi * frequency, phase, 0.0, from, to);
}

double SwayCircle::pathLength(double from, double to) const
{
    // Simpson's rule on the speed, which is smooth; exact for a circle.
    const double w = 2.0 * pi * frequency;
    auto speed = [&](double t) {
        return w * std::hypot(radiusX * std::cos(w * t + phase), radiusY * std::sin(w * t + phase));
    };
    const int steps = 2 * int(std::ceil((to - from) * 1000.0));
    const double h = (to - from) / steps;
    double sum = speed(from) + speed(to);
    for (int i = 1; i < steps; ++i)
        sum += (i % 2 ? 4.0 : 2.0) * speed(from + i * h);
    return sum * h / 3.0;
}

int SwayCircle::maximaOfX(double from, double to) const
{
    return int(timesWhereAngle(2.0 * pi * frequency, phase, -pi / 2.0, 2.0 * pi, from, to).size());
}

ChannelData SwayCircle::channels() const
{
    ChannelData data(6, QVector<float>(samples, 0.0f));
    for (int k = 0; k < samples; ++k) {
        const double t = k * 0.001;
        data[RowFZ][k] = float(force);
        data[RowMX][k] = float(copY(t) * force);
        data[RowMY][k] = float(-copX(t) * force);
    }
    return data;
}
