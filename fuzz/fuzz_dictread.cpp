// dictionary_read over arbitrary bytes as a record and as a blacklist file,
// and the listing over such files. What the reader accepts, the writer must
// write and the reader read back the same.
#include <cmath>
#include <string>

#include <rapidjson/document.h>

#include "fuzz_common.h"
#include "infostore/infostore.h"
#include "objects/objects.h"

// Start-up resolves the VSTs folder and makes one vstscan object; both stay in statics that each
// input reuses. An input is written to disk under two names and read as a dictionary. If accepted,
// it is written again, read a second time, and the two JSON texts are compared, as strings first
// and by value only if those differ. The three listings then run whether or not the read
// succeeded. A broken expectation ends the run through fuzz::fault, which does not return.
static path_id s_vsts = 0;
static void *s_lister = nullptr;
static size_t s_listed = 0;

static void count_output(void *, void *, long, symbol *, long, const atom *)
{
    s_listed++;
}

// Setup must come first: the folder lookup and the vstscan object depend on the host folders and
// the loaded module.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::setup();
    vesper();   // start-up once, so that the listing does not run it again
    if (preferences_path("VSTs", 0, &s_vsts) != 0 || !s_vsts)
        fuzz::fault("no VSTs folder");
    s_lister = object_new_imp(gensym("box"), gensym("vstscan"), nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr);
    if (!s_lister)
        fuzz::fault("no vstscan object");
    host_object_set_outlet_listener(s_lister, count_output, nullptr);
    return 0;
}

static std::string as_json(dictionary *d)
{
    char *text = dictionary_tojson(d);
    if (!text)
        fuzz::fault("a dictionary that was read has no JSON form");
    // Copied before the buffer is released, so callers have no host memory to free.
    std::string json = text;
    sysmem_freeptr(text);
    return json;
}

static bool same_value(const rapidjson::Value &a, const rapidjson::Value &b);

// Numbers with a fraction may differ in their last digits: the reader's fast
// number path is not exact.
static bool same_number(const rapidjson::Value &a, const rapidjson::Value &b)
{
    if (!a.IsNumber() || !b.IsNumber())
        return false;
    double x = a.GetDouble(), y = b.GetDouble();
    // The tolerance is relative: near 1000 a gap of about 1e-12 passes, while 0 matches only 0.
    return x == y || std::fabs(x - y) <= 1e-15 * std::fmax(std::fabs(x), std::fabs(y));
}

static bool same_members(const rapidjson::Value &a, const rapidjson::Value &b)
{
    if (a.MemberCount() != b.MemberCount())
        return false;
    // Members are paired by position, so the same names in another order count as a difference.
    // The equal counts checked above keep j in range.
    for (auto i = a.MemberBegin(), j = b.MemberBegin(); i != a.MemberEnd(); ++i, ++j)
        if (!(i->name == j->name) || !same_value(i->value, j->value))
            return false;
    return true;
}

static bool same_elements(const rapidjson::Value &a, const rapidjson::Value &b)
{
    if (a.Size() != b.Size())
        return false;
    for (rapidjson::SizeType k = 0; k < a.Size(); ++k)
        if (!same_value(a[k], b[k]))
            return false;
    return true;
}

// The same values in the same order.
static bool same_value(const rapidjson::Value &a, const rapidjson::Value &b)
{
    // One double is enough to choose the tolerant comparison, so 1 matches 1.0; two integers reach
    // the exact == below.
    if (a.IsDouble() || b.IsDouble())
        return same_number(a, b);
    if (a.GetType() != b.GetType())
        return false;
    if (a.IsObject())
        return same_members(a, b);
    if (a.IsArray())
        return same_elements(a, b);
    return a == b;
}

static bool same_json(const std::string &a, const std::string &b)
{
    rapidjson::Document da, db;
    // Parsed at full precision, so that this comparison adds no rounding of its own to the
    // reader's.
    da.Parse<rapidjson::kParseFullPrecisionFlag>(a.c_str(), a.size());
    db.Parse<rapidjson::kParseFullPrecisionFlag>(b.c_str(), b.size());
    return !da.HasParseError() && !db.HasParseError() && same_value(da, db);
}

static void check_round_trip(dictionary *d)
{
    std::string first = as_json(d);
    if (dictionary_write(d, "Round.vstinfo", s_vsts) != 0)
        fuzz::fault("a dictionary that was read cannot be written: " + first.substr(0, 200));
    dictionary *again = nullptr;
    if (dictionary_read("Round.vstinfo", s_vsts, &again) != 0)
        fuzz::fault("a written dictionary cannot be read back: " + first.substr(0, 200));
    std::string second = as_json(again);
    object_free(again);
    if (first != second && !same_json(first, second))
        fuzz::fault("read back differently:\n" + first.substr(0, 200) + "\n" + second.substr(0, 200));
    // Removed before the listings run, so that they do not meet this extra record.
    path_deletefile("Round.vstinfo", s_vsts);
}

static void list(const char *keyword)
{
    atom a;
    atom_setsym(&a, gensym(keyword));
    object_sendmessage(s_lister, gensym("listvst"), 1, &a);
    host_run_queued();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string folder = fuzz::prefs() + "/VSTs/";
    if (!fuzz::write_file(folder + "Fuzz.vstinfo", data, size) ||
        !fuzz::write_file(folder + "_Blacklisted.json", data, size))
        return 0;
    // Starts null so that both halves of the contract can be checked: success must set it, failure
    // must leave it alone.
    dictionary *d = nullptr;
    if (dictionary_read("Fuzz.vstinfo", s_vsts, &d) == 0) {
        if (!d)
            fuzz::fault("read gave success without a dictionary");
        check_round_trip(d);
        object_free(d);
    } else if (d) {
        fuzz::fault("read failed but left a dictionary");
    }
    // The one-kind listing reads every record; the blacklist its file.
    list("effects");
    list("instruments");
    list("blacklist");
    return 0;
}
