#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <vector>

namespace tq::test {

// Delta debugging: a subsequence of `items`, in their order, that still
// fails, from which no single item can be removed with the failure kept
// (when `fails` answers the same for the same input). Calls `fails` about
// n log n times for n items; `items` itself is taken to fail.
template <class Item>
std::vector<Item> smallest_failing_subset(std::vector<Item> items,
                                          const std::function<bool(const std::vector<Item>&)>& fails) {
    std::size_t parts = 2;
    while (items.size() >= 2) {
        const std::size_t chunk = (items.size() + parts - 1) / parts;
        bool is_reduced = false;
        auto slice = [&](std::size_t part, bool is_complement) {
            std::vector<Item> kept;
            for (std::size_t i = 0; i < items.size(); ++i) {
                if ((i / chunk == part) != is_complement) kept.push_back(items[i]);
            }
            return kept;
        };
        for (bool is_complement : {false, true}) {
            for (std::size_t part = 0; part * chunk < items.size() && !is_reduced; ++part) {
                std::vector<Item> candidate = slice(part, is_complement);
                if (candidate.empty() || candidate.size() == items.size() || !fails(candidate)) continue;
                items = std::move(candidate);
                parts = is_complement ? std::max<std::size_t>(parts - 1, 2) : 2;
                is_reduced = true;
            }
            if (is_reduced) break;
        }
        if (is_reduced) continue;
        if (parts >= items.size()) break;
        parts = std::min(items.size(), parts * 2);
    }
    return items;
}

}  // namespace tq::test
