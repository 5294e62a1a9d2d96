// Record writes of one maintenance run, and the failures among them.
#include <cerrno>
#include <cstring>

#include "infostore/infostore.h"

// A run writes into at most the three info folders, and an import may name
// them again through other path IDs only if the folder was made anew; a few
// more slots cover that.
constexpr size_t kTallySlots = 8;

struct write_tally {
    path_id folder;
    long failed;
    int last_error;
};

static write_tally s_tallies[kTallySlots];

static write_tally *tally_for(path_id folder)
{
    for (write_tally &tally : s_tallies)
        if (tally.folder == folder)
            return &tally;
    for (write_tally &tally : s_tallies)
        if (!tally.folder) {
            tally.folder = folder;
            return &tally;
        }
    return nullptr;
}

host_err vesper_writerecord(dictionary *record, const char *filename, path_id folder)
{
    errno = 0;
    host_err result = dictionary_write(record, filename, folder);
    if (result != 0 && folder) {
        int error = errno;
        if (write_tally *tally = tally_for(folder)) {
            tally->failed++;
            tally->last_error = error;
        }
    }
    return result;
}

// One line for the folder when any of its records could not be written, with
// the system's reason for the last failure; the count starts again at 0.
void vesper_report_writefailures(path_id folder, const char *format_word)
{
    for (write_tally &tally : s_tallies) {
        if (!folder || tally.folder != folder)
            continue;
        if (tally.failed > 0) {
            const char *reason = tally.last_error ? strerror(tally.last_error) : "the record was refused";
            cpost("vesper: %ld %s record%s could not be written (%s)\n", tally.failed, format_word,
                  tally.failed == 1 ? "" : "s", reason);
        }
        tally = write_tally();
    }
}
