#include "FilterStability.h"

#include <vector>

namespace {

// Where the compiler has no __float128, long double is the quadruple format (as on AArch64).
#if defined(__SIZEOF_FLOAT128__)
using Quad = __float128;
#else
using Quad = long double;
#endif

// Well above the rounding of the steps in quadruple precision, far below what any filter that
// settles in a useful time needs.
const Quad unitCircleMargin = Quad(1e-12);

} // namespace

bool isStableDenominator(const Eigen::VectorXd& a)
{
    if (a.size() == 0 || a[0] == 0.0 || !a.allFinite())
        return false;
    std::vector<Quad> step(std::size_t(a.size()));
    for (Eigen::Index i = 0; i < a.size(); ++i)
        step[std::size_t(i)] = Quad(a[i]) / Quad(a[0]);
    for (std::size_t m = step.size() - 1; m > 0; --m) {
        const Quad k = step[m];
        if (!(k < 1 - unitCircleMargin && k > unitCircleMargin - 1))
            return false;
        const Quad scale = 1 - k * k;
        std::vector<Quad> lower(m);
        for (std::size_t i = 0; i < m; ++i)
            lower[i] = (step[i] - k * step[m - i]) / scale;
        step.swap(lower);
    }
    return true;
}
