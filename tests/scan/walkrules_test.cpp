// The folder walk's verdict on each entry of a real folder, typed by the
// host's own walk: the rules that both the fast scan and velkhost's why go
// by. velkhost names an entry by its path, so the type the host gives a name
// (host_entry_type) must be the walk's own.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "host/embed.h"
#include "scan/walkrules.h"
#include "support/testsupport.h"

namespace {

namespace fs = std::filesystem;

using by_verdict = std::map<walk_verdict, std::set<std::string>>;

// The entries of folder by the verdict of family's walk on each.
by_verdict walk_verdicts(const fs::path &folder, const vst_family &family)
{
    by_verdict seen;
    path_id id = 0;
    char file[NAME_SIZE];
    EXPECT_EQ(path_frompathname(folder.c_str(), &id, file), 0);
    folder_walk *walk = path_openfolder(id);
    EXPECT_NE(walk, nullptr);
    uint32_t type = 0;
    char name[NAME_SIZE];
    while (walk && path_foldernextfile(walk, &type, name, 0)) {
        seen[vesper_walk_verdict(family, type, name)].insert(name);
        // Links followed; a broken link is a file, as the walk has it.
        EXPECT_EQ(host_entry_type(name, fs::is_directory(folder / name)), type) << name;
    }
    path_closefolder(walk);
    return seen;
}

TEST(WalkVerdict, EachEntryOfARealFolderForBothFormats)
{
    testsupport::TempDir tmp;
    const fs::path root = tmp / "Plug-Ins";
    for (const char *folder : {"Acme", "Foo.vst", "Foo.bar.vst", "Case.Vst", "Three.vst3", "Up.VST3", ".vst",
                               "Bundle.vst3.vst", "folder.vstinfo"})
        testsupport::make_dirs(root / folder);
    for (const char *file : {"File.vst", "File.vst3", "Rec.vstinfo", "Rec.auinfo", "notes.txt"})
        testsupport::write_file(root / file, "");
    fs::create_directory_symlink(root / "Foo.vst", root / "Linked.vst");
    fs::create_directory_symlink(root / "Acme", root / "Maker.auinfo");
    fs::create_symlink(root / "missing", root / "Broken.vst");

    const std::set<std::string> folders = {"Acme", "Maker.auinfo", "folder.vstinfo"};
    const std::set<std::string> files = {"File.vst", "File.vst3", "Rec.vstinfo", "Rec.auinfo", "notes.txt",
                                         "Broken.vst"};
    // ".vst" is a bundle of the empty name, as the walk has it.
    const std::set<std::string> vst_bundles = {"Foo.vst", "Linked.vst", "Foo.bar.vst", "Bundle.vst3.vst", ".vst"};
    EXPECT_EQ(walk_verdicts(root, kFamilyVST), (by_verdict{{kWalkFolder, folders},
                                                           {kWalkBundle, vst_bundles},
                                                           {kWalkSuffixCase, {"Case.Vst"}},
                                                           {kWalkOtherFormat, {"Three.vst3", "Up.VST3"}},
                                                           {kWalkPassOver, files}}));
    std::set<std::string> vst_folders = vst_bundles;
    vst_folders.insert("Case.Vst");
    EXPECT_EQ(walk_verdicts(root, kFamilyVST3), (by_verdict{{kWalkFolder, folders},
                                                            {kWalkBundle, {"Three.vst3"}},
                                                            {kWalkSuffixCase, {"Up.VST3"}},
                                                            {kWalkOtherFormat, vst_folders},
                                                            {kWalkPassOver, files}}));
}

}  // namespace
