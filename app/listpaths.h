// The paths a JSON listing carries beside each listed VST or VST3 name: the
// bundle its record describes, and where that bundle really is.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>

namespace velkhost {

struct listed_paths {
    std::optional<std::string> path;        // the record's juce_id: the bundle the module walked
    std::optional<std::string> real_path;   // the Linux path a bundle of the view stands for, else
                                            // the bundle's path with its links resolved
};

// The records of one format's info folder, by the name the listing gives
// each: its file name less the suffix. A name that no file has (a record
// renamed since) takes, in file name order, a record of that plug_name that
// no listed name took yet, so that plug-ins of one name each keep their own.
class record_paths {
public:
    // list_word: vst or vst3.
    record_paths(const std::string &prefs, const std::string &list_word);
    // The paths of a listed name; none known: both null.
    listed_paths take(const std::string &name);

private:
    std::string prefs_;
    std::map<std::string, std::string> by_stem_;                 // juce_id by file name less the suffix
    std::map<std::string, std::deque<std::string>> by_plug_name_;   // the stems of each plug_name, in file order
};

}  // namespace velkhost
