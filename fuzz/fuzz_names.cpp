// The AudioUnit identifier check and the record-name formation over
// arbitrary texts: escaping, shortening, and the names the blacklist makes.
#include <cstring>
#include <string>

#include "fuzz_common.h"
#include "import/import.h"
#include "infostore/infostore.h"
#include "scan/scan.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::setup();
    return 0;
}

static bool valid_utf8(const std::string &s)
{
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size())
            return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

static std::string unescape(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size();) {
        if (s.compare(i, 5, "&#47;") == 0) {
            out += '/';
            i += 5;
        } else if (s.compare(i, 5, "&#92;") == 0) {
            out += '\\';
            i += 5;
        } else if (s.compare(i, 5, "&#58;") == 0) {
            out += ':';
            i += 5;
        } else {
            out += s[i++];
        }
    }
    return out;
}

// A record file name stays within a file name, keeps its suffix whole, never
// holds a '/' when escaped, is never cut inside a character, and is the
// start of the name it came from.
static void check_record_name(const std::string &base, bool escape, const char *suffix)
{
    char out[NAME_SIZE];
    memset(out, 'x', sizeof out);
    vesper_recordfilename(base.c_str(), escape, suffix, out);
    if (!memchr(out, '\0', sizeof out))
        fuzz::fault("record name not terminated");
    std::string name = out;
    size_t suffix_length = strlen(suffix);
    if (name.size() > 255)
        fuzz::fault("record name longer than a file name");
    if (name.size() < suffix_length || name.compare(name.size() - suffix_length, suffix_length, suffix) != 0)
        fuzz::fault("record name lost its suffix: " + name);
    std::string stem = name.substr(0, name.size() - suffix_length);
    if (escape && (stem.find('/') != std::string::npos || stem.find(':') != std::string::npos ||
                   stem.find('\\') != std::string::npos))
        fuzz::fault("escaped name holds a path character");
    if (valid_utf8(base) && !valid_utf8(stem))
        fuzz::fault("name cut inside a character");
    // Only a name without '&' can be told back from its escapes.
    std::string original = escape ? unescape(stem) : stem;
    if ((!escape || base.find('&') == std::string::npos) && base.compare(0, original.size(), original) != 0)
        fuzz::fault("record name is not the start of its plug-in name");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The bytes up to the first NUL are one text, the rest another.
    const char *bytes = reinterpret_cast<const char *>(data);
    size_t first_end = strnlen(bytes, size);
    std::string first(bytes, first_end);
    std::string second = first_end < size ? std::string(bytes + first_end + 1, strnlen(bytes + first_end + 1, size - first_end - 1)) : std::string();

    vesper_au_shouldskip(first.c_str());
    vesper_au_shouldskip(second.c_str());

    check_record_name(first, true, ".auinfo");
    check_record_name(first, false, ".vstinfo");
    check_record_name(second, true, ".vst3info");

    char entry[NAME_SIZE];
    memset(entry, 'x', sizeof entry);
    vesper_blacklist_entry(first.c_str(), entry);
    if (!memchr(entry, '\0', sizeof entry))
        fuzz::fault("blacklist entry not terminated");

    char manu[NAME_SIZE], plug[NAME_SIZE];
    if (first.size() < size_t(PATH_SIZE)) {
        vesper_au_splitname(first.c_str(), manu, plug);
        if (strlen(manu) >= size_t(NAME_SIZE) || strlen(plug) >= size_t(NAME_SIZE))
            fuzz::fault("split name overran its buffer");
    }
    return 0;
}
