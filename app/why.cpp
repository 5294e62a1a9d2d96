#include "why.h"

#include "exitstatus.h"
#include "why_answer.h"
#include "why_gather.h"
#include "why_print.h"

namespace velkhost {

// Reads everything once, finds the subjects the query names, gathers what
// each file says of each, judges what to do next, and writes the answer.
int why_command(const std::string &query, const why_folders &folders, terminal &term)
{
    const why_world world = read_world(folders);
    query_forms q(query);
    if (q.is_path)
        q.view_bundles = view_bundles_for(folders.prefs, q.absolute);
    std::vector<subject> subjects = match_subjects(world, q);
    for (subject &s : subjects)
        gather(world, s);
    print_answer(describe_answer(world, q, subjects), term);
    return EXIT_OK;
}

}  // namespace velkhost
