// A whole run's record file names settled at once (vesper_settle_claims), as
// velkhost's why forms them: each plug-in gets its own file whatever the
// order the run lists them in.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "infostore/clashes.h"
#include "infostore/records.h"

namespace {

struct plugin {
    const char *name, *word, *identifier, *category, *manufacturer;
};

record_claim claim_of(const plugin &p)
{
    record_claim claim{p.name, p.name, p.word, p.identifier, p.category, p.manufacturer, kInfoAU.suffix, 0, {}};
    if (p.word)
        vesper_recordfilename_word(p.name, p.word, true, claim.suffix, claim.filename);
    else
        vesper_recordfilename(p.name, true, claim.suffix, claim.filename);
    return claim;
}

// Each plug-in's settled file, by its identifier and manufacturer.
std::map<std::string, std::string> settle(const std::vector<plugin> &plugins)
{
    std::vector<record_claim> claims;
    for (const plugin &p : plugins)
        claims.push_back(claim_of(p));
    EXPECT_TRUE(vesper_settle_claims(claims));
    std::map<std::string, std::string> files;
    for (size_t i = 0; i < plugins.size(); ++i)
        files[std::string(plugins[i].identifier) + " " + plugins[i].manufacturer] = claims[i].filename;
    return files;
}

TEST(SettleClaims, EachPluginOfARunGetsItsOwnFileWhateverTheOrder)
{
    const std::vector<plugin> run = {
        {"Delay", nullptr, "AudioUnit:/aufx,dly2,Acme", "", "Acme"},
        {"Delay", nullptr, "AudioUnit:/aufx,dly1,Acme", "", "Acme"},
        {"Delay", "Effect", "AudioUnit:/aufx,dly3,Acme", "", "Acme"},   // takes a word: after both
        {"Delay (2)", nullptr, "AudioUnit:/aufx,dly9,Acme", "", "Acme"},  // has the first number already
        {"a/b", nullptr, "AudioUnit:/aumu,ab02,Beta", "", "Beta"},
        {"a/b", nullptr, "AudioUnit:Path/aumu,ab01,Beta", "", "Beta"},   // ordered from its first '/'
        {"Twice", nullptr, "AudioUnit:/aufx,twic,Same", "", "Same"},
        {"Twice", nullptr, "AudioUnit:/aufx,twic,Same", "", "Same"},   // one plug-in listed twice: shares
        {"Alone", nullptr, "AudioUnit:/aufx,alon,Solo", "", "Solo"},
    };
    const std::map<std::string, std::string> expected = {
        {"AudioUnit:/aufx,dly1,Acme Acme", "Delay.auinfo"},
        {"AudioUnit:/aufx,dly2,Acme Acme", "Delay (3).auinfo"},
        {"AudioUnit:/aufx,dly3,Acme Acme", "Delay_Effect.auinfo"},
        {"AudioUnit:/aufx,dly9,Acme Acme", "Delay (2).auinfo"},
        {"AudioUnit:Path/aumu,ab01,Beta Beta", "a&#47;b.auinfo"},
        {"AudioUnit:/aumu,ab02,Beta Beta", "a&#47;b (2).auinfo"},
        {"AudioUnit:/aufx,twic,Same Same", "Twice.auinfo"},
        {"AudioUnit:/aufx,alon,Solo Solo", "Alone.auinfo"},
    };
    EXPECT_EQ(settle(run), expected);
    std::vector<plugin> reversed = run;
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(settle(reversed), expected);
}

}  // namespace
