// Settling record file names that plug-ins of one run would share.
#include "infostore/clashes.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "infostore/infostore.h"

std::vector<int32_t> vesper_clashing_files(const text_set &files, const std::vector<int32_t> &claimed)
{
    std::vector<uint32_t> claims(files.entries.size(), 0);
    std::vector<int32_t> clashing;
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

bool vesper_settle_clash(std::vector<record_claim> &claims, const char *shared, text_set &taken)
{
    std::sort(claims.begin(), claims.end(),
              [](const record_claim &a, const record_claim &b) { return compare_claims(a, b) < 0; });
    long number = 1;
    for (size_t i = 0; i < claims.size(); ++i) {
        record_claim &claim = claims[i];
        if (i == 0) {
            strncpy_zero(claim.filename, shared, NAME_SIZE);
            continue;
        }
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
