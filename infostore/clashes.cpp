// Settling record file names that plug-ins of one run would share.
#include "infostore/clashes.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "infostore/records.h"

// Gives plug-ins that would share a record file name a file each, in a way that does not depend on
// the order they were listed. Claimed file numbers are counted to find the shared ones, then each
// such group is sorted by what its plug-ins are, its first claim keeps the name and differing ones
// get numbered names. The set of names grows as groups are settled, so it must hold every claimed
// name beforehand, and clashing files come sorted by text because earlier groups take numbered
// names first.
std::vector<int32_t> vesper_clashing_files(const text_set &files, const std::vector<int32_t> &claimed)
{
    std::vector<uint32_t> claims(files.entries.size(), 0);
    std::vector<int32_t> clashing;
    // Testing for exactly 2 lists a file once however many claim it: 3, -1, 3, 3 gives just 3. A
    // negative number claims no file.
    for (int32_t file : claimed)
        if (file >= 0 && ++claims[size_t(file)] == 2)
            clashing.push_back(file);
    std::sort(clashing.begin(), clashing.end(), [&files](int32_t a, int32_t b) {
        return strcmp(files.entries[size_t(a)].text, files.entries[size_t(b)].text) < 0;
    });
    return clashing;
}

// An AudioUnit identifier from the scanner carries a path before its '/'
// that the registry scan's has not; from the '/' on they agree.
static const char *identifier_tail(const char *identifier)
{
    if (!identifier)
        return "";
    const char *slash = strchr(identifier, '/');
    return slash ? slash : identifier;
}

static int compare_texts(const char *a, const char *b)
{
    return strcmp(a ? a : "", b ? b : "");
}

// The order decides who keeps the plain name, and 0 means the same plug-in listed twice. Claims
// without a word come first.
static int compare_claims(const record_claim &a, const record_claim &b)
{
    if ((a.word == nullptr) != (b.word == nullptr))
        return a.word == nullptr ? -1 : 1;
    int order = strcmp(identifier_tail(a.identifier), identifier_tail(b.identifier));
    if (order == 0)
        order = compare_texts(a.plug_name, b.plug_name);
    if (order == 0)
        order = compare_texts(a.category, b.category);
    if (order == 0)
        order = compare_texts(a.manufacturer, b.manufacturer);
    return order;
}

// Reorders claims, so a caller finds its own entries again by item. On false, the later claims
// have no settled file name.
bool vesper_settle_clash(std::vector<record_claim> &claims, const char *shared, text_set &taken)
{
    std::sort(claims.begin(), claims.end(),
              [](const record_claim &a, const record_claim &b) { return compare_claims(a, b) < 0; });
    // Incremented before use, so numbering starts at 2. If the name with 2 is already taken, the
    // next two differing claims get 3 and 4.
    long number = 1;
    for (size_t i = 0; i < claims.size(); ++i) {
        record_claim &claim = claims[i];
        if (i == 0) {
            strncpy_zero(claim.filename, shared, NAME_SIZE);
            continue;
        }
        // Sorting has put equal claims side by side, so comparing with the previous one is enough;
        // a duplicate uses up no number.
        if (compare_claims(claims[i - 1], claim) == 0) {
            memcpy(claim.filename, claims[i - 1].filename, NAME_SIZE);
            continue;
        }
        do {
            vesper_recordfilename_numbered(claim.name, claim.word, ++number, true, claim.suffix, claim.filename);
        } while (text_set_find(taken, text_key_of(claim.filename)) >= 0);
        if (text_set_add(taken, text_key_of(claim.filename)) < 0)
            return false;
    }
    return true;
}

// The claims of one clashing file, each with its place in claims as its item.
static std::vector<record_claim> claims_of_file(const std::vector<record_claim> &claims,
                                                const std::vector<int32_t> &claimed, int32_t file)
{
    std::vector<record_claim> group;
    for (size_t i = 0; i < claims.size(); ++i) {
        if (claimed[i] != file)
            continue;
        group.push_back(claims[i]);
        group.back().item = i;
    }
    return group;
}

bool vesper_settle_claims(std::vector<record_claim> &claims)
{
    try {
        text_set files;
        std::vector<int32_t> claimed;
        claimed.reserve(claims.size());
        for (const record_claim &claim : claims) {
            long number = text_set_add(files, text_key_of(claim.filename));
            if (number < 0)
                return false;
            claimed.push_back(int32_t(number));
        }
        for (int32_t file : vesper_clashing_files(files, claimed)) {
            std::vector<record_claim> group = claims_of_file(claims, claimed, file);
            if (!vesper_settle_clash(group, files.entries[size_t(file)].text, files))
                return false;
            // The group holds copies, so the settled names go back by place.
            for (const record_claim &claim : group)
                memcpy(claims[claim.item].filename, claim.filename, NAME_SIZE);
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}
