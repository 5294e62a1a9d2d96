// Taking one bundle off its format's blacklist, without a scan: its
// BLACKLISTED entry and its reason go, so that the next default scan probes
// it again. Nothing else in the files changes, and nothing is probed.
#include "scanner/scanner.h"

#include "contract/scanner_contract.h"

#include <algorithm>

// The path as the known-plug-ins file stores it: a bundle folder named
// with a trailing '/' is the same folder.
static std::string stored_form(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Failure policy: a file that cannot be written is said in one line and
// gives 1; what was written before it stays written.
int unblacklist_run(const std::string &prefs, const std::string &bundle)
{
    const std::string id = stored_form(bundle);
    bool listed = false, failed = false;
    for (int f = 0; f < FORMAT_COUNT; ++f) {
        std::string path = prefs + "/" + format_of(scan_format(f)).known_file;
        known_list list;
        if (!knownlist_read(path, &list) || !knownlist_is_blacklisted(list, id))
            continue;
        listed = true;
        std::erase(list.blacklist, id);
        if (!knownlist_write(path, list)) {
            scanner_warn("cannot write %s", path.c_str());
            failed = true;
        }
    }
    if (!listed) {
        scanner_warn("%s is on no blacklist", id.c_str());
        return UNBLACKLIST_NOT_LISTED;
    }
    // The reason goes after the entry, and only once the entry has gone: a
    // failure leaves at worst a reason that the next scan drops, never an
    // entry without its reason.
    if (failed)
        return 1;
    std::string book_path = prefs + "/" + kScannerBookkeepingFile;
    bookkeeping book;
    if (bookkeeping_read(book_path, &book) && bookkeeping_drop_blacklisted(&book, id) &&
        !bookkeeping_write(book_path, book)) {
        scanner_warn("cannot write %s", book_path.c_str());
        return 1;
    }
    return 0;
}
