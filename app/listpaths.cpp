/*
 * Pairs listed names with bundle paths from the records of one format. The constructor indexes the
 * records by stem and by plug_name, and take uses those indexes up. Its answers therefore depend
 * on the order of calls.
 */
#include "listpaths.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "folderrules.h"
#include "linuxview.h"
#include "scannerfiles.h"

namespace velkhost {

namespace {

const format_rules *format_of_list_word(const std::string &word)
{
    for (const format_rules *format : kWalkedFormats) {
        if (word == format->list_word)
            return format;
    }
    return nullptr;
}

std::optional<std::string> resolved(const std::string &path)
{
    // realpath allocates the result with malloc, hence free as the deleter; a path that does not
    // resolve gives null.
    std::unique_ptr<char, decltype(&free)> own(realpath(path.c_str(), nullptr), &free);
    return own ? std::optional<std::string>(own.get()) : std::nullopt;
}

}  // namespace

record_paths::record_paths(const std::string &prefs, const std::string &list_word) : prefs_(prefs)
{
    const format_rules *format = format_of_list_word(list_word);
    if (!format)
        return;
    std::vector<record_info> records = read_records(prefs, *format);
    std::sort(records.begin(), records.end(), [](const record_info &a, const record_info &b) { return a.file < b.file; });
    const size_t suffix = std::string(format->record_suffix).size();
    for (const record_info &r : records) {
        by_stem_[r.file.substr(0, r.file.size() - suffix)] = r.juce_id;
        by_plug_name_[r.plug_name].push_back(r.file.substr(0, r.file.size() - suffix));
    }
}

listed_paths record_paths::take(const std::string &name)
{
    auto it = by_stem_.find(name);
    // Each record once: the stems of the plug_name that are still there.
    auto same = by_plug_name_.find(name);
    // Stems taken directly are still queued here. With stems A and B of plug_name A, the first
    // take of A erases stem A; the second pops A, misses, then finds B.
    while (it == by_stem_.end() && same != by_plug_name_.end() && !same->second.empty()) {
        it = by_stem_.find(same->second.front());
        same->second.pop_front();
    }
    if (it == by_stem_.end() || it->second.empty())
        return {};
    // Copied, because the erase destroys the string.
    const std::string bundle = it->second;
    by_stem_.erase(it);
    const std::string target = linux_target_of(prefs_, bundle);
    // A bundle of the view is a real folder, so realpath alone would stay inside the view.
    return {bundle, target.empty() ? resolved(bundle) : std::optional<std::string>(target)};
}

}  // namespace velkhost
