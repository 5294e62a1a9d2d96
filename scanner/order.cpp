// The order in which the probes start. With several at once the scan lasts
// at least as long as its slowest probe, and a slow one started last runs
// alone at the end: started first, the others fill the slots beside it.
#include "scanner/scanner.h"

#include <algorithm>
#include <cstddef>
#include <numeric>

// The median of the known times, or -1 when there are none.
static int64_t median_of(std::vector<int64_t> times)
{
    if (times.empty())
        return -1;
    auto middle = times.begin() + std::ptrdiff_t(times.size() / 2);
    std::nth_element(times.begin(), middle, times.end());
    return *middle;
}

void order_slowest_first(std::vector<probe_job> *jobs, const bookkeeping &book)
{
    std::vector<int64_t> estimate(jobs->size(), -1), known;
    for (size_t i = 0; i < jobs->size(); ++i) {
        auto it = book.bundles.find((*jobs)[i].bundle.path);
        if (it != book.bundles.end() && it->second.probe_ms >= 0) {
            estimate[i] = it->second.probe_ms;
            known.push_back(estimate[i]);
        }
    }
    int64_t typical = median_of(known);
    if (typical < 0)
        return;
    for (int64_t &e : estimate)
        e = e < 0 ? typical : e;
    std::vector<size_t> order(jobs->size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return estimate[a] > estimate[b]; });
    std::vector<probe_job> ordered;
    ordered.reserve(jobs->size());
    for (size_t i : order)
        ordered.push_back(std::move((*jobs)[i]));
    *jobs = std::move(ordered);
}
